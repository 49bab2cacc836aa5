// The local scoring-model endpoints over real sockets, with the hubs pointed at the test
// upstream: the catalog view, the refusals byte for byte, one download per model however
// often it is started, cancellation and resumption.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <fstream>
#include <thread>

#include "api/settings_service.hpp"
#include "compress/model_catalog.hpp"
#include "support/case_name.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::SettingsService;

// The step of 5 shares no factor with 26, so each run of 26 bytes holds every letter once, and i /
// 26 shifts the next run by one: byte 0 is 'a', byte 1 is 'f', byte 26 is 'b'. The pattern repeats
// only after 676 bytes, so a piece that is lost, doubled or written at a wrong offset shows up in
// a comparison.
std::string model_bytes(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 5 + i / 26) % 26);
  return text;
}

// The path a download of qwen3-0.6b asks the mirror for. The remote file name starts with
// "Qwen_Qwen3", while the file kept in the models folder starts with "Qwen3", so the two names
// must not be swapped.
const std::string kQwen3Path = "/bartowski/Qwen_Qwen3-0.6B-GGUF/resolve/main/Qwen_Qwen3-0.6B-Q4_K_M.gguf";

// Points the three hubs at local servers for one test and removes every model file after it.
class LocalModels : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture's members, the service included, before it calls SetUp. The hub
  // addresses therefore take effect only because they are looked up later than the service's
  // construction.
  void SetUp() override {
    ::setenv("TOLVANE_MODEL_HUB_HF_MIRROR", mirror_.url().c_str(), 1);
    ::setenv("TOLVANE_MODEL_HUB_MODELSCOPE", modelscope_.url().c_str(), 1);
    ::setenv("TOLVANE_MODEL_HUB_HUGGINGFACE", hub_.url().c_str(), 1);
    // A file left by an earlier run would change the outcome: a partial one turns a fresh download
    // into a resumed one, and one of full length ends the job without a request.
    std::filesystem::remove_all(models_dir());
  }
  // This runs while the service and the servers still exist, as members are destroyed after
  // TearDown. Tests that start a transfer wait for its end first, so that no job is still writing
  // when the folder goes.
  void TearDown() override {
    ::unsetenv("TOLVANE_MODEL_HUB_HF_MIRROR");
    ::unsetenv("TOLVANE_MODEL_HUB_MODELSCOPE");
    ::unsetenv("TOLVANE_MODEL_HUB_HUGGINGFACE");
    // The models folder is shared by all tests of this fixture, so it is emptied here as well as
    // in SetUp.
    std::filesystem::remove_all(models_dir());
  }

  // The model's job once it is no longer running (null when the wait ran out).
  Json wait_for_end(const std::string& id) {
    // At most 1000 rounds with a 10 ms pause, so about 10 seconds plus the time of the requests
    // themselves.
    for (int i = 0; i < 1000; ++i) {
      const Json view = model_view(id);
      const Json& job = view["job"];
      // "canceling" still counts as running, because the transfer has yet to stop. A job that is
      // null, meaning none was started, is polled again too.
      if (job.is_object() && job["status"] != "downloading" && job["status"] != "canceling") {
        return job;
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  // Fetches the whole catalog over the socket on every call and picks one entry by id, so tests
  // see the same view as a client. The entry is returned as a copy, since the list is local; an id
  // that is not listed gives null.
  Json model_view(const std::string& id) {
    auto [status, list] = service_.get("/models/local_catalog");
    for (const auto& model : list["models"]) {
      if (model["id"] == id) return model;
    }
    return nullptr;
  }

  // The counter gives each file a name of its own, "served-1", "served-2" and so on, so one test
  // can serve several contents without overwriting the first. The files live as long as the
  // fixture's temporary folder.
  std::string served_file(std::string_view content) {
    return files_.write_file("served-" + std::to_string(++served_count_), content).string();
  }

  TestUpstream mirror_;
  TestUpstream modelscope_;
  TestUpstream hub_;
  TempDir files_{"tolvane-served"};
  int served_count_ = 0;
  // Declared last so that it is destroyed first: the service goes away while the servers it may
  // talk to and the folder with the served files are still there.
  SettingsService service_{Json::object()};
};

TEST_F(LocalModels, CatalogListsFiveModelsWithoutAddressesOrJobs) {
  std::filesystem::create_directories(models_dir());
  // The file exists under the catalog's name but has no bytes. The loop below expects this model
  // to look like the four without a file, so existence alone must not count as downloaded.
  std::ofstream(models_dir() / "Qwen3-0.6B-Q4_K_M.gguf").close();  // an empty file

  auto [status, list] = service_.get("/models/local_catalog");
  ASSERT_EQ(status, 200) << list;
  EXPECT_EQ(list["dir"], models_dir().string());
  // The order is part of the check, because entries are compared by index below.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"qwen2.5-coder-0.5b", "qwen2.5-coder-0.5b-instruct-q4_k_m.gguf"},
      {"qwen3-0.6b", "Qwen3-0.6B-Q4_K_M.gguf"},
      {"qwen2.5-0.5b", "qwen2.5-0.5b-instruct-q4_k_m.gguf"},
      {"llama3.2-1b", "Llama-3.2-1B-Instruct-Q4_K_M.gguf"},
      {"qwen2.5-1.5b", "qwen2.5-1.5b-instruct-q4_k_m.gguf"},
  };
  // An assertion rather than an expectation: the loop indexes the list by the expected count and
  // must not run past a shorter one.
  ASSERT_EQ(list["models"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& m = list["models"][i];
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(m["id"], expected[i].first);
    EXPECT_EQ(m["file"], expected[i].second);
    // The path is given relative to the folder's parent, always with the prefix "models/", while
    // "dir" above carries the folder itself.
    EXPECT_EQ(m["path"], "models/" + expected[i].second);
    EXPECT_EQ(m["downloaded"], false);
    EXPECT_EQ(m["size"], 0);
    EXPECT_EQ(m["partial"], 0);
    EXPECT_TRUE(m["job"].is_null());
    for (const auto& source : m["sources"]) {
      EXPECT_EQ(source.size(), 2u) << source;  // "id" and "name": no address
      EXPECT_TRUE(source.contains("id") && source.contains("name"));
    }
  }
  const Json& coder = list["models"][0];
  EXPECT_EQ(coder["label"], "Qwen2.5-Coder 0.5B · 代码向 · ~490MB");
  EXPECT_EQ(coder["note"], "项目默认打分模型，代码类内容更准");
  // The exact byte count behind the rounded "~490MB" of the label. The same field decides
  // elsewhere whether a local file is complete.
  EXPECT_EQ(coder["size_hint"], 491400064);
  // The order of the sources matters too: an automatic start makes its first attempt on the first
  // one. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(coder["sources"],
            (Json::array({Json{{"id", "hf-mirror"}, {"name", "HF-Mirror（国内）"}},
                          Json{{"id", "modelscope"}, {"name", "ModelScope（国内）"}},
                          Json{{"id", "huggingface"}, {"name", "HuggingFace（海外）"}}})));
}

// One request that must be refused; error is the full text of the only key in the answer.
struct RefusalCase {
  std::string name;
  std::string path;
  Json body;
  std::string error;
};

TEST_F(LocalModels, RefusalsAreByteForByte) {
  // The id is trimmed and must be a text, so blanks and the number 3 both count as missing. The
  // source is neither trimmed nor matched without regard to case: " huggingface" comes back with
  // its blank, which is why that message has two blanks in a row. A source must belong to the
  // chosen model, not merely exist: qwen3-0.6b has no "modelscope".
  const std::vector<RefusalCase> cases = {
      {"no id", "/models/local_download", Json::object(), "缺少模型 id"},
      {"blank id", "/models/local_download", Json{{"id", "  "}}, "缺少模型 id"},
      {"id not a text", "/models/local_download", Json{{"id", 3}}, "缺少模型 id"},
      {"body not an object", "/models/local_cancel", Json::array(), "缺少模型 id"},
      {"unknown model", "/models/local_download", Json{{"id", "gpt-9"}}, "未知模型 gpt-9"},
      {"model has no such source", "/models/local_download",
       Json{{"id", "qwen3-0.6b"}, {"source", "modelscope"}}, "未知下载源 modelscope"},
      {"auto with a capital", "/models/local_download",
       Json{{"id", "qwen3-0.6b"}, {"source", "Auto"}}, "未知下载源 Auto"},
      {"source compared untrimmed", "/models/local_download",
       Json{{"id", "qwen3-0.6b"}, {"source", " huggingface"}}, "未知下载源  huggingface"},
      {"cancel unknown model", "/models/local_cancel", Json{{"id", "nope"}}, "未知模型 nope"},
      {"cancel without a job", "/models/local_cancel", Json{{"id", "llama3.2-1b"}},
       "当前没有进行中的下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, answer] = service_.post(c.path, c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, (Json{{"error", c.error}}));
  }
  // The counts are unsigned, so a sum of zero means that no hub was asked at all: a refusal is
  // decided before any transfer begins.
  EXPECT_EQ(mirror_.request_count() + modelscope_.request_count() + hub_.request_count(), 0u);
}

TEST_F(LocalModels, TwoQuickStartsRunOneDownload) {
  StaticFile slow;
  slow.path = served_file(model_bytes(2000));
  // 2000 bytes in pieces of 200 make ten pieces, about 300 ms with the delay. That keeps the first
  // job running long enough for the second start to meet it.
  slow.piece = 200;
  slow.piece_delay = 30ms;
  mirror_.serve_file(kQwen3Path, slow);

  // Each thread writes only its own element, and both are joined before the answers are read, so
  // no lock is needed.
  std::pair<int, Json> answers[2];
  // The blanks around this id are deliberate: after trimming, both requests must name the same
  // job.
  std::thread a([&] { answers[0] = service_.post("/models/local_download", Json{{"id", " qwen3-0.6b "}}); });
  std::thread b([&] { answers[1] = service_.post("/models/local_download", Json{{"id", "qwen3-0.6b"}}); });
  a.join();
  b.join();
  for (const auto& [status, view] : answers) {
    EXPECT_EQ(status, 200) << view;
    EXPECT_EQ(view["id"], "qwen3-0.6b");
    // The start that comes second is no error; it gets the view of the job already running.
    EXPECT_EQ(view["job"]["status"], "downloading") << view;
  }
  const Json job = wait_for_end("qwen3-0.6b");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job["status"], "done") << job;
  EXPECT_EQ(job["source"], "hf-mirror");
  EXPECT_EQ(job["source_name"], "HF-Mirror（国内）");
  EXPECT_EQ(job["downloaded"], 2000);
  // The total ends up as the served length, not the far larger size in the catalog.
  EXPECT_EQ(job["total"], 2000);
  EXPECT_EQ(job["attempts"], 1);
  EXPECT_EQ(job["error"], "");
  EXPECT_EQ(job["speed"], 0.0);
  // The proof that the two starts shared one job: a second download would have asked the mirror
  // again.
  EXPECT_EQ(mirror_.request_count(), 1u);
  EXPECT_EQ(read_file_text(models_dir() / "Qwen3-0.6B-Q4_K_M.gguf"), model_bytes(2000));
  // Smaller than the catalog's size: done, yet the view does not count the file complete.
  const Json view = model_view("qwen3-0.6b");
  EXPECT_EQ(view["downloaded"], false);
  EXPECT_EQ(view["size"], 2000);
  EXPECT_EQ(view["partial"], 2000);
}

TEST_F(LocalModels, FirstAnswerOfAnAutomaticStart) {
  StaticFile slow;
  slow.path = served_file(model_bytes(1000));
  // Ten pieces with 20 ms between them, about 200 ms in all, so the job is still downloading when
  // the answer is built.
  slow.piece = 100;
  slow.piece_delay = 20ms;
  mirror_.serve_file(kQwen3Path, slow);
  auto [status, view] = service_.post("/models/local_download", Json{{"id", "qwen3-0.6b"}, {"source", "auto"}});
  ASSERT_EQ(status, 200) << view;
  // The answer is the view when it is built, after the task started: the task may already have
  // begun its first attempt on the first source. Either way the view is one consistent state.
  const Json& job = view["job"];
  EXPECT_EQ(job["status"], "downloading") << view;
  // With no attempt begun, the job still shows the automatic choice and the catalog's size. Once
  // an attempt has begun, it names the source in use.
  if (job["attempts"] == 0) {
    EXPECT_EQ(job["source"], "auto") << view;
    EXPECT_EQ(job["source_name"], "自动") << view;
    EXPECT_EQ(job["total"], 484220320);
  } else {
    // Once the mirror's head is read the total is the served file's length.
    EXPECT_TRUE(job["total"] == 484220320 || job["total"] == 1000) << view;
    EXPECT_EQ(job["attempts"], 1) << view;
    EXPECT_EQ(job["source"], "hf-mirror") << view;
    EXPECT_EQ(job["source_name"], "HF-Mirror（国内）") << view;
  }
  // Waiting for the end also keeps the task from outlasting the test's servers and files.
  EXPECT_EQ(wait_for_end("qwen3-0.6b")["status"], "done");
}

TEST_F(LocalModels, CompleteFileIsDoneAtOnceFromTheLocalFile) {
  // A catalog size is far beyond a test file, so a sparse file of that length stands in.
  const auto model = *find_catalog_model("qwen2.5-0.5b");
  std::filesystem::create_directories(models_dir());
  const auto path = models_dir() / model.file;
  // resize_file needs an existing file, so an empty one is created and closed first and then
  // extended without writing its content.
  std::ofstream(path).close();
  std::filesystem::resize_file(path, model.size_hint);
  auto [status, view] = service_.post("/models/local_download", Json{{"id", "qwen2.5-0.5b"}});
  ASSERT_EQ(status, 200) << view;
  // The length equals the catalog's size exactly, so the file counts as complete and nothing of it
  // counts as partial.
  EXPECT_EQ(view["downloaded"], true);
  EXPECT_EQ(view["partial"], 0);
  // The whole job is compared, as it never went through a transfer: the source is "local", which
  // is none of the hubs, and there are zero attempts.
  EXPECT_EQ(view["job"], (Json{{"status", "done"},
                               {"downloaded", model.size_hint},
                               {"total", model.size_hint},
                               {"speed", 0.0},
                               {"eta", 0},
                               {"source", "local"},
                               {"source_name", "本地文件"},
                               {"attempts", 0},
                               {"error", ""}}));
  EXPECT_EQ(mirror_.request_count() + modelscope_.request_count() + hub_.request_count(), 0u);
}

TEST_F(LocalModels, ChosenSourceIsTheOnlyOneTried) {
  // This server has no file registered, so each request gets the 503 and every attempt on the
  // source fails.
  modelscope_.set_fallback([](const RecordedRequest&) { return ScriptedResponse::json(503, "{}"); });
  auto [status, view] =
      service_.post("/models/local_download", Json{{"id", "qwen2.5-0.5b"}, {"source", "modelscope"}});
  ASSERT_EQ(status, 200) << view;
  // A chosen source is named from the first answer on, whereas an automatic start may show "auto"
  // until its first attempt.
  EXPECT_EQ(view["job"]["source"], "modelscope");
  EXPECT_EQ(view["job"]["source_name"], "ModelScope（国内）");
  const Json job = wait_for_end("qwen2.5-0.5b");
  EXPECT_EQ(job["status"], "error");
  // The numbers in the message follow from the run: two attempts, both on the single chosen
  // source. An automatic start would count more sources.
  EXPECT_EQ(job["error"],
            "ModelScope（国内）：HTTP 503 Service Unavailable（已尝试 2 次 · 1 个下载源；重试将自动换源并续传）");
  EXPECT_EQ(job["attempts"], 2);
  EXPECT_EQ(modelscope_.request_count(), 2u);
  // This hub's path begins with "/models" and uses the branch "master", unlike the mirror's path
  // with "main".
  EXPECT_EQ(modelscope_.requests()[0].path,
            "/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/master/qwen2.5-0.5b-instruct-q4_k_m.gguf");
  EXPECT_EQ(mirror_.request_count() + hub_.request_count(), 0u);
}

TEST_F(LocalModels, CancelThenAStartResumesFromTheKeptBytes) {
  const std::string content = model_bytes(3000);
  StaticFile slow;
  slow.path = served_file(content);
  // 3000 bytes in pieces of 100 make 30 pieces, about 900 ms, which leaves time to cancel in the
  // middle.
  slow.piece = 100;
  slow.piece_delay = 30ms;
  mirror_.serve_file(kQwen3Path, slow);
  const auto path = models_dir() / "Qwen3-0.6B-Q4_K_M.gguf";

  ASSERT_EQ(service_.post("/models/local_download", Json{{"id", "qwen3-0.6b"}}).first, 200);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    // On failure file_size returns the largest possible value, which would pass the comparison, so
    // the error code must be checked too. Until the file appears the loop goes on, for at most 500
    // pauses of 5 ms.
    if (std::filesystem::file_size(path, ec) >= 300 && !ec) break;
    std::this_thread::sleep_for(5ms);
  }
  auto [status, view] = service_.post("/models/local_cancel", Json{{"id", "qwen3-0.6b"}});
  ASSERT_EQ(status, 200) << view;
  // The cancel answers before the transfer has stopped; "canceled" comes only once the task has
  // ended.
  EXPECT_EQ(view["job"]["status"], "canceling");
  const Json ended = wait_for_end("qwen3-0.6b");
  EXPECT_EQ(ended["status"], "canceled") << ended;
  EXPECT_EQ(ended["error"], "");
  // Read after the job has ended, so the length is final and can be compared with the resumed
  // request.
  const std::string kept = read_file_text(path);
  ASSERT_GE(kept.size(), 300u);
  // Fewer bytes than the whole content shows that the cancel struck in the middle and that there
  // is something left to resume.
  ASSERT_LT(kept.size(), content.size());
  // A cancel of a job that has ended changes nothing.
  auto [again_status, again] = service_.post("/models/local_cancel", Json{{"id", "qwen3-0.6b"}});
  EXPECT_EQ(again_status, 200);
  EXPECT_EQ(again["job"]["status"], "canceled");

  auto [restart_status, restarted] = service_.post("/models/local_download", Json{{"id", "qwen3-0.6b"}});
  ASSERT_EQ(restart_status, 200);
  // The new job counts from the kept bytes at once, not from zero.
  EXPECT_EQ(restarted["job"]["downloaded"], kept.size());
  EXPECT_EQ(wait_for_end("qwen3-0.6b")["status"], "done");
  // Equal content means that the second part was joined at the right offset, with no gap or
  // overlap.
  EXPECT_EQ(read_file_text(path), content);
  const auto seen = mirror_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("range"));
  // The range starts at the first missing byte: with 300 bytes kept, offsets 0 to 299 are there
  // and the request says "bytes=300-".
  EXPECT_EQ(seen[1].header("range"), "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(LocalModels, JobViewShowsSpeedAsNullOnlyWhenNotFinite) {
  const auto model = *find_catalog_model("llama3.2-1b");
  // JSON has no notation for NaN or infinity, so these two speeds must become null, while zero
  // stays a number.
  const struct {
    double speed;
    Json shown;
  } cases[] = {{0.0, 0.0}, {1536.5, 1536.5}, {std::nan(""), nullptr},
               {std::numeric_limits<double>::infinity(), nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    std::map<std::string, DownloadJob> jobs;
    DownloadJob job;
    job.status = "downloading";
    job.source = "hf-mirror";
    job.source_name = "HF-Mirror（国内）";
    job.downloaded = 10;
    job.total = 20;
    job.speed = c.speed;
    job.eta = 7;
    job.attempts = 3;
    jobs.emplace(model.id, job);
    // A second job under another id shows that the view picks the job by the model's id.
    jobs.emplace("other", DownloadJob{});
    // Called directly, without a service, because a real transfer cannot be made to report a
    // chosen speed.
    const Json view = build_local_catalog(model, jobs);
    EXPECT_EQ(view["job"], (Json{{"status", "downloading"},
                                 {"downloaded", 10},
                                 {"total", 20},
                                 {"speed", c.shown},
                                 {"eta", 7},
                                 {"source", "hf-mirror"},
                                 {"source_name", "HF-Mirror（国内）"},
                                 {"attempts", 3},
                                 {"error", ""}}));
  }
}

}  // namespace
}  // namespace tolvane
