// Download, verification and swap on a temporary copy of a real executable, with the program
// served by the test upstream and file calls failed through the FileOps seam: the size and
// digest refusals, the archive in the data folder, the sibling route of another file system,
// the rollback of a failed swap, the failed rollback, and gui.log's lines byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "config/scripted_file_ops.hpp"
#include "update/update_fixture.hpp"
#include "update/update_install.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScriptedFileOps;

// These tests run the real download and swap against the fixture's temporary program, then compare
// the files left on disk, the returned message, the published status and the log lines. The usual
// path goes from install(), which puts the body on the test upstream, into
// download_and_install_update, which fetches it, checks size and digest, moves the old program to
// the archive and renames the download over it. Tests of broken answers script the upstream
// themselves and call that function directly. File errors come from a ScriptedFileOps handed over
// through settings(), whose script names the one call that shall fail.
class Install : public UpdateFixture {
 protected:
  // Without an argument the real file system is used. The pointer is stored as it is, so a
  // scripted object must outlive the install call that uses these settings.
  InstallSettings settings(FileOps* files = &FileOps::system()) {
    InstallSettings s;
    s.exe = exe();
    s.data_dir = data();
    // Far longer than the 250 ms pauses between the chunks of the slow answer below, so a slow
    // body does not count as a stalled one.
    s.read_timeout = 5s;
    s.files = files;
    return s;
  }
  std::string url() const { return upstream_.url() + "/tolvane-new"; }
  Result<void> install(const std::string& body, const InstallSettings& s,
                       std::optional<std::string> sha256 = std::nullopt) {
    // Also stores a manifest, which the direct call below does not need. Two installs in one test
    // rely on the later body being the one served.
    offer(body);
    // The digest defaults to that of the served body, so verification passes unless a test hands
    // in another one.
    return download_and_install_update(status_, url(), sha256.value_or(sha256_hex(body)), s);
  }
  // Compares with the bytes read when the fixture was built, so it only fits tests in which no
  // earlier install has succeeded.
  void expect_old_program_in_place() {
    EXPECT_EQ(read_file_text(exe()), old_bytes_);
    EXPECT_FALSE(fs::exists(download()));
  }
  // gui.log lines of the update and tray areas, in order.
  std::vector<std::string> update_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : gui_lines()) {
      // The prefix can be tested at the start of the line only because gui_lines() has already cut
      // off the 20-character time stamp.
      if (line.starts_with("[Update]")) out.push_back(line);
    }
    return out;
  }
};

struct SizeCase {
  // Becomes the last part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  std::size_t size;
  bool accepted;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class DownloadSize : public Install, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DownloadSize, SmallestAcceptedIs1024Bytes) {
  const std::string body = program_bytes(GetParam().size);
  Result<void> done = install(body, settings());
  if (GetParam().accepted) {
    ASSERT_TRUE(done.ok()) << done.error_message();
    EXPECT_EQ(read_file_text(exe()), body);
  } else {
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error_message(),
              "下载内容过小（" + std::to_string(GetParam().size) + " 字节），疑似无效文件，已放弃更新");
    expect_old_program_in_place();
    // The size is refused before the old program is touched, so not even a copy of it may turn up
    // in the data folder.
    EXPECT_FALSE(fs::exists(archive()));
  }
  // The install leaves the state at verifying after success and refusal alike. "done" and "error"
  // are seen in the tests that go through check_for_update.
  EXPECT_EQ(status_.snapshot().state, UpdateState::verifying);
  EXPECT_EQ(status_.snapshot().downloaded, GetParam().size);
}

// 1023 and 1024 sit on either side of the limit. The empty body shows that a complete answer of 0
// bytes gets the size message too, not a download error.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadSize,
                         ::testing::Values(SizeCase{"bytes_1023", 1023, false},
                                           SizeCase{"bytes_1024", 1024, true},
                                           SizeCase{"empty", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Install, SwapsInTheNewProgramAndArchivesTheOldOneInTheDataFolder) {
  const std::string body = program_bytes(70'000);
  Result<void> done = install(body, settings());
  ASSERT_TRUE(done.ok()) << done.error_message();
  EXPECT_EQ(read_file_text(exe()), body);
  EXPECT_EQ(read_file_text(archive()), old_bytes_);
  // Program and data folder share one temporary folder, so a single rename archives the old
  // program and nothing is parked beside it.
  EXPECT_FALSE(fs::exists(sibling()));
  EXPECT_FALSE(fs::exists(download()));
  // The download is a newly created file that does not inherit the old program's mode, so the
  // execute bit has to be set during the install. The body is mere letters and cannot be run,
  // hence the look at the mode.
  struct stat info {};
  ASSERT_EQ(::stat(exe().c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "the new program can be started";
  // Comparing the whole list also proves that no other update line was written.
  EXPECT_EQ(update_lines(), std::vector<std::string>{"[Update] 新版本已就位，旧版本已归档: " + archive().string()});
  const UpdateStatus st = status_.snapshot();
  EXPECT_EQ(st.downloaded, 70'000u);
  EXPECT_EQ(st.total, 70'000u);
}

TEST_F(Install, WithoutARunningProgramThereIsNothingToArchive) {
  // With no file at the program's path the archive step has nothing to move, and this must count
  // as success with its own log line rather than as a failed backup.
  fs::remove(exe());
  const std::string body = program_bytes(4096);
  ASSERT_TRUE(install(body, settings()).ok());
  EXPECT_EQ(read_file_text(exe()), body);
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_EQ(update_lines(), std::vector<std::string>{"[Update] 新版本已就位（原 exe 不存在，无旧版可归档）"});
}

TEST_F(Install, DigestComparison) {
  const std::string body = program_bytes(5000);
  const std::string digest = sha256_hex(body);
  std::string capitals = digest;
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A manifest digest in capitals is read lower-cased and matches.
  offer(body, "0.1.12", capitals);
  // The capitals go through a check because the digest is then read from the manifest. install()
  // would pass it straight to the download.
  EXPECT_EQ(check_for_update(status_, environment(), CheckMode::manual)["state"], "done");
  EXPECT_EQ(read_file_text(exe()), body);

  // Another digest refuses the file and leaves the program in place.
  const std::string other(64, '0');
  // The manifest written by this call holds the true digest, but the one that counts is the
  // argument. 64 digits make it well formed, so the refusal comes from the comparison.
  Result<void> refused = install(program_bytes(6000), settings(), other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_message(),
            "SHA256 校验不匹配（期望 " + other + "，实际 " + sha256_hex(program_bytes(6000)) + "），已放弃更新");
  // The program in place is now the 5000-byte body from the first half, not the fixture's
  // original, so expect_old_program_in_place() would not fit here.
  EXPECT_EQ(read_file_text(exe()), body);
  EXPECT_FALSE(fs::exists(download()));
}

TEST_F(Install, AnswerWithoutLengthShowsTotalZeroAndStillCounts) {
  const std::string body = program_bytes(300'000);
  upstream_.on("/tolvane-new", [body](const RecordedRequest&) {
    ScriptedResponse answer;
    answer.status = 200;
    // Three pieces, starting at 0, 100,000 and 200,000. No Content-Length header is set, which
    // leaves the total unknown.
    for (std::size_t at = 0; at < body.size(); at += 100'000) answer.chunks.push_back(body.substr(at, 100'000));
    answer.chunk_delay = 250ms;
    return answer;
  });
  // Needs no lock: only the watcher writes to it, and this thread reads it after the join.
  std::vector<UpdateStatus> seen;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished.load()) {
      seen.push_back(status_.snapshot());
      // Sampling every 20 ms against chunk gaps of 250 ms gives about a dozen looks per gap,
      // enough to catch a partial count such as 100,000.
      std::this_thread::sleep_for(20ms);
    }
  });
  Result<void> done = download_and_install_update(status_, url(), sha256_hex(body), settings());
  finished.store(true);
  // Must come before the ASSERT below. A failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  watcher.join();
  ASSERT_TRUE(done.ok()) << done.error_message();
  std::uint64_t most = 0;
  bool midway = false;
  for (const UpdateStatus& st : seen) {
    // Zero stands for an unknown total and must hold in every sample, including those taken before
    // the first byte arrived.
    EXPECT_EQ(st.total, 0u);
    EXPECT_GE(st.downloaded, most) << "downloaded never goes back";
    most = st.downloaded;
    midway = midway || (st.downloaded > 0 && st.downloaded < 300'000u);
  }
  EXPECT_TRUE(midway) << "progress was published before the end";
  // The watcher may stop before it sees the last update, so the final count is read separately.
  EXPECT_EQ(status_.snapshot().downloaded, 300'000u);
}

struct BrokenBody {
  const char* name;
  ScriptedResponse answer;
  // Only the start of the message is compared. For a dropped connection the table leaves open the
  // detail that follows the colon.
  std::string error_prefix;
};

class BrokenDownload : public Install, public ::testing::WithParamInterface<BrokenBody> {};

TEST_P(BrokenDownload, FailsAndLeavesTheProgramAlone) {
  // Registers the answer directly, since install() would put a normal 200 answer on the same path.
  // The digest passed below is merely well formed: these downloads fail before it could matter.
  upstream_.on("/tolvane-new", [answer = GetParam().answer](const RecordedRequest&) { return answer; });
  Result<void> failed = download_and_install_update(status_, url(), std::string(64, 'a'), settings());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error_message().starts_with(GetParam().error_prefix)) << failed.error_message();
  expect_old_program_in_place();
}

// States 5000 bytes, sends 2000 and drops the connection. 2000 lies above the 1024-byte minimum,
// so the size check cannot be what catches it: the missing 3000 bytes must.
ScriptedResponse cut_short() {
  ScriptedResponse answer;
  answer.status = 200;
  answer.headers = {{"Content-Length", "5000"}};
  answer.chunks = {program_bytes(2000)};
  answer.ending = Ending::drop_mid_body;
  return answer;
}

// The prefixes tell two stages apart: a bad status or no answer at all is a failed download, while
// a loss after the body has begun is an interrupted one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenDownload,
    ::testing::Values(BrokenBody{"not_found", ScriptedResponse::json(404, "{}"), "下载失败: HTTP 404"},
                      BrokenBody{"server_error", ScriptedResponse::json(500, "{}"), "下载失败: HTTP 500"},
                      BrokenBody{"no_answer", ScriptedResponse::with_ending(Ending::drop_before_head),
                                 "下载失败: "},
                      BrokenBody{"shorter_than_stated", cut_short(), "下载中断: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Fails every call of `op` on `path` (and `to`, for renames) with `error`.
ScriptedFileOps::Script fail(std::string op, fs::path path, int error, fs::path to = {}) {
  // Captures by copy because the script is called long after this helper has returned. The call's
  // number is ignored, so a repeated attempt fails as well.
  return [=](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    // An empty `to` matches whatever the target is, which also suits operations that have a single
    // path.
    if (call.op == op && call.path == path.string() && (to.empty() || call.to == to.string())) {
      return std::error_code(error, std::system_category());
    }
    return std::nullopt;
  };
}

TEST_F(Install, AnotherFileSystemTakesTheSiblingRouteAndTheNextUpdateTidiesUp) {
  // The data folder is "elsewhere": the direct move of the old program fails with EXDEV, and
  // the parked copy cannot be deleted at once (as a running program's file on some systems).
  ScriptedFileOps files([&](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    // The target is compared too, because the sibling route then renames the same program to
    // another name, and that call has to succeed.
    if (call.op == "rename" && call.path == exe().string() && call.to == archive().string()) {
      return std::error_code(EXDEV, std::system_category());
    }
    if (call.op == "unlink" && call.path == sibling().string()) {
      return std::error_code(ETXTBSY, std::system_category());
    }
    return std::nullopt;
  });
  const std::string first = program_bytes(3000);
  Result<void> done = install(first, settings(&files));
  // A parked file that cannot be deleted is only worth a log line. The update itself has
  // succeeded.
  ASSERT_TRUE(done.ok()) << done.error_message();
  EXPECT_EQ(read_file_text(exe()), first);
  EXPECT_EQ(read_file_text(archive()), old_bytes_);
  EXPECT_EQ(read_file_text(sibling()), old_bytes_) << "still parked beside the program";
  EXPECT_EQ(update_lines(),
            (std::vector<std::string>{
                "[Update] 旧版本暂存文件暂未删除（运行中占用），下次更新自动清理: " + sibling().string(),
                "[Update] 新版本已就位，旧版本已归档: " + archive().string()}));

  // The next update, on one file system, removes the parked file.
  const std::size_t before = update_lines().size();
  const std::string second = program_bytes(3500);
  ASSERT_TRUE(install(second, settings()).ok());
  EXPECT_EQ(read_file_text(exe()), second);
  // The archive holds one generation: the original bytes stored by the first update are replaced
  // by the program that update installed.
  EXPECT_EQ(read_file_text(archive()), first);
  EXPECT_FALSE(fs::exists(sibling()));
  const std::vector<std::string> lines = update_lines();
  // The log lines pile up within a test, so only those after the first `before` entries belong to
  // the second update. The tidying is logged after the swap.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{"[Update] 新版本已就位，旧版本已归档: " + archive().string(),
                                      "[Update] 已清理 exe 旁的旧备份残留: " + sibling().string()}));
}

TEST_F(Install, AParkedFileWithoutArchiveIsMovedIntoTheDataFolder) {
  fs::copy_file(exe(), sibling());  // left by an earlier update
  // Only the rename from the sibling into the archive is refused, so the archived bytes must have
  // got there by copying.
  ScriptedFileOps files(fail("rename", sibling(), EXDEV, archive()));
  // The program itself is not there this time, so only the parked file needs moving.
  fs::remove(exe());
  ASSERT_TRUE(install(program_bytes(2000), settings(&files)).ok());
  EXPECT_EQ(read_file_text(archive()), old_bytes_);
  EXPECT_FALSE(fs::exists(sibling()));
  EXPECT_EQ(update_lines().back(), "[Update] 旧备份已迁移到数据目录: " + archive().string());
}

// The program's move into the data folder fails (another file system); then one call of the
// sibling route fails as well.
struct ArchiveFault {
  const char* name;
  std::string op;
  // Selects which paths the script compares: park means the rename from the program to its
  // sibling, while the other two name the single file whose write or read fails.
  enum Target { park, archive_file, parked_file } target;
  std::string error_prefix;
};

class ArchiveFailure : public Install, public ::testing::WithParamInterface<ArchiveFault> {};

TEST_P(ArchiveFailure, PutsTheProgramBackAndDropsTheDownload) {
  const ArchiveFault& c = GetParam();
  ScriptedFileOps files([&](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    if (call.op == "rename" && call.path == exe().string() && call.to == archive().string()) {
      return std::error_code(EXDEV, std::system_category());
    }
    // The copy reads the parked file and writes the archive. For "write" the script therefore
    // looks for archive(), for "read" it looks for sibling(), and for park it needs source and
    // target together.
    const bool hit = c.target == ArchiveFault::park
                         ? call.path == exe().string() && call.to == sibling().string()
                         : call.path == (c.target == ArchiveFault::archive_file ? archive() : sibling()).string();
    if (call.op == c.op && hit) return std::error_code(EACCES, std::system_category());
    return std::nullopt;
  });
  Result<void> failed = install(program_bytes(2000), settings(&files));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error_message().starts_with(c.error_prefix)) << failed.error_message();
  // Once parking has worked, the program is gone from its own path, so a failed copy must move it
  // back. The half-written archive and the download have to go as well.
  expect_old_program_in_place();
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(sibling()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveFailure,
    ::testing::Values(
        ArchiveFault{"park_fails", "rename", ArchiveFault::park, "备份旧版本失败: 暂存旧版本失败: "},
        ArchiveFault{"copy_write_fails", "write", ArchiveFault::archive_file,
                     "备份旧版本失败: 复制旧版本到备份目录失败: "},
        ArchiveFault{"copy_read_fails", "read", ArchiveFault::parked_file,
                     "备份旧版本失败: 复制旧版本到备份目录失败: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Install, AnArchiveFolderThatCannotBeMadeStopsBeforeAnything) {
  // A regular file in the middle of the path makes creating the folder fail for every user,
  // whereas missing permissions would not stop root.
  dir_.write_file("blocker", "a file where the data folder would be");
  InstallSettings s = settings();
  s.data_dir = dir_ / "blocker" / "data";
  Result<void> failed = install(program_bytes(2000), s);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error_message().starts_with("备份旧版本失败: 创建备份目录 " + s.data_dir.string() + " 失败: "))
      << failed.error_message();
  expect_old_program_in_place();
}

TEST_F(Install, AFailedSwapRollsBack) {
  // At this point the old program is already in the archive. The rename that brings it back starts
  // from the archive, so this script lets it through.
  ScriptedFileOps files(fail("rename", download(), EACCES, exe()));
  Result<void> failed = install(program_bytes(2000), settings(&files));
  ASSERT_FALSE(failed.ok());
  // The text after the colon is the reason the swap failed, since the rollback gave no error.
  EXPECT_EQ(failed.error_message(), "替换 exe 失败（已回滚）: Permission denied");
  expect_old_program_in_place();
  EXPECT_FALSE(fs::exists(archive())) << "moved back";

  // Through a check, the status carries the message.
  UpdateEnvironment env = environment();
  // The same script is used again. The rollback has restored the starting state and install() has
  // left a manifest on the upstream, so the check meets the same failure.
  env.files = &files;
  const Json answer = check_for_update(status_, env, CheckMode::manual);
  EXPECT_EQ(answer["state"], "error");
  EXPECT_EQ(answer["error"], "替换 exe 失败（已回滚）: Permission denied");
  EXPECT_EQ(gui_lines().back(), "[Update] 检查更新失败（不影响使用）: 替换 exe 失败（已回滚）: Permission denied");
}

TEST_F(Install, ARollbackByCopyWhenTheArchiveCannotMoveBack) {
  ScriptedFileOps files([&](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    // Matches by target alone, so it stops both the swap and the rename back from the archive. The
    // rollback is left with copying.
    if (call.op == "rename" && call.to == exe().string()) return std::error_code(EXDEV, std::system_category());
    return std::nullopt;
  });
  Result<void> failed = install(program_bytes(2000), settings(&files));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_message(), "替换 exe 失败（已回滚）: Invalid cross-device link");
  expect_old_program_in_place();
  EXPECT_FALSE(fs::exists(archive())) << "deleted after the copy";
  struct stat info {};
  ASSERT_EQ(::stat(exe().c_str(), &info), 0);
  // A rename would have kept the mode, but the copy creates a new file that must be made
  // executable again.
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

TEST_F(Install, AFailedRollbackSaysWhereTheOldProgramIs) {
  ScriptedFileOps files([&](const ScriptedFileOps::Call& call, std::size_t) -> std::optional<std::error_code> {
    if (call.op == "rename" && call.to == exe().string()) return std::error_code(EACCES, std::system_category());
    // Refusing to open the program's path also blocks the copy that serves as second way back, so
    // the old program can stay only in the archive.
    if (call.op == "open" && call.path == exe().string()) return std::error_code(EROFS, std::system_category());
    return std::nullopt;
  });
  Result<void> failed = install(program_bytes(2000), settings(&files));
  ASSERT_FALSE(failed.ok());
  // The reason shown is that of the refused rename (EACCES), not the read-only error from the
  // copy.
  EXPECT_EQ(failed.error_message(),
            "替换 exe 失败，回滚也失败（旧版本保存在 " + archive().string() + "）: Permission denied");
  EXPECT_EQ(failed.error_message().find("已回滚"), std::string::npos);
  EXPECT_EQ(read_file_text(archive()), old_bytes_) << "the old program is kept where the line says";
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_EQ(update_lines().back(), "[Update] WARNING 替换失败且回滚失败，旧版本保存在: " + archive().string());
}

TEST(UpdatePaths, NamesBesideTheProgramAndInTheDataFolder) {
  // Both spellings end in one ".exe.download": an existing ".exe" is not doubled and a missing one
  // is added.
  EXPECT_EQ(update_download_path("/opt/t/Tolvane.exe"), fs::path("/opt/t/Tolvane.exe.download"));
  EXPECT_EQ(update_download_path("/opt/t/tolvane"), fs::path("/opt/t/tolvane.exe.download"));
  EXPECT_EQ(old_exe_file_name("/opt/t/Tolvane.exe"), "Tolvane.exe.old");
  // A root path has no file name and the bytes in the next case are not valid UTF-8, so both get
  // the fixed fallback name.
  EXPECT_EQ(old_exe_file_name("/"), "Tolvane.old");
  EXPECT_EQ(old_exe_file_name(fs::path("/opt/t/\xff\xfe")), "Tolvane.old");
  EXPECT_EQ(old_exe_path("/opt/t/tolvane"), fs::path("/opt/t/tolvane.old"));
}

}  // namespace
}  // namespace tolvane
