// The field lists of the configuration records: each member is listed once, under a key of
// its own. A member left out of its list shows in the golden file and round trips of
// config_serialize_test.
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tolvane {
namespace {

template <class Record>
class SettingFieldList : public testing::Test {};

using Records =
    testing::Types<ServerCfg, UpstreamCfg, DedupCfg, LlmCfg, CompressionCfg, AnthropicCfg,
                   ResponsesCfg, VolatileCfg, CacheCfg, RouteCfg, ModelOverride, ModelsCfg,
                   StreamCfg, CustomRule, RulesCfg, ProviderCfg, ProvidersCfg, FallbackCfg,
                   ProxyCfg, Config>;

struct RecordName {
  template <class Record>
  static std::string GetName(int) {
    return std::string(Record::kRecordName);
  }
};

TYPED_TEST_SUITE(SettingFieldList, Records, RecordName);

TYPED_TEST(SettingFieldList, ListsEachMemberOnceUnderItsOwnKey) {
  using Record = TypeParam;
  const Record record{};
  std::set<std::string_view> keys;
  std::set<const void*> members;
  for_each_setting<Record>([&](const auto& field) {
    EXPECT_FALSE(field.key.empty());
    EXPECT_TRUE(keys.insert(field.key).second) << "key listed twice: " << field.key;
    EXPECT_TRUE(members.insert(&(record.*(field.member))).second)
        << "member listed twice, under " << field.key;
  });
}

}  // namespace
}  // namespace tolvane
