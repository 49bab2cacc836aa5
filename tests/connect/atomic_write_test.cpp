// The safe file writer: a synced temporary file renamed over the target; any failed step
// leaves the target as it was and no temporary file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "agents/atomic_write.hpp"
#include "config/scripted_file_ops.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::ScriptedFileOps;

// Only the last extension is replaced, so "archive.tar.gz" keeps ".tar". A leading dot starts a
// name, not an extension: ".profile" keeps its whole name and gets the suffix appended, while
// ".claude.json" loses just ".json". The temporary file stays in the target's folder, which keeps
// the rename within one file system.
TEST(AtomicWrite, TemporaryPathReplacesTheExtension) {
  const struct {
    std::string target;
    std::string temp;
  } cases[] = {
      {"/a/config.toml", "/a/config.tolvane-tmp"},
      {"/a/.claude.json", "/a/.claude.tolvane-tmp"},
      {"/a/settings.json", "/a/settings.tolvane-tmp"},
      {"/a/Makefile", "/a/Makefile.tolvane-tmp"},
      {"/a/.profile", "/a/.profile.tolvane-tmp"},
      {"/a/archive.tar.gz", "/a/archive.tar.tolvane-tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target).string(), c.temp);
}

// The rename puts a new file in the target's place, so the old mode survives only if the writer
// carries it over. Without that, a private 0600 configuration could become readable to others.
TEST(AtomicWrite, ReplacesTheTargetAndKeepsItsMode) {
  TempDir dir("tolvane-atomic");
  const fs::path target = dir.write_file("config.toml", "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(write_file_atomically(target, "new text").ok());
  EXPECT_EQ(read_file_text(target), "new text");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "config.tolvane-tmp"));
  // A new file without an extension goes through "<name>.tolvane-tmp".
  ScriptedFileOps ops;
  ASSERT_TRUE(write_file_atomically(dir / "plain", "x", ops).ok());
  // The first recorded call must already name the temporary path.
  EXPECT_EQ(ops.calls().at(0).path, (dir / "plain.tolvane-tmp").string());
  EXPECT_EQ(read_file_text(dir / "plain"), "x");
}

// If the rename reached the disk before the data, a crash could leave the target's name on an
// empty or partial file.
TEST(AtomicWrite, SyncsBeforeTheRename) {
  TempDir dir("tolvane-atomic");
  ScriptedFileOps ops;
  ASSERT_TRUE(write_file_atomically(dir / "a.json", "{}", ops).ok());
  std::vector<std::string> order;
  for (const auto& call : ops.calls()) order.push_back(call.op);
  const auto sync = std::find(order.begin(), order.end(), "sync");
  const auto rename = std::find(order.begin(), order.end(), "rename");
  // Checked first, because a missing sync would make the iterator comparison below meaningless.
  ASSERT_NE(sync, order.end());
  EXPECT_LT(sync, rename);
}

// The call to fail, also used as the test's name, and how the reported error must begin.
struct FaultCase {
  std::string op;
  std::string message_start;
};

class AtomicWriteFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AtomicWriteFaults, TargetUntouchedAndNoTemporaryLeft) {
  TempDir dir("tolvane-atomic");
  const fs::path target = dir.write_file("settings.json", "the user's file");
  // Faults hit only calls on the temporary path; for a rename that is the source. The unlink that
  // clears up is never failed, so a leftover file is the writer's doing. The return type is
  // spelled out because the two branches return different types.
  ScriptedFileOps ops([&](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    if (call.op == GetParam().op && call.path.ends_with(".tolvane-tmp")) {
      return std::make_error_code(std::errc::io_error);
    }
    return std::nullopt;
  });
  auto written = write_file_atomically(target, "new", ops);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error_message().starts_with(GetParam().message_start)) << written.error_message();
  EXPECT_EQ(read_file_text(target), "the user's file");
  EXPECT_FALSE(fs::exists(dir / "settings.tolvane-tmp"));
  // The content check alone would miss a writer that opened the target and happened to leave the
  // same bytes. An open of the target in any mode fails the test.
  for (const auto& call : ops.calls()) {
    EXPECT_FALSE(call.op == "open" && call.path == target.string()) << "wrote the target in place";
  }
}

// Failures up to the close share one message, as they all concern the temporary file; the rename
// has its own.
INSTANTIATE_TEST_SUITE_P(Table, AtomicWriteFaults,
                         ::testing::Values(FaultCase{"open", "写临时文件失败: "},
                                           FaultCase{"write", "写临时文件失败: "},
                                           FaultCase{"sync", "写临时文件失败: "},
                                           FaultCase{"close", "写临时文件失败: "},
                                           FaultCase{"rename", "写入失败: rename="}),
                         [](const auto& info) { return info.param.op; });

// Uses the real calls: a file cannot be renamed over a folder. The temporary file was complete by
// then and still has to be removed.
TEST(AtomicWrite, RenameOverAFolderFailsForReal) {
  TempDir dir("tolvane-atomic");
  dir.write_file("target.json/inside", "x");
  auto written = write_file_atomically(dir / "target.json", "new");
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error_message().starts_with("写入失败: rename=")) << written.error_message();
  EXPECT_EQ(read_file_text(dir / "target.json" / "inside"), "x");
  EXPECT_FALSE(fs::exists(dir / "target.tolvane-tmp"));
}

// The temporary name is derived from the target and thus predictable, so something else may
// already occupy it. A folder there makes the open fail, and the target must keep its old text.
TEST(AtomicWrite, TemporaryPathTakenByAFolder) {
  TempDir dir("tolvane-atomic");
  const fs::path target = dir.write_file("config.toml", "old");
  dir.write_file("config.tolvane-tmp/x", "blocker");
  auto written = write_file_atomically(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error_message().starts_with("写临时文件失败: ")) << written.error_message();
  EXPECT_EQ(read_file_text(target), "old");
}

}  // namespace
}  // namespace tolvane
