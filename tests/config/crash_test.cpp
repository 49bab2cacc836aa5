// A process that saves the configuration in a loop is killed at random moments; after every
// kill the file still loads as one of the two complete texts, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "config/config_load.hpp"
#include "config/config_save.hpp"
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

// Returns how many temporary files the killed savers left: evidence that kills landed in the
// middle of saves.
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

TEST(SaveCrash, KilledSaverNeverLeavesATornPlainFile) {
  TempFolder dir;
  testing_support::write_file(dir.file("config.json"), "{}");
  std::mt19937 random(20261217);
  int leftovers = 0;
  run_kill_loop(dir.file("config.json"), 100, random, &leftovers);
  EXPECT_GT(leftovers, 0);
}

TEST(SaveCrash, KilledSaverNeverLeavesATornEncryptedFile) {
  TempFolder dir;
  std::mt19937 random(1217);
  int leftovers = 0;
  run_kill_loop(dir.file(".config"), 100, random, &leftovers);
  EXPECT_GT(leftovers, 0);
}

}  // namespace
}  // namespace tolvane
