// Streaming a GET into a file against the test upstream's static-file mode: ranges, restarts,
// refusals, cut and stalled bodies, stated lengths, cancellation and file failures.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/file_download.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

const std::string kSource = pattern(1000);

struct DownloadCase {
  std::string name;
  StaticFile serve;             // `path` is filled in by the test
  std::string local_before;     // the target file before the download ("" = none)
  std::uint64_t range_start = 0;
  std::uint64_t position = 0;   // where write_body starts
  std::optional<std::uint64_t> expected_length;
  std::chrono::milliseconds idle_timeout{0};
  // Expected outcome.
  std::uint16_t status = 200;
  std::optional<std::string> content_range;
  std::optional<DownloadStep> failure;
  std::string file_after;  // the target file's bytes afterwards
};

StaticFile with_ending(Ending ending, std::uint64_t cut, bool state_length = true) {
  StaticFile f;
  f.ending = ending;
  f.cut_after = cut;
  f.state_length = state_length;
  f.piece = 100;
  return f;
}

StaticFile ignoring_range() {
  StaticFile f;
  f.honour_range = false;
  return f;
}

StaticFile unframed() {
  StaticFile f;
  f.state_length = false;
  return f;
}

std::vector<DownloadCase> download_cases() {
  return {
      {"whole file", {}, "", 0, 0, {}, {}, 200, std::nullopt, std::nullopt, kSource},
      {"old bytes cut by a fresh start", {}, "stale stale stale stale", 0, 0, {}, {}, 200,
       std::nullopt, std::nullopt, kSource},
      {"resume with a range", {}, kSource.substr(0, 100), 100, 100, {}, {}, 206,
       "bytes 100-999/1000", std::nullopt, kSource},
      {"range ignored, restarted from zero", ignoring_range(), kSource.substr(0, 100), 100, 0, {},
       {}, 200, std::nullopt, std::nullopt, kSource},
      {"bytes past the resume point are cut", {}, kSource.substr(0, 100) + "zzzz", 100, 100, {},
       {}, 206, "bytes 100-999/1000", std::nullopt, kSource},
      {"range past the end refused", {}, kSource, 1000, 0, {}, {}, 416, "bytes */1000",
       std::nullopt, ""},
      {"drop inside a stated length", with_ending(Ending::drop_mid_body, 300), "", 0, 0, {}, {},
       200, std::nullopt, DownloadStep::body, kSource.substr(0, 300)},
      {"stall mid-body hits the idle limit", with_ending(Ending::stall_mid_body, 400), "", 0, 0,
       {}, 300ms, 200, std::nullopt, DownloadStep::body, kSource.substr(0, 400)},
      {"unframed body read to the close", unframed(), "", 0, 0, {}, {}, 200, std::nullopt,
       std::nullopt, kSource},
      {"unframed body shorter than expected", with_ending(Ending::drop_mid_body, 400, false), "",
       0, 0, 1000, {}, 200, std::nullopt, DownloadStep::short_body, kSource.substr(0, 400)},
      {"body longer than expected", {}, "", 0, 0, 500, {}, 200, std::nullopt,
       DownloadStep::long_body, ""},
  };
}

class FileDownloadCases : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(FileDownloadCases, WritesWhatTheAnswerAllows) {
  const DownloadCase& c = GetParam();
  TempDir dir;
  TestUpstream up;
  StaticFile serve = c.serve;
  serve.path = dir.write_file("served.bin", kSource).string();
  up.serve_file("/files/model.bin", serve);
  const auto target = dir / "target.bin";
  if (!c.local_before.empty()) dir.write_file("target.bin", c.local_before);

  FileDownloadRequest request;
  request.url = up.url() + "/files/model.bin";
  request.range_start = c.range_start;
  request.idle_timeout = c.idle_timeout;
  FileDownload download(request);
  ASSERT_FALSE(download.send());
  EXPECT_EQ(download.status(), c.status);
  if (c.content_range) {
    EXPECT_EQ(download.header("content-range"), *c.content_range);
  }
  if (c.status == 416) {
    download.abandon();
  } else {
    BodyOptions options;
    options.expected_length = c.expected_length;
    const auto failed = download.write_body(target, c.position, options);
    ASSERT_EQ(failed.has_value(), c.failure.has_value()) << (failed ? failed->detail : "");
    if (failed) {
      EXPECT_EQ(failed->step, *c.failure) << failed->detail;
    }
    EXPECT_EQ(read_file_text(target), c.file_after);
  }
  const auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  if (c.range_start > 0) {
    EXPECT_EQ(seen[0].header("range"), "bytes=" + std::to_string(c.range_start) + "-");
  } else {
    EXPECT_FALSE(seen[0].header("range"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FileDownloadCases, ::testing::ValuesIn(download_cases()),
                         [](const auto& info) { return testing::case_name(info.param.name); });

class FileDownloadTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TestUpstream up_;
  std::string served_ = dir_.write_file("served.bin", kSource).string();
};

TEST_F(FileDownloadTest, CancelStopsAtTheNextPieceAndKeepsTheBytes) {
  StaticFile serve;
  serve.path = served_;
  serve.piece = 100;
  serve.piece_delay = 20ms;
  up_.serve_file("/m", serve);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  FileDownloadRequest request;
  request.url = up_.url() + "/m";
  request.cancel = cancel;
  FileDownload download(request);
  ASSERT_FALSE(download.send());
  BodyOptions options;
  options.progress_interval = 0ms;
  options.on_progress = [&](std::uint64_t bytes) {
    if (bytes >= 200) cancel->store(true);
  };
  const auto target = dir_ / "t.bin";
  const auto failed = download.write_body(target, 0, options);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, DownloadStep::canceled);
  const std::string kept = read_file_text(target);
  EXPECT_GE(kept.size(), 200u);
  EXPECT_LT(kept.size(), kSource.size());
  EXPECT_EQ(kept, kSource.substr(0, kept.size()));
  EXPECT_EQ(download.body_bytes(), kept.size());
  // The connection is left at once rather than read to its end.
  EXPECT_TRUE(up_.wait_for_client_aborts(1, 5s));
}

TEST_F(FileDownloadTest, CancelDuringAStallDoesNotWaitForTheIdleLimit) {
  StaticFile serve;
  serve.path = served_;
  serve.piece = 100;
  serve.ending = Ending::stall_mid_body;
  serve.cut_after = 300;
  up_.serve_file("/m", serve);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  FileDownloadRequest request;
  request.url = up_.url() + "/m";
  request.idle_timeout = std::chrono::minutes(5);
  request.cancel = cancel;
  FileDownload download(request);
  ASSERT_FALSE(download.send());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto failed = download.write_body(dir_ / "t.bin", 0, {});
  canceller.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, DownloadStep::canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // did not hang on the stall
  EXPECT_EQ(read_file_text(dir_ / "t.bin"), kSource.substr(0, 300));
}

TEST_F(FileDownloadTest, PiecesAndProgressSeeEveryByte) {
  StaticFile serve;
  serve.path = served_;
  serve.piece = 100;
  serve.piece_delay = 5ms;
  up_.serve_file("/m", serve);
  FileDownloadRequest request;
  request.url = up_.url() + "/m";
  FileDownload download(request);
  ASSERT_FALSE(download.send());
  EXPECT_EQ(download.content_length(), 1000u);
  std::string seen;
  std::vector<std::uint64_t> reports;
  BodyOptions options;
  options.progress_interval = 0ms;
  options.on_piece = [&](std::string_view piece) { seen += piece; };
  options.on_progress = [&](std::uint64_t bytes) { reports.push_back(bytes); };
  options.sync_at_end = true;
  ASSERT_FALSE(download.write_body(dir_ / "t.bin", 0, options));
  EXPECT_EQ(seen, kSource);
  EXPECT_EQ(download.body_bytes(), 1000u);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_LE(reports.back(), 1000u);
}

TEST_F(FileDownloadTest, FollowsRedirects) {
  StaticFile serve;
  serve.path = served_;
  up_.serve_file("/real", serve);
  up_.on("/moved", [](const RecordedRequest&) {
    ScriptedResponse r;
    r.status = 302;
    r.headers.emplace_back("Location", "/real");
    return r;
  });
  FileDownloadRequest request;
  request.url = up_.url() + "/moved";
  FileDownload download(request);
  ASSERT_FALSE(download.send());
  EXPECT_EQ(download.status(), 200);
  ASSERT_FALSE(download.write_body(dir_ / "t.bin", 0, {}));
  EXPECT_EQ(read_file_text(dir_ / "t.bin"), kSource);
}

struct FailureCase {
  std::string name;
  std::string url_path;  // appended to the upstream's address; "" = a closed port
  std::filesystem::path target;
  std::uint64_t position = 0;
  DownloadStep step;
};

TEST_F(FileDownloadTest, FailuresNameTheirStep) {
  StaticFile serve;
  serve.path = served_;
  up_.serve_file("/m", serve);
  std::uint16_t closed_port = 0;
  {
    TestUpstream gone;
    closed_port = gone.port();
  }
  const std::vector<FailureCase> cases = {
      {"nobody listening", "", dir_ / "a.bin", 0, DownloadStep::request},
      {"target is a folder", "/m", dir_.path(), 0, DownloadStep::open},
      {"target in a missing folder", "/m", dir_ / "no" / "a.bin", 0, DownloadStep::open},
      {"device that cannot be cut", "/m", "/dev/full", 0, DownloadStep::truncate},
      {"device that is full", "/m", "/dev/full", 10, DownloadStep::write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileDownloadRequest request;
    request.url = c.url_path.empty() ? "http://127.0.0.1:" + std::to_string(closed_port) + "/m"
                                     : up_.url() + c.url_path;
    request.connect_timeout = 5s;
    FileDownload download(request);
    auto failed = download.send();
    if (!failed) failed = download.write_body(c.target, c.position, {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, c.step) << failed->detail;
    EXPECT_FALSE(failed->detail.empty());
  }
}

TEST(ContentLength, ReadsOnlyPlainDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1000", 1000},     {" 42 ", 42},  {"0", 0},   {"", std::nullopt},
      {"-1", std::nullopt}, {"1e3", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_content_length(text), expected) << text;
  }
  EXPECT_EQ(range_header_value(100), "bytes=100-");
}

}  // namespace
}  // namespace tolvane
