// The connection cap: how it follows the descriptor limit, and which connection makes room.
#include <gtest/gtest.h>

#include "api/connection_table.hpp"

namespace tolvane {
namespace {

TEST(ConnectionCap, StaysWellBelowTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {1024, 768},  {20000, kConnectionCap}, {4352, 4096}, {4353, 4096},
      {300, 150},   {512, 256},              {513, 257},   {2, 1},
      {0, 1},       {UINT64_MAX, kConnectionCap},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_cap(c.limit), c.cap) << c.limit;
}

struct Probe {
  std::vector<int> closed;
  std::function<void()> closer(int id) {
    return [this, id] { closed.push_back(id); };
  }
};

TEST(ConnectionTable, AFullTableClosesTheLongestIdleThenRefuses) {
  Probe probe;
  ConnectionTable table(3);
  auto a = table.admit(probe.closer(1));
  auto b = table.admit(probe.closer(2));
  auto c = table.admit(probe.closer(3));
  ASSERT_TRUE(a && b && c);
  table.set_idle(a, false);
  table.set_idle(b, false);
  table.set_idle(c, false);
  EXPECT_EQ(table.admit(probe.closer(4)), nullptr);  // all busy
  EXPECT_TRUE(probe.closed.empty());

  // b answers and waits, then a: b has been idle the longest.
  table.set_idle(b, true);
  table.set_idle(a, true);
  auto d = table.admit(probe.closer(4));
  ASSERT_TRUE(d);
  EXPECT_EQ(probe.closed, std::vector<int>{2});
  EXPECT_TRUE(b->evicted.load());
  EXPECT_EQ(table.size(), 3u);
  table.leave(b);  // the evicted connection ends later: nothing changes
  EXPECT_EQ(table.size(), 3u);

  // a has waited longer than d, a newcomer that has not sent a byte yet.
  auto e = table.admit(probe.closer(5));
  ASSERT_TRUE(e);
  EXPECT_EQ(probe.closed, (std::vector<int>{2, 1}));
  table.set_idle(e, false);  // e starts a request; d, silent since it came, goes next
  auto f = table.admit(probe.closer(6));
  ASSERT_TRUE(f);
  EXPECT_EQ(probe.closed, (std::vector<int>{2, 1, 4}));

  table.leave(c);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.admit(probe.closer(7)));
  EXPECT_EQ(probe.closed.size(), 3u);
}

}  // namespace
}  // namespace tolvane
