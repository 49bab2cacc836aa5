// A value kept as compact text reads back as the value it was made from; copies share the text.
#include <gtest/gtest.h>

#include "common/compact_json.hpp"

namespace tolvane {
namespace {

// The name becomes the suffix of the generated test's name, so it may hold only letters, digits
// and underscores.
struct CompactCase {
  std::string name;
  Json value;
  std::string text;
};

class CompactJsonValues : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactJsonValues, KeepsTheCompactTextAndReadsItBack) {
  const CompactCase& c = GetParam();
  const CompactJson kept(c.value);
  EXPECT_EQ(kept.text(), c.text);
  EXPECT_EQ(kept.size(), c.text.size());
  EXPECT_EQ(kept.value(), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CompactJsonValues,
    ::testing::Values(
        CompactCase{"text_with_line_feeds", Json("a\nb \u4f60"), "\"a\\nb \u4f60\""},
        CompactCase{"blocks", Json::parse(R"([{"type":"text","text":"x"},{"type":"image","source":{"data":"AA"}}])"),
                    R"([{"text":"x","type":"text"},{"source":{"data":"AA"},"type":"image"}])"},
        CompactCase{"numbers", Json::parse("[1, -2, 0.5, 1e300]"), "[1,-2,0.5,1e300]"},
        CompactCase{"null", Json(), "null"}),
    [](const auto& info) { return info.param.name; });

TEST(CompactJson, DefaultIsNullAndCopiesShareTheirText) {
  const CompactJson empty;
  EXPECT_EQ(empty.text(), "null");
  // A default value reports size 0 although its text is "null"; one made from Json() counts the 4
  // bytes.
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.value().is_null());

  const CompactJson original(Json("some text"));
  const CompactJson copy = original;
  EXPECT_TRUE(copy.shares_text_with(original));
  EXPECT_EQ(copy, original);
  // Built separately, so it has its own text: equality goes by content, not by sharing.
  const CompactJson equal(Json("some text"));
  EXPECT_FALSE(equal.shares_text_with(original));
  EXPECT_EQ(equal, original);
  EXPECT_FALSE(CompactJson(Json("other")) == original);
}

}  // namespace
}  // namespace tolvane
