// The queue of body pieces between the engine and the consumer: pieces come out whole and in
// order however the two interleave, including a consumer that stays behind for long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/curl_engine.hpp"

namespace tolvane {
namespace {

TEST(PieceQueue, PiecesComeOutInOrderHoweverTakingAndAddingInterleave) {
  struct Case {
    const char* name;
    int added_per_round;
    int taken_per_round;
    int rounds;
  };
  const std::vector<Case> cases = {
      {"one piece, taken at once", 1, 1, 1},
      {"two pieces, taken together", 2, 2, 5},
      {"consumer one piece behind, for long", 2, 1, 200},
      {"consumer far behind, then catches up", 5, 1, 100},
      {"burst then drain", 300, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceQueue queue;
    int added = 0;
    int taken = 0;
    auto take = [&] {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.take_front(), "piece " + std::to_string(taken) + std::string(40, 'x'));
      ++taken;
    };
    for (int round = 0; round < c.rounds; ++round) {
      for (int i = 0; i < c.added_per_round; ++i) {
        const std::string piece = "piece " + std::to_string(added++) + std::string(40, 'x');
        queue.emplace_back(piece.data(), piece.size());
      }
      for (int i = 0; i < c.taken_per_round && taken < added; ++i) take();
    }
    while (taken < added) take();
    EXPECT_TRUE(queue.empty());
    // The last piece can still grow after the queue emptied and filled again.
    queue.emplace_back("a", 1);
    queue.back().append("b");
    EXPECT_EQ(queue.take_front(), "ab");
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace tolvane
