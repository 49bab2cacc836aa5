// A saving process killed in the middle of a save never leaves a torn file: a table kills the
// saver at each file-system call of a save in turn, and one test kills a process that saves in
// a loop at random moments, as the end-to-end proof. After every kill the file still loads as
// one of the two complete texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "config/config_load.hpp"
#include "config/config_save.hpp"
#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

std::string document_text(int port) {
  // Large enough that a write takes several blocks: a torn file would be visible.
  Json doc = {{"server", {{"host", "127.0.0.1"}, {"port", port}}},
              {"upstream", {{"api_key", std::string(60000, static_cast<char>('a' + port % 26))}}},
              {"compression", {{"llm", {{"intensity", "balanced"}}}}}};
  return write_json_pretty(doc);
}

[[noreturn]] void save_forever(const std::string& path, const std::string& a,
                               const std::string& b) {
  for (std::uint64_t i = 0;; ++i) (void)write_config_file(path, i % 2 ? a : b);
}

// Counts the temporary files the killed savers left.
void run_kill_loop(const std::string& path, int rounds, std::mt19937& random, int* leftovers) {
  const std::string a = document_text(1001);
  const std::string b = document_text(1002);
  ASSERT_TRUE(write_config_file(path, a));

  // Kill moments are spread over a few save durations measured here.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_config_file(path, i % 2 ? a : b));
  const auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start) / 4;
  std::uniform_int_distribution<long> delay(0, std::clamp<long>(per_save.count() * 3, 200, 20000));

  for (int round = 0; round < rounds; ++round) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(path, a, b);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto doc = read_newer_config_file(path);
    ASSERT_TRUE(doc.ok()) << "round " << round;
    const int port = (*doc)["server"]["port"].get<int>();
    ASSERT_TRUE(port == 1001 || port == 1002) << "round " << round;
    ASSERT_EQ(*doc, parse_json(document_text(port)).value()) << "round " << round;
    LogCapture capture;
    const Config loaded = load_config(path);
    ASSERT_EQ(loaded.server.port, port);
    EXPECT_TRUE(capture.messages("WARNING").empty()) << "round " << round;
  }
  *leftovers = 0;
  const auto folder = std::filesystem::path(path).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".tmp") ++*leftovers;
    // Every kill left a readable file, so no save ever had to keep a damaged one aside.
    EXPECT_EQ(name.find(".unreadable-"), std::string::npos) << name;
    EXPECT_FALSE(name.ends_with(".bak")) << name;
  }
}

// Real processes killed at real moments, for the plain file and for the encrypted one. Where
// the kills land is luck; that some land in the middle of a save is shown call by call by
// the table below.
TEST(SaveCrash, KilledSaverNeverLeavesATornFile) {
  struct Twin {
    const char* file;
    std::uint32_t seed;
  };
  for (const Twin& twin : {Twin{"config.json", 20261217}, Twin{".config", 1217}}) {
    SCOPED_TRACE(twin.file);
    TempFolder dir;
    if (std::string_view(twin.file) == "config.json") {
      testing_support::write_file(dir.file("config.json"), "{}");
    }
    std::mt19937 random(twin.seed);
    int leftovers = 0;
    run_kill_loop(dir.file(twin.file), 100, random, &leftovers);
  }
}

struct KillCase {
  std::string name;
  std::string file;  // "config.json" (plain) or ".config" (encrypted)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class SaveKillTest : public ::testing::TestWithParam<KillCase> {};

// The saver is killed (SIGKILL, by itself) just before its file-system call number N, for
// every N of a save.
TEST_P(SaveKillTest, KilledBeforeEachCallLeavesAWholeFile) {
  const KillCase& c = GetParam();
  const std::string a = document_text(1001);
  const std::string b = document_text(1002);
  int killed = 0;
  int with_leftover = 0;
  for (std::size_t kill_at = 1;; ++kill_at) {
    TempFolder dir;
    const std::string path = dir.file(c.file);
    if (c.file == "config.json") testing_support::write_file(path, "{}");
    ASSERT_TRUE(write_config_file(path, a));

    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing_support::ScriptedFileOps ops(
          [kill_at](const testing_support::ScriptedFileOps::Call&,
                    std::size_t number) -> std::optional<std::error_code> {
            if (number == kill_at) ::raise(SIGKILL);
            return std::nullopt;
          });
      ::_exit(write_config_file_silently(path, b, ops).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFSIGNALED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "a save without a kill succeeds";
      break;  // the save made fewer calls: it has been killed before each one
    }
    ++killed;
    const std::string at = "killed before call " + std::to_string(kill_at);
    auto doc = read_newer_config_file(path);
    ASSERT_TRUE(doc.ok()) << at;
    const int port = (*doc)["server"]["port"].get<int>();
    ASSERT_TRUE(port == 1001 || port == 1002) << at;
    EXPECT_EQ(*doc, parse_json(document_text(port)).value()) << at;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".tmp") ++with_leftover;
    }
  }
  // A save of the temporary file, rename and folder flush makes 8 calls; kills between the
  // creation of the temporary file and the rename leave it behind.
  EXPECT_GE(killed, 8);
  EXPECT_GT(with_leftover, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, SaveKillTest,
                         ::testing::Values(KillCase{"plain", "config.json"},
                                           KillCase{"encrypted", ".config"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
