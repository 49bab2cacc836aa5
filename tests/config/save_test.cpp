// Saving: the target twin, temporary names, the create-new collision, encryption of the
// encrypted twin, the rename fallback with backup and rollback, and the copy kept of an
// unreadable target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "config/config_save.hpp"
#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScriptedFileOps;
using testing_support::TempFolder;
using testing_support::write_file;

// There is no line feed at the end, so comparing whole texts also shows whether a save added one.
const std::string kText = "{\n  \"server\": {\n    \"port\": 9000\n  }\n}";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails, the
// zeroed struct makes the result 0, which matches none of the expected modes.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Directory order is unspecified, hence the sort. Hidden names are included, so comparing the
// whole list also proves that no temporary file or backup was left behind.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::error_code fail_with(std::errc code) { return std::make_error_code(code); }

// The caller names config.json, but with no such file there the text goes, encrypted, to .config.
// Missing parent folders are created with mode 0700.
TEST(SaveConfig, NewFolderGetsTheEncryptedTwin) {
  TempFolder dir;
  const fs::path folder = dir.path() / "new" / "sub";
  LogCapture capture;
  ASSERT_TRUE(write_config_file((folder / "config.json").string(), kText));
  const std::string target = (folder / ".config").string();
  EXPECT_TRUE(read_file(target).starts_with("TOLVANE-CFG-1\n"));
  auto doc = read_config_file(target);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["server"]["port"], 9000);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder.string()), 0700u);
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{".config"});
  EXPECT_TRUE(capture.lines().empty());
}

// The reverse of the case above: .config is asked for, but an existing config.json draws the save
// to itself and stays plain text.
TEST(SaveConfig, ExistingPlainTwinIsWrittenAsGiven) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{}");
  ASSERT_TRUE(write_config_file(dir.file(".config"), kText));
  EXPECT_EQ(read_file(dir.file("config.json")), kText);  // no line feed added
  EXPECT_FALSE(fs::exists(dir.path() / ".config"));
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});
}

// A name that is neither twin does not redirect the save into an existing config.json; the text
// goes to .config in the same folder.
TEST(SaveConfig, ForeignConfigJsonIsNeverReplaced) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{\"mine\":true}");
  ASSERT_TRUE(write_config_file(dir.file("settings.yaml"), kText));
  EXPECT_EQ(read_file(dir.file("config.json")), "{\"mine\":true}");
  auto doc = read_config_file(dir.file(".config"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["server"]["port"], 9000);
}

// The temporary names of the saves an operations log shows.
std::vector<std::string> renamed_from(const ScriptedFileOps& ops) {
  // The calls are kept in the order they were made, so the names come out in save order.
  std::vector<std::string> names;
  for (const auto& call : ops.calls()) {
    if (call.op == "rename") names.push_back(call.path);
  }
  return names;
}

TEST(SaveConfig, TemporaryNamesCountUpAndCollisionsFailOnce) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{}");
  // Temporary names are built from the canonical target, so the expected ones must start from the
  // same form in case the temporary folder is reached through a link.
  const std::string target = canonical_path(dir.file("config.json"));
  ScriptedFileOps recorder;
  ASSERT_TRUE(write_config_file_silently(dir.file("config.json"), kText, recorder).ok());
  ASSERT_TRUE(write_config_file_silently(dir.file("config.json"), kText, recorder).ok());
  const std::vector<std::string> names = renamed_from(recorder);
  ASSERT_EQ(names.size(), 2u);
  // The path is escaped first, so "config.json" becomes "config\.json" and its dot matches only a
  // dot. The full name is the target, the process number, a counter and "tmp", joined by dots.
  const std::regex name(std::regex_replace(target, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "\\." + std::to_string(::getpid()) + "\\.(\\d+)\\.tmp");
  std::smatch m0, m1;
  ASSERT_TRUE(std::regex_match(names[0], m0, name)) << names[0];
  ASSERT_TRUE(std::regex_match(names[1], m1, name)) << names[1];
  // The counter goes up by one per save in this process. If the second save used 7, the next will
  // use 8, which lets the test occupy that name in advance.
  const unsigned long next = std::stoul(m1[1]) + 1;
  EXPECT_EQ(std::stoul(m0[1]) + 1, std::stoul(m1[1]));

  const std::string leftover =
      target + "." + std::to_string(::getpid()) + "." + std::to_string(next) + ".tmp";
  write_file(leftover, "someone else's");
  {
    LogCapture capture;
    // The temporary file is opened as create-new, so an existing one is an error, never
    // overwritten. The save gives up without trying another number, and both the other file and
    // the target stay as they were.
    EXPECT_FALSE(write_config_file(dir.file("config.json"), "{\"x\":1}"));
    EXPECT_EQ(capture.messages("WARNING"),
              std::vector<std::string>{"配置临时文件创建失败 " + leftover + ": File exists"});
  }
  EXPECT_EQ(read_file(leftover), "someone else's");
  EXPECT_EQ(read_file(target), kText);
  // The failed attempt used up its number, so this save gets the following one and succeeds
  // although the leftover is still there.
  EXPECT_TRUE(write_config_file(dir.file("config.json"), "{\"x\":2}"));
  EXPECT_EQ(read_file(target), "{\"x\":2}");
}

TEST(SaveConfig, RenameFailureFallsBackToADirectWrite) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{\"old\":1}");
  ScriptedFileOps ops([](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    // Every rename is refused, whatever its target, so the new text can reach the file only by a
    // direct write.
    if (call.op == "rename") return fail_with(std::errc::permission_denied);
    return std::nullopt;
  });
  LogCapture capture;
  EXPECT_TRUE(write_config_file_silently(dir.file("config.json"), kText, ops).ok());
  EXPECT_EQ(read_file(dir.file("config.json")), kText);
  // After a successful fallback neither the temporary file nor a backup remains.
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(capture.lines().empty());
}

TEST(SaveConfig, FailedDirectWriteRollsBackFromTheBackup) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{\"old\":1}");
  const std::string target = canonical_path(dir.file("config.json"));
  ScriptedFileOps ops([&](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    // Only a rename onto the target is refused; any other goes through, so making the backup is
    // not disturbed.
    if (call.op == "rename" && call.to == target) return fail_with(std::errc::permission_denied);
    // Comparing the bytes limits the fault to the write of the new text; the rollback writes the
    // old text to the same path and must get through. Of the 38 bytes of kText, 19 really reach
    // the file before the error, so the target is damaged and has to be restored.
    if (call.op == "write" && call.path == target && call.bytes == kText) {
      // A torn write, then the error.
      (void)FileOps::system().write(call.fd, call.bytes.substr(0, call.bytes.size() / 2));
      return fail_with(std::errc::no_space_on_device);
    }
    return std::nullopt;
  });
  LogCapture capture;
  const ConfigWriteOutcome outcome = write_config_file_silently(dir.file("config.json"), kText, ops);
  EXPECT_FALSE(outcome.ok());
  // The silent variant only returns what happened; this call turns that outcome into the warning
  // checked below.
  log_config_write(outcome);
  EXPECT_EQ(read_file(target), "{\"old\":1}");
  // Unlike after a successful fallback, the backup is kept once a rollback was needed.
  EXPECT_EQ(read_file(target + ".bak"), "{\"old\":1}");
  EXPECT_EQ(mode_of(target + ".bak"), 0600u);
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"config.json", "config.json.bak"}));
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"配置写回失败 " + target + "，已从备份回滚（" + target +
                                     ".bak）"});
}

TEST(SaveConfig, NeitherReplaceableNorWritableWithoutBackup) {
  TempFolder dir;
  // A folder in place of the file: the rename, the backup copy and the direct write all fail.
  fs::create_directory(dir.path() / "config.json");
  const std::string target = canonical_path(dir.file("config.json"));
  LogCapture capture;
  EXPECT_FALSE(write_config_file(dir.file("config.json"), kText));
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"配置写回失败 " + target + "，无可用备份，请检查文件权限"});
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});
}

// The parent is a plain file, so no folder can be made there. The error shows up only when the
// temporary file is created, and its name starts with .config because no config.json exists. Just
// the prefix is compared, since process number and counter follow it.
TEST(SaveConfig, UncreatableFolderFailsAtTheTemporaryFile) {
  TempFolder dir;
  write_file(dir.file("blocker"), "file");
  LogCapture capture;
  EXPECT_FALSE(write_config_file(dir.file("blocker") + "/config.json", kText));
  const auto warnings = capture.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("配置临时文件创建失败 " + dir.file("blocker") + "/.config.")) << warnings[0];
}

struct UnreadableCase {
  std::string label;
  std::string file;     // "config.json" or ".config"
  std::string content;  // what the target holds before the save
};

// Each case leaves a target that cannot be loaded; the save must still succeed, but not at the
// cost of the old bytes.
class UnreadableTargetTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableTargetTest, IsCopiedAsideBeforeItIsReplaced) {
  const UnreadableCase& c = GetParam();
  TempFolder dir;
  write_file(dir.file(c.file), c.content);
  LogCapture capture;
  // The save lands on the file just written in each case: config.json because it exists, and
  // .config because no config.json stands beside it.
  ASSERT_TRUE(write_config_file(dir.file(c.file), kText));

  std::vector<std::string> copies;
  for (const auto& name : folder_entries(dir.path())) {
    if (name.starts_with(c.file + ".unreadable-")) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  // The suffix is eight digits, a dash and six digits.
  EXPECT_TRUE(std::regex_match(copies[0], std::regex(".*\\.unreadable-\\d{8}-\\d{6}")));
  const std::string copy = dir.file(copies[0]);
  // The copy holds the original bytes, so even text that is not valid UTF-8 or cannot be decrypted
  // is preserved exactly.
  EXPECT_EQ(read_file(copy), c.content);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"原配置文件无法读取，已另存为 " +
                                     canonical_path(dir.path().string()) + "/" + copies[0] +
                                     " 后再保存"});
  auto doc = read_config_file(dir.file(c.file));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["server"]["port"], 9000);

  // A second save of a now readable file keeps no further copy.
  ASSERT_TRUE(write_config_file(dir.file(c.file), kText));
  // Two entries are the target and the one copy from the first save.
  EXPECT_EQ(folder_entries(dir.path()).size(), 2u);
}

// The three ways to be unreadable are broken JSON, a well-formed encrypted file made with another
// passphrase, and JSON with correct brackets that contains the byte 0xff, which never occurs in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Targets, UnreadableTargetTest,
    ::testing::Values(
        UnreadableCase{"damaged_plain", "config.json", "{\"providers\": [broken"},
        UnreadableCase{"foreign_passphrase", ".config",
                       encrypt_config_text("{\"a\":1}", derive_cipher_keys("someone else's key"))},
        UnreadableCase{"not_utf8", "config.json", "{\"a\":\"\xff\"}"}),
    [](const auto& info) { return info.param.label; });

// Four threads save 20 times each to one target, and every save must succeed, so savers within a
// process may not collide on a temporary name.
TEST(SaveConfig, ConcurrentSavesLeaveOneWholeText) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{}");
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(write_config_file(dir.file("config.json"),
                                      "{\"writer\":" + std::to_string(t) + "}"));
      }
    });
  }
  for (auto& s : savers) s.join();
  const std::string final_text = read_file(dir.file("config.json"));
  // The whole text has to match, so a mix of two writers or a cut-off text fails; which writer
  // comes last is left open.
  EXPECT_TRUE(std::regex_match(final_text, std::regex(R"(\{"writer":[0-3]\})"))) << final_text;
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(SaveConfig, FirstRunWriterIsAtomicAndPrivate) {
  TempFolder dir;
  const std::string path = dir.file("file");
  // The function returns an error code, so false means success here.
  ASSERT_FALSE(write_file_atomically(path, "abc"));
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_EQ(mode_of(path), 0600u);
  // Unlike write_config_file, this function does not create missing parent folders; it reports the
  // error and leaves nothing behind.
  EXPECT_EQ(write_file_atomically(dir.file("missing/file"), "x"),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A save killed between creating its temporary file and the rename leaves the file behind;
// the next start removes those of processes that are gone, beside both twins, and nothing else.
TEST(StaleSaveFiles, LeftoversOfEndedProcessesGoTheRestStays) {
  TempFolder dir;
  // An ended process: a child that has already been reaped.
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing output buffers inherited from
  // the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child still holds its process number and would look alive;
  // waiting for it frees the number.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getppid());  // the test runner's parent
  const std::vector<std::string> removed = {"config.json." + dead + ".0.tmp",
                                            ".config." + dead + ".12.tmp"};
  // Apart from the running process's file, each name misses the pattern in one way: no process
  // number at all, no counter, a process part that is not a number, another base name, or text
  // after ".tmp". The configuration file itself must stay too.
  const std::vector<std::string> kept = {
      "config.json." + alive + ".0.tmp",  // a save of a running process may be under way
      "config.json.bak",        "config.json." + dead + ".tmp", "config.json.x.1.tmp",
      "other.json." + dead + ".0.tmp", "config.json." + dead + ".0.tmp.old", "config.json"};
  for (const auto& name : removed) write_file(dir.file(name), "{");
  for (const auto& name : kept) write_file(dir.file(name), "{}");

  // Passing config.json also covers the leftovers of .config beside it. The returned paths are cut
  // to file names and sorted, so the check does not depend on the order in which the folder was
  // read.
  std::vector<std::string> gone = remove_stale_save_files(dir.file("config.json"));
  for (auto& path : gone) path = fs::path(path).filename().string();
  std::sort(gone.begin(), gone.end());
  std::vector<std::string> expected = removed;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  // A blank path names no folder to search, so nothing is removed.
  EXPECT_TRUE(remove_stale_save_files("  ").empty());
}

}  // namespace
}  // namespace tolvane
