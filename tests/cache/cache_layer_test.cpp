// Compiling cache settings into a layer, and the volatile-line filter.
#include <gtest/gtest.h>

#include <limits>

#include "cache/cache_layer.hpp"
#include "cache_test_util.hpp"

namespace tolvane {
namespace {

using testing::LogCapture;
using testing::ManualClock;

// Compiles with the compressor from the test helpers, so a case supplies only settings. The
// default of 400 matters when seal_min_saved_chars is unset: in balanced mode the seal threshold
// is then derived from it. SealThresholdRule passes its own value for that reason.
CacheLayerHandle compile(const CacheCfg& settings, std::uint64_t min_saved_chars = 400) {
  return compile_cache_layer(settings, testing::make_compressor(), min_saved_chars);
}

// The policy word is trimmed and lowercased before it is looked up, so " On_Idle " gives on_idle.
// "none", "never" and blank text are accepted spellings of off and stay silent. Any other word
// also ends as off, but with a warning, so a typing error disables sealing instead of failing the
// compile.
TEST(CacheLayer, SealPolicyTable) {
  struct Case {
    std::string setting;
    std::string policy;
    bool warns;
  };
  const std::vector<Case> cases = {
      {" On_Idle ", "on_idle", false},   {"immediate", "immediate", false},
      {"ON_EXIT_GUARD", "on_exit_guard", false}, {"off", "off", false},
      {"none", "off", false},            {"Never", "off", false},
      {"", "off", false},                {"  ", "off", false},
      {"sometimes", "off", true},        {" Later ", "off", true},
  };
  for (const Case& c : cases) {
    // The capture has to exist before compile runs, because the warning is written while the
    // settings are compiled. A new one for each row keeps one row's warning out of the next row's
    // check.
    LogCapture log;
    CacheCfg settings;
    settings.seal_policy = c.setting;
    EXPECT_EQ(seal_policy_name(compile(settings)->seal_policy), c.policy) << c.setting;
    if (c.warns) {
      // The warning quotes the word after trimming and lowercasing, so " Later " is reported as
      // "later". A further row that warns needs its own normalised form here, or it would be
      // checked against "later".
      const std::string normalised = c.setting == "sometimes" ? "sometimes" : "later";
      EXPECT_TRUE(log.contains("WARNING | 未知 seal_policy=" + normalised + "，按 off 处理（不封存）"))
          << c.setting;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.setting;
    }
  }
}

// An unset threshold depends on the mode. In balanced mode min_saved_chars is held between 200 and
// 2000, so 50 becomes 200, 700 stays 700 and 5000 becomes 2000; in the other modes tried it is a
// flat 2000. The mode is compared exactly, which is why "Balanced" gives 2000 for an input of 400.
// A threshold that is set wins in both modes and may exceed 2000, as 9000 does.
TEST(CacheLayer, SealThresholdRule) {
  struct Case {
    std::string mode;
    // Unset and zero are different inputs: nullopt asks for the derived threshold, while an
    // explicit 0 is raised to 1.
    std::optional<std::size_t> seal_min_saved_chars;
    std::uint64_t min_saved_chars;
    std::uint64_t threshold;
  };
  const std::vector<Case> cases = {
      {"balanced", std::nullopt, 50, 200},  {"balanced", std::nullopt, 100, 200},
      {"balanced", std::nullopt, 400, 400}, {"balanced", std::nullopt, 700, 700},
      {"balanced", std::nullopt, 5000, 2000}, {"max_hit", std::nullopt, 400, 2000},
      {"max_hit", std::nullopt, 50, 2000},  {"Balanced", std::nullopt, 400, 2000},
      {"max_hit", 0, 400, 1},               {"balanced", 0, 400, 1},
      {"max_hit", 150, 400, 150},           {"balanced", 9000, 400, 9000},
  };
  for (const Case& c : cases) {
    CacheCfg settings;
    settings.mode = c.mode;
    settings.seal_min_saved_chars = c.seal_min_saved_chars;
    EXPECT_EQ(compile(settings, c.min_saved_chars)->seal_min_saved_chars, c.threshold)
        << c.mode << " " << c.min_saved_chars;
  }
}

// Here the mode is neither trimmed nor lowercased, unlike the seal policy. "OFF" and " off"
// therefore leave the layer active, and only the exact word "off" or enabled = false makes it
// inactive.
TEST(CacheLayer, ActiveOnlyWhenEnabledAndModeNotExactlyOff) {
  struct Case {
    bool enabled;
    std::string mode;
    bool active;
  };
  const std::vector<Case> cases = {{true, "max_hit", true}, {true, "balanced", true},
                                   {true, "off", false},    {true, "OFF", true},
                                   {true, " off", true},    {true, "", true},
                                   {false, "max_hit", false}, {false, "off", false}};
  for (const Case& c : cases) {
    CacheCfg settings;
    settings.enabled = c.enabled;
    settings.mode = c.mode;
    const CacheLayerHandle layer = compile(settings);
    EXPECT_EQ(layer->active, c.active) << c.enabled << " " << c.mode;
    // The compiled settings keep the mode as written, so " off" is still " off" after compiling
    // and no fallback word replaces it.
    EXPECT_EQ(layer->settings.mode, c.mode);
  }
}

// An unrecognised word falls back to strip, so a misspelt setting still filters lines. Case
// counts, which makes "Tail" such a word and gives strip, not tail. Empty text is the exception
// and means off, the same as "none".
TEST(CacheLayer, VolatileModeOfEachSetting) {
  const std::pair<const char*, VolatileMode> cases[] = {
      {"strip", VolatileMode::strip}, {"tail", VolatileMode::tail}, {"off", VolatileMode::off},
      {"none", VolatileMode::off},    {"", VolatileMode::off},      {"Tail", VolatileMode::strip},
      {"other", VolatileMode::strip},
  };
  for (const auto& [setting, mode] : cases) {
    EXPECT_EQ(volatile_mode_from(setting), mode) << setting;
  }
}

// The fallback is max_hit, not off. This agrees with the active flag: "Off" and " off" are not the
// exact word, so they map to a working mode and the layer stays active.
TEST(CacheLayer, CacheModeOfEachSettingComparedExactly) {
  const std::pair<const char*, CacheMode> cases[] = {
      {"max_hit", CacheMode::max_hit}, {"balanced", CacheMode::balanced},
      {"off", CacheMode::off},         {"Off", CacheMode::max_hit},
      {" off", CacheMode::max_hit},    {"Balanced", CacheMode::max_hit},
      {"", CacheMode::max_hit},        {"fast", CacheMode::max_hit},
  };
  for (const auto& [setting, mode] : cases) {
    EXPECT_EQ(cache_mode_from(setting), mode) << setting;
  }
}

TEST(CacheLayer, ClampsAndCopies) {
  CacheCfg low;
  // Each number below lies under its floor, so the compiled value shows the floor itself: 5
  // becomes 30 for the idle time, 10 and 1 become 60 for the two other durations, and the zero
  // counts become 1.
  low.seal_idle_s = 5;
  low.conversation_ttl_s = 10;
  low.anthropic.ttl_upgrade_gap_s = 1;
  low.min_prefix_msgs = 0;
  low.max_conversations = 0;
  low.seal_payback_turns = 0;
  // The ttl is trimmed and lowercased before matching. "auto" starts with the five-minute write
  // ttl and also sets ttl_auto, so the two results have to be checked together.
  low.anthropic.ttl = "  AUTO ";
  low.provider_hint = " x ";
  low.volatile_.mode = "tail";
  low.volatile_.roles = {"user"};
  low.read_upstream_usage = false;
  low.stream_include_usage = true;
  const CacheLayerHandle layer = compile(low);
  EXPECT_EQ(layer->settings.seal_idle_s, 30u);
  EXPECT_EQ(layer->settings.conversation_ttl_s, 60u);
  EXPECT_EQ(layer->settings.anthropic.ttl_upgrade_gap_s, 60u);
  EXPECT_EQ(layer->settings.min_prefix_msgs, 1u);
  EXPECT_EQ(layer->settings.max_conversations, 1u);
  EXPECT_EQ(layer->settings.seal_payback_turns, 1u);
  EXPECT_EQ(layer->write_ttl, WriteTtl::five_minutes);
  EXPECT_TRUE(layer->ttl_auto);
  // The hint keeps its outer spaces, although the ttl in the same settings is trimmed for
  // matching. Whoever reads the hint receives the raw text.
  EXPECT_EQ(layer->settings.provider_hint, " x ");
  EXPECT_EQ(layer->volatile_mode, VolatileMode::tail);
  EXPECT_EQ(layer->settings.volatile_.roles, std::vector<std::string>{"user"});
  EXPECT_FALSE(layer->settings.read_upstream_usage);
  EXPECT_TRUE(layer->settings.stream_include_usage);
  // No user patterns were given, so this is the number of built-in ones. Adding or removing a
  // built-in changes this 11 and also the 12 expected in InvalidUserPatternIsReportedAndSkipped.
  EXPECT_EQ(layer->volatile_patterns.size(), 11u);
  EXPECT_EQ(conversation_count(*layer), 0u);

  // The upper side: min_prefix_msgs has a ceiling of 64, so 100 is cut, while an idle time of 301
  // is above its floor of 30 and passes unchanged.
  CacheCfg high;
  high.min_prefix_msgs = 100;
  high.seal_idle_s = 301;
  high.anthropic.ttl = " 1H ";
  const CacheLayerHandle other = compile(high);
  EXPECT_EQ(other->settings.min_prefix_msgs, 64u);
  EXPECT_EQ(other->settings.seal_idle_s, 301u);
  EXPECT_EQ(other->write_ttl, WriteTtl::one_hour);
  // Naming a fixed ttl, here "1h" after trimming and lowercasing, switches the automatic choice
  // off.
  EXPECT_FALSE(other->ttl_auto);
}

// Durations and counts stop at the largest 32-bit value, so that a time plus a duration
// cannot wrap; values below it pass as they are.
TEST(CacheLayer, HugeDurationsAndCountsAreBounded) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string name;
    std::uint64_t setting;
    std::uint64_t expected;
  };
  // The second row tells clamping from truncation. The low 32 bits of 2^63 are all zero, so a
  // plain cast would give 0, whereas casting the largest 64-bit value gives the 32-bit maximum by
  // chance and would hide the mistake. The last two rows show that the bound itself and values
  // below it are left alone.
  for (const Case& c : std::vector<Case>{{"largest_64_bit", ~std::uint64_t{0}, kMax32},
                                         {"two_to_the_63", std::uint64_t{1} << 63, kMax32},
                                         {"largest_32_bit", kMax32, kMax32},
                                         {"ordinary", 7777, 7777}}) {
    SCOPED_TRACE(c.name);
    CacheCfg settings;
    settings.seal_idle_s = settings.conversation_ttl_s = c.setting;
    settings.anthropic.ttl_upgrade_gap_s = settings.max_conversations = c.setting;
    settings.seal_payback_turns = c.setting;
    // This has to be set explicitly. Left unset, the threshold would be derived from the mode and
    // min_saved_chars, and the tested number would never reach it.
    settings.seal_min_saved_chars = c.setting;
    settings.min_prefix_msgs = c.setting;
    const CacheLayerHandle layer = compile(settings);
    const CacheCfg& bounded = layer->settings;
    // The seal threshold is read from the layer, where the compiled result is kept; the other five
    // are read from the bounded copy of the settings.
    for (std::uint64_t value : {bounded.seal_idle_s, bounded.conversation_ttl_s,
                                bounded.anthropic.ttl_upgrade_gap_s, bounded.max_conversations,
                                bounded.seal_payback_turns, layer->seal_min_saved_chars}) {
      EXPECT_EQ(value, c.expected);
    }
    // This count has its own, much lower ceiling, so even the ordinary 7777 ends at 64 and it
    // cannot share the loop above.
    EXPECT_EQ(bounded.min_prefix_msgs, 64u);
  }
}

// A bad pattern must not cost the user the rest of the filter. The lone "(" is an unclosed group
// and is dropped with a warning, the second pattern is added to the 11 built-ins to make 12, and
// compiling still succeeds.
TEST(CacheLayer, InvalidUserPatternIsReportedAndSkipped) {
  LogCapture log;
  CacheCfg settings;
  settings.volatile_.patterns = {"(", "^build \\d+$"};
  const CacheLayerHandle layer = compile(settings);
  EXPECT_EQ(layer->volatile_patterns.size(), 12u);
  EXPECT_TRUE(log.contains("WARNING | 无效的 volatile 正则已忽略: "));
  // User patterns ignore case: "^build \d+$" removes "BUILD 42". The anchors hold for one line,
  // not for the whole text, since the match lies between two other lines.
  EXPECT_EQ(strip_volatile_lines(*layer, "a\nBUILD 42\nb", nullptr).removed, 1u);
  // The built-in patterns go on working beside the user's own, also after one of those was
  // rejected.
  EXPECT_EQ(strip_volatile_lines(*layer, "a\nCurrent date: 2024-05-01", nullptr).removed, 1u);
}

// The number after a row names the built-in pattern the row is meant for. Rows marked false sit
// just outside a pattern, for instance "today is sunny", which lacks the date that pattern 3
// needs. When a pattern is widened, these near misses are the ones to watch, because a wrong match
// deletes a line of the prompt.
TEST(VolatileLines, BuiltinPatternsOverLines) {
  const CacheLayerHandle layer = compile(CacheCfg{});
  struct Case {
    const char* line;
    bool volatile_line;
  };
  const std::vector<Case> cases = {
      {"Current date: 2024-05-01", true},                // 1
      {"today's timestamp is unknown", true},            // 1
      {"at time of writing", true},                      // 1
      {"Time: 10:30", true},                             // 2
      {"timestamp = 1700000000", true},                  // 2
      {"今天的 Time：10:00", false},                       // 2 needs it at the start
      {"Time：10:00", true},                              // 2, full-width colon
      {"Today is 2024-05-01", true},                     // 3
      {"today is sunny", false},                         // 3 needs a date
      {"2024-05-01T10:30:00Z", true},                    // 4
      {"  2024-05-01 10:30:59.123+08:00  ", true},        // 4
      {"2024-05-01 10:30 meeting", false},               // 4 is the whole line
      {"Session ID: 8f14e45f-ceea-467f", true},          // 5
      {"request_id=123456", true},                       // 5
      {"trace-id: 2024-05-01T10:30", true},              // 5
      {"thread: main", false},                           // 5 needs an id value
      {"  pid = 4242", true},                            // 6
      {"CWD: C:\\work", true},                           // 6
      {"working directory: /home/me/project", true},     // 6
      {"cwd: project", false},                           // 6 needs a path start
      {"UUID: 123e4567-e89b-12d3", true},                // 7
      {"GUID = DEADBEEF", true},                         // 7, case-insensitive
      {"<!-- date: whenever -->", true},                 // 8
      {"[Timestamp]: later", false},                     // 8 wants the separator right after
      {"[Timestamp: later]", true},                      // 8
      {"Now: 10:00", true},                              // 9
      {"time now = soon", true},                         // 9
      {"\"current_time\": \"2024-05-01\"", true},        // 10
      {"'date'='2024-05-01'", true},                     // 10
      {"(as of 2024-05-01)", true},                      // 11
      {"As of yesterday", false},                        // 11 needs a date
      {"At time我们开会", false},                       // 1: a CJK letter continues "time"
      {"At time 我们开会", true},                       // 1
      {"current timeé", false},                          // 1: so does an accented one
      {"current time。", true},                          // 1: a CJK full stop ends it
      {"current timestamps are logged", false},          // 1
      {"The build finished in 3s", false},
      {"See the docs at https://example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Each text is a single line, so the count can only be 0 or 1. It shows that some pattern
    // matched, not which one; the numbers in the table are notes for the reader.
    EXPECT_EQ(strip_volatile_lines(*layer, c.line, nullptr).removed, c.volatile_line ? 1u : 0u)
        << c.line;
  }
}

// A removed line takes its line break with it, so "a" and "b" become neighbours with no blank line
// between them. The collected copy is trimmed, while the kept lines are not altered.
TEST(VolatileLines, StripKeepsOtherLinesAndCollectsTrimmed) {
  const CacheLayerHandle layer = compile(CacheCfg{});
  std::vector<std::string> collected;
  StripOutcome out =
      strip_volatile_lines(*layer, "a\n  Current date: 2024-05-01  \nb", &collected);
  EXPECT_EQ(out.text, "a\nb");
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(collected, std::vector<std::string>{"Current date: 2024-05-01"});

  // The collector is optional: with nullptr the lines are still removed and counted, but not
  // handed back.
  out = strip_volatile_lines(*layer, "rules\nNow: 10:00\n", nullptr);
  EXPECT_EQ(out.text, "rules\n");  // the final line feed stays
  // With CRLF text the carriage return must not stop "pid: 7" from matching, and it has to leave
  // together with its line. Otherwise a stray "\r" would remain between "x" and "y".
  out = strip_volatile_lines(*layer, "x\r\npid: 7\r\ny", nullptr);
  EXPECT_EQ(out.text, "x\r\ny");
  // When nothing matches, the text comes back identical, including the empty line at its end. A
  // changed byte here would alter a prompt that had nothing to remove.
  out = strip_volatile_lines(*layer, "nothing here\n\n", nullptr);
  EXPECT_EQ(out.text, "nothing here\n\n");
  EXPECT_EQ(out.removed, 0u);
}

TEST(VolatileLines, StripFieldOnTextAndParts) {
  CacheCfg settings;
  settings.volatile_.mode = "tail";
  // In tail mode the removed lines are returned beside the new body, so the caller still has them;
  // in strip mode only their count comes back.
  const CacheLayerHandle tail = compile(settings);

  const Json text_body = Json::parse(R"({"system":"a\nCurrent date: 2024-05-01\nb","x":1})");
  StrippedField out = strip_volatile_field(*tail, text_body, "system");
  EXPECT_EQ(out.body, Json::parse(R"({"system":"a\nb","x":1})"));
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(out.lines, std::vector<std::string>{"Current date: 2024-05-01"});

  // In a list of parts only those of type "text" are filtered. The image part holds a line that
  // would match, yet keeps it. Other members of a filtered part, such as cache_control, must
  // survive, and the order of the parts stays the same.
  const Json parts_body = Json::parse(R"({"system":[
      {"type":"text","text":"Now: 10:00\nRules…","cache_control":{"type":"ephemeral"}},
      {"type":"image","text":"Now: 11:00"},
      {"type":"text","text":"keep"}]})");
  out = strip_volatile_field(*tail, parts_body, "system");
  EXPECT_EQ(out.body, Json::parse(R"({"system":[
      {"type":"text","text":"Rules…","cache_control":{"type":"ephemeral"}},
      {"type":"image","text":"Now: 11:00"},
      {"type":"text","text":"keep"}]})"));
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(out.lines, std::vector<std::string>{"Now: 10:00"});

  // The field is chosen by the name passed in, so "instructions" is handled in the same way as
  // "system".
  out = strip_volatile_field(*tail, Json::parse(R"({"instructions":"pid: 1\nx"})"), "instructions");
  EXPECT_EQ(out.body, Json::parse(R"({"instructions":"x"})"));

  // "strip" drops without collecting; a missing or odd field changes nothing.
  const CacheLayerHandle strip = compile(CacheCfg{});
  out = strip_volatile_field(*strip, text_body, "system");
  EXPECT_EQ(out.removed, 1u);
  EXPECT_TRUE(out.lines.empty());
  // A field that is neither text nor a list is left as it is. The next two cases go further out: a
  // body without the field, where the matching line under "other" is not touched, and a body that
  // is not an object at all.
  out = strip_volatile_field(*strip, Json::parse(R"({"system":5})"), "system");
  EXPECT_EQ(out.body, Json::parse(R"({"system":5})"));
  out = strip_volatile_field(*strip, Json::parse(R"({"other":"pid: 1"})"), "system");
  EXPECT_EQ(out.removed, 0u);
  out = strip_volatile_field(*strip, Json::parse("[1]"), "system");
  EXPECT_EQ(out.body, Json::parse("[1]"));
}

TEST(VolatileLines, DisabledModesLeaveTheBodyAlone) {
  // These are the three settings that volatile_mode_from maps to off. The line used would match a
  // built-in pattern, so an unchanged body proves that the mode stopped the filter and not a lack
  // of matches.
  for (const char* mode : {"none", "off", ""}) {
    CacheCfg settings;
    settings.volatile_.mode = mode;
    const CacheLayerHandle layer = compile(settings);
    const Json body = Json::parse(R"({"system":"Current date: 2024-05-01"})");
    StrippedField out = strip_volatile_field(*layer, body, "system");
    EXPECT_EQ(out.body, body) << mode;
    EXPECT_EQ(out.removed, 0u) << mode;
  }
  // Inactive layers still strip: the field filter does not look at the active flag.
  CacheCfg off;
  // A disabled layer still has a volatile mode and patterns. A caller that wants such a layer to
  // leave the body alone has to test the active flag itself.
  off.enabled = false;
  EXPECT_EQ(strip_volatile_field(*compile(off), Json::parse(R"({"system":"pid: 1"})"), "system").removed,
            1u);
}

}  // namespace
}  // namespace tolvane
