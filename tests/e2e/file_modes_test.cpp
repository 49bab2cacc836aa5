// The program's files are private: an existing data folder open to others is narrowed to
// 0700 with one warning, the statistics database and its WAL files are 0600, and temporary
// files that a killed save left beside the configuration are gone after the next start (those
// of a process still running stay).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/forward_gateway.hpp"
#include "support/child_process.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The id of a process that has ended.
pid_t ended_process_id() {
  ChildProcess child({"true"});
  const pid_t pid = child.pid();
  (void)child.wait(std::chrono::seconds(10));
  return pid;
}

TEST(FileModes, DataFolderDatabaseAndLeftoverSaveFiles) {
  const std::string dead = std::to_string(ended_process_id());
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> leftovers = {"config.json." + dead + ".0.tmp",
                                              ".config." + dead + ".7.tmp"};
  const std::vector<std::string> kept = {"config.json." + alive + ".0.tmp", "config.json.bak",
                                         "config.json.x.0.tmp", "notes.tmp"};
  GatewayOptions options;
  options.prepare = [&](const fs::path& home, const fs::path& data) {
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // A statistics file an older run left readable by everyone.
    { std::ofstream(data / "vesk_stats.db"); }
    fs::permissions(data / "vesk_stats.db", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
    for (const auto& name : leftovers) std::ofstream(home / name) << "{\"half\":";
    for (const auto& name : kept) std::ofstream(home / name) << "{}";
  };
  Gateway gateway(Json::object(), options);
  const fs::path home = gateway.home_dir();
  const fs::path data = gateway.data_dir();

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(gateway.wait_for_log("已收紧为 0700: " + data.string())) << gateway.log();
  EXPECT_EQ(occurrences(gateway.log(), "数据目录权限过宽"), 1u) << gateway.log();
  for (const char* name : {"vesk_stats.db", "vesk_stats.db-wal", "vesk_stats.db-shm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(data / name));
    EXPECT_EQ(mode_of(data / name), 0600u);
  }
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(home / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(home / name)) << name;
  // The service still reads the configuration and answers.
  EXPECT_EQ(gateway.get("/health").status, 200);
}

TEST(FileModes, APrivateDataFolderIsLeftAloneWithoutAWarning) {
  Gateway gateway(Json::object());
  EXPECT_EQ(mode_of(gateway.data_dir()), 0700u);
  EXPECT_EQ(gateway.log().find("数据目录权限过宽"), std::string::npos) << gateway.log();
  EXPECT_EQ(mode_of(gateway.data_dir() / "vesk_stats.db"), 0600u);
}

}  // namespace
}  // namespace tolvane
