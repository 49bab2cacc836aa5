// A save failing at each file-system call in turn, as SQLite tests its I/O: after every
// failure the configuration file still loads whole, holding the old text or the new one as the
// outcome says, and no temporary file is left behind unless deleting it was the call that
// failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "config/config_save.hpp"
#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::ScriptedFileOps;
using testing_support::TempFolder;

const std::string kOld = "{\n  \"server\": {\n    \"port\": 1001\n  }\n}";
const std::string kNew = "{\n  \"server\": {\n    \"port\": 1002\n  }\n}";

struct FaultCase {
  std::string name;
  std::string file;            // "config.json" (plain) or ".config" (encrypted)
  bool rename_refused = false;  // the publishing rename fails too, so the direct write runs
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SaveFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SaveFaultTest, EveryFailedCallLeavesAWholeFile) {
  const FaultCase& c = GetParam();
  std::size_t tried = 0;
  for (std::size_t fail_at = 1;; ++fail_at) {
    TempFolder dir;
    const std::string path = dir.file(c.file);
    if (c.file == "config.json") {
      testing_support::write_file(path, kOld);  // a plain file is only kept where one exists
    } else {
      ASSERT_TRUE(write_config_file(path, kOld));
    }
    const std::string target = canonical_path(path);

    std::optional<ScriptedFileOps::Call> failed;
    ScriptedFileOps ops([&](const ScriptedFileOps::Call& call,
                            std::size_t number) -> std::optional<std::error_code> {
      if (number == fail_at) {
        failed = call;
        return std::make_error_code(std::errc::io_error);
      }
      if (c.rename_refused && call.op == "rename" && call.to == target && call.path.ends_with(".tmp")) {
        return std::make_error_code(std::errc::permission_denied);
      }
      return std::nullopt;
    });
    const ConfigWriteOutcome outcome = write_config_file_silently(path, kNew, ops);
    if (!failed) break;  // the save made fewer calls: every one has failed once
    ++tried;
    const std::string at = "call " + std::to_string(fail_at) + " (" + failed->op + " " +
                           failed->path + ")";

    auto doc = read_config_file(target);
    ASSERT_TRUE(doc.ok()) << at;
    const int port = (*doc)["server"]["port"].get<int>();
    EXPECT_EQ(port, outcome.ok() ? 1002 : 1001) << at;
    EXPECT_EQ(outcome.error.has_value(), !outcome.ok()) << at;
    if (failed->op == "unlink") continue;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << at << ": " << entry.path();
    }
  }
  // A clean save makes 8 calls; one whose rename is refused makes more.
  EXPECT_GE(tried, c.rename_refused ? 15u : 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SaveFaultTest,
    ::testing::Values(FaultCase{"plain", "config.json"}, FaultCase{"encrypted", ".config"},
                      FaultCase{"plain_rename_refused", "config.json", true},
                      FaultCase{"encrypted_rename_refused", ".config", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
