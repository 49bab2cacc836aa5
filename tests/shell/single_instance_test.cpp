// One desktop instance per user: the lock, the wake-up socket, the relaunch's wait, and that a
// started program never inherits the lock.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "shell/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Both instances live in one process, so the lock has to conflict between two separate openings of
// the file. POSIX record locks belong to the process and would let the second one in.
TEST(SingleInstance, TheFirstHoldsTheNameAndASecondIsToldSoAndCanWakeIt) {
  TempDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.try_acquire(), InstanceClaim::acquired);
  ASSERT_GE(first.open_wake_listener(), 0);

  SingleInstance second(dir.path());
  EXPECT_EQ(second.try_acquire(), InstanceClaim::held_by_other);
  EXPECT_TRUE(ask_running_instance_to_show(dir.path()));
  // The listener is non-blocking; the request is there once the connection is.
  bool woken = false;
  // Up to 50 looks with 20 ms between them, about one second at most, and it stops at the first
  // success.
  for (int i = 0; i < 50 && !woken; ++i) {
    woken = first.take_wake_request();
    if (!woken) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(woken);
  // Taking a request uses it up; one request must not show the window twice.
  EXPECT_FALSE(first.take_wake_request());  // nothing more is pending
}

TEST(SingleInstance, NobodyListeningMeansNoWakeUpAndAnUnusableFolderMeansNoProtection) {
  TempDir dir;
  EXPECT_FALSE(ask_running_instance_to_show(dir.path()));
  // The parent folder does not exist and is not created. The result differs from held_by_other, so
  // a caller can tell a missing lock from a running instance.
  SingleInstance nowhere(dir.path() / "missing" / "folder");
  EXPECT_EQ(nowhere.try_acquire(), InstanceClaim::unavailable);
}

TEST(SingleInstance, ALockLeftByAnEndedInstanceIsTakenOverWithItsSocket) {
  TempDir dir;
  {
    // The inner scope ends this instance and releases its lock before the next one tries.
    SingleInstance first(dir.path());
    ASSERT_EQ(first.try_acquire(), InstanceClaim::acquired);
    ASSERT_GE(first.open_wake_listener(), 0);
  }
  SingleInstance next(dir.path());
  EXPECT_EQ(next.try_acquire(), InstanceClaim::acquired);
  EXPECT_GE(next.open_wake_listener(), 0);  // the stale socket file is replaced
  EXPECT_TRUE(ask_running_instance_to_show(dir.path()));
}

TEST(SingleInstance, AStartedProgramDoesNotInheritTheLock) {
  TempDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.try_acquire(), InstanceClaim::acquired);
  ASSERT_GE(first.open_wake_listener(), 0);
  // Each readlink sees the descriptors handed down through the shell. One without close-on-exec
  // would show up here under its file name and keep the lock alive after the instance had ended.
  const CommandResult fds =
      run_command({"sh", "-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done"});
  EXPECT_EQ(fds.output.find("tolvane-gui.lock"), std::string::npos) << fds.output;
  EXPECT_EQ(fds.output.find("tolvane-gui.sock"), std::string::npos) << fds.output;
  // And a second process can only wait for it.
  const CommandResult flock = run_command(
      {"flock", "--nonblock", first.lock_path().string(), "true"});
  // With --nonblock, flock fails at once on a held lock; on a free one it would run true and
  // return 0.
  EXPECT_NE(flock.exit_code, 0);
}

TEST(SingleInstance, ARelaunchWaitsForThePreviousInstanceAndGivesUpAfterFifteenSeconds) {
  struct Case {
    const char* label;
    bool relaunch;
    int release_after_pauses;  // -1: the previous instance never lets go
    InstanceClaim expected;
    std::size_t pauses;
  };
  // The last case makes one first pause of 1.2 s and 50 of 0.3 s, so it gives up after 16.2 s of
  // pretended time. Without a relaunch there is no pause at all.
  const std::vector<Case> cases = {
      {"no relaunch: one look", false, -1, InstanceClaim::held_by_other, 0},
      {"relaunch, released during the first pause", true, 1, InstanceClaim::acquired, 1},
      {"relaunch, released after four retries", true, 5, InstanceClaim::acquired, 5},
      {"relaunch, never released", true, -1, InstanceClaim::held_by_other, 1 + 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto previous = std::make_unique<SingleInstance>(dir.path());
    ASSERT_EQ(previous->try_acquire(), InstanceClaim::acquired);
    SingleInstance next(dir.path());
    std::vector<std::chrono::milliseconds> pauses;
    const InstanceClaim claim =
        claim_single_instance(next, c.relaunch, [&](std::chrono::milliseconds d) {
          // Recorded before the comparison, so the current pause counts: with 1 the lock is
          // released during the first pause and the next look gets it. Since -1 never equals a
          // size, that case keeps the lock.
          pauses.push_back(d);
          if (static_cast<int>(pauses.size()) == c.release_after_pauses) previous.reset();
        });
    EXPECT_EQ(claim, c.expected);
    ASSERT_EQ(pauses.size(), c.pauses);
    if (!pauses.empty()) {
      EXPECT_EQ(pauses.front(), 1200ms);
      for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 300ms);
    }
  }
}

}  // namespace
}  // namespace tolvane
