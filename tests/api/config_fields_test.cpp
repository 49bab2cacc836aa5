// The vocabulary of configuration keys: a change's unknown keys are refused (strict) or listed
// (lenient) with their dotted paths, list and override shapes are refused in both modes, and
// the name checks the configuration write relies on.
#include <gtest/gtest.h>

#include <functional>

#include "api/config_fields.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

// Walks each sample body twice through collect_unknown_config_keys, once strict and once lenient,
// and compares the error or the collected names with the row. A row with neither field nor message
// must pass the strict walk, and a shape_error row must give the same field and message in both
// modes. Plain tests then pin the lookups of known fields and sections. The name checks are rows
// too, but carry a callable that builds its own input, so no state passes from one row to another.
struct UnknownKeyCase {
  std::string label;
  // Nested braces become an object when each element is a pair starting with a string, otherwise
  // an array: {{"x", 1}} is an object, {"a"} a list of one.
  Json body;
  // Strict: the refusal's field and message ("" field and message: accepted).
  std::string strict_field;
  // For a key inside a list element or an override, this path differs from strict_field. The field
  // points at the element, as in providers.list[2], while the message names the key without an
  // index, as in providers.list.extra.
  std::string strict_message;
  // Lenient: the ignored names, or the refusal when the shape is wrong in every mode.
  std::vector<std::string> ignored;
  // When set, the lenient walk must fail with strict_field and strict_message, and the ignored
  // list is not compared.
  bool shape_error = false;
};

class UnknownKeys : public ::testing::TestWithParam<UnknownKeyCase> {};

TEST_P(UnknownKeys, StrictRefusesTheFirstAndLenientListsEvery) {
  const UnknownKeyCase& c = GetParam();
  std::vector<std::string> strict_ignored;
  const auto strict = collect_unknown_config_keys(c.body, "", strict_ignored, true);
  // Both must be empty to mean accepted, so a row that fills in just one of them still expects a
  // refusal.
  if (c.strict_field.empty() && c.strict_message.empty()) {
    EXPECT_FALSE(strict) << strict->field << " " << strict->message;
  } else {
    // Stops the test here on an empty result, because the lines below dereference it.
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->field, c.strict_field);
    EXPECT_EQ(strict->message, c.strict_message);
    EXPECT_EQ(strict->status, 400);
  }
  // A separate list, so that names gathered by the strict walk cannot leak into the comparison
  // below.
  std::vector<std::string> ignored;
  const auto lenient = collect_unknown_config_keys(c.body, "", ignored, false);
  if (c.shape_error) {
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->field, c.strict_field);
    EXPECT_EQ(lenient->message, c.strict_message);
  } else {
    EXPECT_FALSE(lenient);
    // Compares order and repeats as well: the same path found in two list elements must appear
    // twice.
    EXPECT_EQ(ignored, c.ignored);
  }
}

// Elements 2 and 3 both carry the unknown key. Strict stops at the first of them, index 2, while
// lenient reports providers.list.extra once for each.
const Json kProviders = Json::array({Json{{"name", "a"}}, Json{{"name", "b"}},
                                     Json{{"name", "c"}, {"extra", 1}},
                                     Json{{"name", "d"}, {"extra", 2}}});

// The expected order is that of the sorted keys, not of the text: one row writes rules before
// models, yet the strict answer is models.routes[0]. Null is accepted for a section (proxy) and
// for an override (m2). The contents of user_id, active_by_protocol and volatile.patterns are left
// unchecked, so a made-up key there is neither refused nor listed.
INSTANTIATE_TEST_SUITE_P(
    Walk, UnknownKeys,
    ::testing::Values(
        UnknownKeyCase{"server x", {{"server", {{"host", "h"}, {"port", 1}, {"x", 1}}}},
                       "server.x", "未知配置项 server.x", {"server.x"}},
        UnknownKeyCase{"top level foo", {{"foo", 1}, {"stream", {{"mode", "on"}}}},
                       "foo", "未知配置项 foo", {"foo"}},
        UnknownKeyCase{"capital section", {{"Server", Json::object()}},
                       "Server", "未知配置项 Server", {"Server"}},
        UnknownKeyCase{"provider list element", {{"providers", {{"list", kProviders}}}},
                       "providers.list[2]", "未知配置项 providers.list.extra",
                       {"providers.list.extra", "providers.list.extra"}},
        UnknownKeyCase{"override speed",
                       {{"models", {{"overrides", {{"m1", {{"cache_mode", "off"}, {"speed", 1}}}}}}}},
                       "models.overrides.m1", "未知配置项 models.overrides.speed",
                       {"models.overrides.speed"}},
        UnknownKeyCase{"override without unknown",
                       {{"models", {{"overrides", {{"m1", {{"cache_mode", "off"}}}, {"m2", nullptr}}}}}},
                       "", "", {}},
        UnknownKeyCase{"nested sub sections in key order",
                       {{"cache", {{"zeta", 1}, {"anthropic", {{"ttl", "5m"}, {"odd", 1}}}}},
                        {"compression", {{"llm", {{"warp", 2}}}, {"dedup", {{"alpha", 0}}}}}},
                       "cache.anthropic.odd", "未知配置项 cache.anthropic.odd",
                       {"cache.anthropic.odd", "cache.zeta", "compression.dedup.alpha",
                        "compression.llm.warp"}},
        UnknownKeyCase{"rules and routes",
                       {{"rules", {{"custom", {{{"name", "r"}, {"why", 1}}}}}},
                        {"models", {{"routes", {{{"name", "x"}, {"weight", 3}}}}}}},
                       "models.routes[0]", "未知配置项 models.routes.weight",
                       {"models.routes.weight", "rules.custom.why"}},
        UnknownKeyCase{"not looked into",
                       {{"user_id", {{"any", 1}}},
                        {"providers", {{"active_by_protocol", {{"bogus", "x"}}}}},
                        {"cache", {{"volatile", {{"patterns", {"a"}}}}}},
                        {"proxy", nullptr}},
                       "", "", {}},
        UnknownKeyCase{"list not an array", {{"providers", {{"list", Json::object()}}}},
                       "providers.list", "providers.list 必须是数组", {}, true},
        UnknownKeyCase{"overrides not an object", {{"models", {{"overrides", Json::array()}}}},
                       "models.overrides[]", "models.overrides 必须是对象", {}, true}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// The key aaa sorts before rules, so the walk has already met an ignorable key when it reaches the
// string standing where a list belongs. The error must still come back rather than be lost behind
// the ignored name.
TEST(ConfigFields, ShapeErrorAfterUnknownKeyIsStillRefusedWhenLenient) {
  std::vector<std::string> ignored;
  const auto error =
      collect_unknown_config_keys(Json{{"aaa", 1}, {"rules", {{"custom", "x"}}}}, "", ignored, false);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->field, "rules.custom");
  EXPECT_EQ(error->message, "rules.custom 必须是数组");
}

// A null field list does not mean an unknown section: user_id has none and is still known. The
// empty path stands for the top level, whose 11 names are the sections, yet the empty string is
// not itself a section. Field order matters here, as the server list is compared in sequence and
// llm must come last in compression.
TEST(ConfigFields, KnownFieldsAndSections) {
  EXPECT_EQ(known_fields_for_path("")->size(), 11u);
  EXPECT_EQ(*known_fields_for_path("server"), (std::vector<std::string>{"host", "port"}));
  EXPECT_EQ(known_fields_for_path("compression")->back(), "llm");
  EXPECT_EQ(known_fields_for_path("providers.list"), nullptr);
  EXPECT_EQ(known_fields_for_path("user_id"), nullptr);
  EXPECT_TRUE(is_known_config_section("user_id"));
  EXPECT_FALSE(is_known_config_section("Server"));
  EXPECT_FALSE(is_known_config_section(""));
}

struct NameCase {
  std::string label;
  // Runs only inside the test body, so the lists a row needs are built there and not while the
  // suite is being registered.
  std::function<bool()> check;
  bool expected;
};

class NameChecks : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameChecks, Decides) { EXPECT_EQ(GetParam().check(), GetParam().expected); }

// Takes the names by value, which lets the loop move each string out without touching the caller's
// data.
std::vector<ProviderCfg> providers_named(std::vector<std::string> names) {
  std::vector<ProviderCfg> list;
  for (auto& name : names) {
    ProviderCfg provider;
    provider.name = std::move(name);
    list.push_back(std::move(provider));
  }
  return list;
}

// One route with two aliases and one with none, so a name can be tested against both a route's
// name and its aliases.
std::vector<RouteCfg> routes() {
  RouteCfg fast;
  fast.name = "fast";
  fast.aliases = {"f", "quick"};
  RouteCfg slow;
  slow.name = "slow";
  return {fast, slow};
}

// Provider lookup ignores case and the first match wins: MAIN finds Main, not the later main.
// Route names and listed names are compared exactly, so Slow is free although slow is taken. The
// provider list is a temporary that lasts until the end of the return expression, so the pointer
// found must be used within it. An empty entity name counts as valid, so code that requires a name
// has to check that separately.
INSTANTIATE_TEST_SUITE_P(
    Names, NameChecks,
    ::testing::Values(
        NameCase{"provider found ignoring case",
                 [] { return find_by_name_ignore_case(providers_named({"a", "Main", "main"}), "MAIN")->name == "Main"; },
                 true},
        NameCase{"provider prefix is no match",
                 [] { return find_by_name_ignore_case(providers_named({"Main"}), "Mai") != nullptr; }, false},
        NameCase{"listed exact", [] { return is_listed_name({"off", "llm"}, "llm"); }, true},
        NameCase{"listed case differs", [] { return is_listed_name({"off", "llm"}, "LLM"); }, false},
        NameCase{"route alias taken", [] { return is_name_free_of_routes(routes(), "quick"); }, false},
        NameCase{"route name taken", [] { return is_name_free_of_routes(routes(), "slow"); }, false},
        NameCase{"route name free", [] { return is_name_free_of_routes(routes(), "Slow"); }, true},
        NameCase{"no routes free", [] { return is_name_free_of_routes({}, "x"); }, true},
        NameCase{"any name ignoring case", [] { return any_name_matches_ignore_case({"Main"}, "mAIN"); }, true},
        NameCase{"any name none", [] { return any_name_matches_ignore_case({}, ""); }, false},
        NameCase{"entity name allowed", [] { return is_valid_entity_name("a-b.c_D9"); }, true},
        NameCase{"entity name empty", [] { return is_valid_entity_name(""); }, true},
        NameCase{"entity name blank", [] { return is_valid_entity_name(" a"); }, false},
        NameCase{"entity name non ascii", [] { return is_valid_entity_name("名"); }, false}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
