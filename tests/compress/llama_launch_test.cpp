// Where the scoring server's program and model are found, and its command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "compress/llama_launch.hpp"
#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Slots are the concurrency held between 1 and 8. The context is the per-slot size times the
// slots, capped at 32768 but never below the configured size: 8192 x 6 is 49152 and becomes 32768,
// while 40000 x 2 is capped and then raised back to 40000.
TEST(LlamaSizes, SlotsContextAndThreads) {
  struct Case {
    const char* label;
    // The processor count is passed in, so the cases for 0 threads give the same result on any
    // test machine. A thread count above 0 is taken as it is, even 24 on 16 processors.
    std::size_t ctx, concurrency, threads, processors;
    LlamaSizes expected;
  };
  const std::vector<Case> cases = {
      {"concurrency 0 gives one slot", 4096, 0, 8, 16, {4096, 1, 8}},
      {"concurrency 12 gives 8 slots", 4096, 12, 8, 16, {32768, 8, 8}},
      {"4096 x 6", 4096, 6, 8, 16, {24576, 6, 8}},
      {"8192 x 6 capped", 8192, 6, 8, 16, {32768, 6, 8}},
      {"a context larger than the cap stays", 40000, 2, 8, 16, {40000, 2, 8}},
      {"an overflowing product gives the cap, then ctx", static_cast<std::size_t>(-1) / 2, 6, 8, 16,
       {static_cast<std::size_t>(-1) / 2, 6, 8}},
      {"threads 0 on 16 processors gives 8", 4096, 6, 0, 16, {24576, 6, 8}},
      {"threads 0 on 2 processors gives 2", 4096, 6, 0, 2, {24576, 6, 2}},
      {"threads 24 stays 24", 4096, 6, 24, 16, {24576, 6, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LlmCfg cfg;
    cfg.ctx = c.ctx;
    cfg.concurrency = c.concurrency;
    cfg.threads = c.threads;
    const LlamaSizes sizes = llama_sizes(cfg, c.processors);
    EXPECT_EQ(sizes.ctx, c.expected.ctx);
    EXPECT_EQ(sizes.parallel, c.expected.parallel);
    EXPECT_EQ(sizes.threads, c.expected.threads);
  }
}

// The default per-slot context of 4096 and 6 slots give the 24576 in both texts. The argument list
// carries the resolved model path it is handed, while the log line shows only the file name from
// the configuration.
TEST(LlamaArguments, ExactListAndLaunchLine) {
  LlmCfg cfg;
  cfg.port = 9123;
  cfg.model_path = "models/Qwen.gguf";
  const LlamaSizes sizes = llama_sizes(cfg, 16);
  EXPECT_EQ(llama_arguments(cfg, "/data/models/Qwen.gguf", sizes),
            (std::vector<std::string>{"--model", "/data/models/Qwen.gguf", "--host", "127.0.0.1", "--port", "9123",
                                      "--ctx-size", "24576", "--parallel", "6", "--threads", "8", "--no-webui"}));
  EXPECT_EQ(llama_launch_line(cfg, sizes), "LLM: 启动 llama-server 端口=9123 模型=Qwen.gguf ctx=24576（4096×6 槽） 线程=8");
}

// The program's folder is searched together with up to three folders above it, nearest first. For
// a model the path as written and the data folder come before these; for the server program they
// come after, with the path as written last.
TEST(ResolveLlmAssetPath, CandidateOrder) {
  const AssetFolders folders{"/data", "/opt/a/b/c/bin"};
  using V = std::vector<fs::path>;
  EXPECT_EQ(llm_asset_candidates("models/x.gguf", AssetKind::model, folders),
            (V{"models/x.gguf", "/data/models/x.gguf", "/data/models/models/x.gguf", "/opt/a/b/c/bin/models/x.gguf",
               "/opt/a/b/c/models/x.gguf", "/opt/a/b/models/x.gguf", "/opt/a/models/x.gguf"}));
  // A bare file name is looked for in the models folder under /data but not in /data itself, so
  // this list is one entry shorter than the one above.
  EXPECT_EQ(llm_asset_candidates("x.gguf", AssetKind::model, folders),
            (V{"x.gguf", "/data/models/x.gguf", "/opt/a/b/c/bin/x.gguf", "/opt/a/b/c/x.gguf", "/opt/a/b/x.gguf",
               "/opt/a/x.gguf"}));
  // The program is never taken from the working folder while the gateway's own folders have it.
  EXPECT_EQ(llm_asset_candidates("tools/llama/llama-server", AssetKind::server_program, folders),
            (V{"/opt/a/b/c/bin/tools/llama/llama-server", "/opt/a/b/c/tools/llama/llama-server",
               "/opt/a/b/tools/llama/llama-server", "/opt/a/tools/llama/llama-server", "/data/tools/llama/llama-server",
               "tools/llama/llama-server"}));
  // An absolute path has no alternatives to search, so the list is empty.
  EXPECT_EQ(llm_asset_candidates("/abs/x", AssetKind::model, folders), V{});
  // Near the root there are fewer levels above the program's folder.
  EXPECT_EQ(llm_asset_candidates("p", AssetKind::server_program, AssetFolders{"/d", "/bin"}), (V{"/bin/p", "/p", "/d/p", "p"}));
}

// Files are added step by step, each in a place that ranks higher than the one before, so each new
// file must take over from the last. Creating them all at once would check only the top rank.
TEST(ResolveLlmAssetPath, FirstExistingFileWins) {
  TempDir dir;
  const fs::path exe = dir / "app/bin";
  fs::create_directories(exe);
  fs::create_directories(dir / "data/models/folder.gguf");  // a folder does not count
  const AssetFolders folders{dir / "data", exe};
  EXPECT_EQ(resolve_llm_asset_path("folder.gguf", AssetKind::model, folders), fs::path("folder.gguf"))
      << "nothing found gives the path unchanged";
  dir.write_file("app/m.gguf", "x");
  // The first candidate is the bare name in the working folder, so this relies on no m.gguf lying
  // where the tests are run.
  EXPECT_EQ(resolve_llm_asset_path("m.gguf", AssetKind::model, folders), dir / "app/m.gguf");
  dir.write_file("data/models/m.gguf", "x");
  EXPECT_EQ(resolve_llm_asset_path("m.gguf", AssetKind::model, folders), dir / "data/models/m.gguf");
  dir.write_file("data/tools/srv", "x");
  // For the program the ranks are reversed: the data folder serves only until the copy under app
  // appears, which then wins.
  EXPECT_EQ(resolve_llm_asset_path("tools/srv", AssetKind::server_program, folders), dir / "data/tools/srv");
  dir.write_file("app/tools/srv", "x");
  EXPECT_EQ(resolve_llm_asset_path("tools/srv", AssetKind::server_program, folders), dir / "app/tools/srv");
  // Nothing named abs was created, so an absolute path comes back unchanged whether or not the
  // file exists.
  EXPECT_EQ(resolve_llm_asset_path((dir / "abs").string(), AssetKind::model, folders), dir / "abs");
}

}  // namespace
}  // namespace tolvane
