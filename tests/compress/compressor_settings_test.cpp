// Building the compressor: rule list, settings copy, level table, shared patterns.
#include <atomic>
#include <barrier>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "compress/compression_rule.hpp"
#include "compress/compressor_patterns.hpp"
#include "compress/lossy.hpp"
#include "compress/text_compress.hpp"
#include "compress_test_util.hpp"

namespace tolvane {
namespace {

using test::make_compressor;

// The names come back as copies in rule order, so one comparison checks both which rules exist and
// where they stand. The copies also let a caller pass a temporary compressor handle.
std::vector<std::string> rule_names(const Compressor& compressor) {
  std::vector<std::string> names;
  for (const auto& rule : compressor.rules()) names.push_back(rule.name);
  return names;
}

// Order is part of the expectation, because where two rules fit a text the earlier one handles it.
// A change to the built-in rules must be matched here and in the total of 7 rules expected further
// down.
const std::vector<std::string> kSeedNames = {"pip_dependency_noise", "git_transfer_progress",
                                             "cargo_build_noise",    "docker_build_step",
                                             "apt_dpkg_noise",       "npm_notice_noise"};

TEST(BuildCompressor, SeedRulesInOrderAndOnlyWhenUseSeed) {
  EXPECT_EQ(rule_names(*make_compressor()), kSeedNames);
  // Only the seed switch changes, so the empty list also shows that the default configuration
  // brings no custom rules of its own.
  auto bare = make_compressor([](Config& c) { c.rules.use_seed = false; });
  EXPECT_TRUE(bare->rules().empty());
  // Without rules the generic pass still runs.
  auto text = test::make_lines(100, [](std::size_t) { return std::string("same line here"); });
  auto decision = decide_lossy_compression(*bare, text, true);
  EXPECT_EQ(decision.rule, "generic");
}

// A custom rule needs a non-empty name and a trigger that is non-empty and compiles, otherwise the
// whole rule is dropped. A strip pattern that does not compile costs only the strip: the rule
// stays, with no value in that field.
TEST(BuildCompressor, CustomRulesAreFilteredAsConfigured) {
  struct Case {
    const char* label;
    CustomRule rule;
    bool kept;
    bool has_strip;
  };
  // Only the three text fields are set; the counts keep their CustomRule defaults, so a case can
  // differ from the others only by name, trigger or strip.
  auto rule = [](std::string name, std::string trigger, std::string strip) {
    CustomRule r;
    r.name = std::move(name);
    r.trigger = std::move(trigger);
    r.strip = std::move(strip);
    return r;
  };
  // An empty trigger drops the rule while an empty strip is kept as a real pattern, so the two
  // fields must not share one emptiness check. The back-reference and look-ahead cases hold
  // patterns that other regex engines accept, and they are dropped just like the unbalanced
  // parenthesis. For a dropped rule has_strip is not read.
  const std::vector<Case> cases = {
      {"plain", rule("mine", "^warn", "^warn"), true, true},
      {"empty name", rule("", "^warn", "^warn"), false, false},
      {"blank name counts as a name", rule("  ", "^warn", ""), true, true},
      {"empty trigger", rule("mine", "", "x"), false, false},
      {"trigger does not compile", rule("mine", "(", "x"), false, false},
      {"back-reference refused by the engine", rule("mine", "(a)\\1", "x"), false, false},
      {"look-ahead refused by the engine", rule("mine", "a(?=b)", "x"), false, false},
      {"strip does not compile", rule("mine", "warn", "("), true, false},
      {"empty strip matches every line", rule("mine", "warn", ""), true, true},
  };
  for (const auto& c : cases) {
    // With the seed rules off, the one custom rule is the whole list, so its size is 1 when the
    // rule is kept and 0 when it is dropped.
    auto compressor = make_compressor([&](Config& config) {
      config.rules.use_seed = false;
      config.rules.custom = {c.rule};
    });
    // This has to be an ASSERT, because the lines below index element 0, which does not exist when
    // a rule expected to be kept was dropped.
    ASSERT_EQ(compressor->rules().size(), c.kept ? 1u : 0u) << c.label;
    if (c.kept) {
      EXPECT_EQ(compressor->rules()[0].name, c.rule.name) << c.label;
      EXPECT_EQ(compressor->rules()[0].strip.has_value(), c.has_strip) << c.label;
    }
  }
}

// Names need not be unique: a custom rule called like a built-in one is appended and does not
// replace it. The first half checks its position and counts, the second half which of the two acts
// on a text that fits both.
TEST(BuildCompressor, CustomRuleCarriesCountsAndStandsAfterTheSeedOfTheSameName) {
  CustomRule custom;
  custom.name = "npm_notice_noise";
  custom.trigger = "(?m)^npm notice";
  custom.keep_first_n = 1;
  custom.keep_last_n = 4;
  custom.max_body_lines = 7;
  custom.min_lines = 3;
  auto compressor = make_compressor([&](Config& c) { c.rules.custom = {custom}; });
  // Six seed rules plus the custom one make 7; a replacement by name would leave 6.
  ASSERT_EQ(compressor->rules().size(), 7u);
  const auto& last = compressor->rules().back();
  EXPECT_EQ(last.name, "npm_notice_noise");
  EXPECT_EQ(last.keep_first_n, 1u);
  EXPECT_EQ(last.keep_last_n, 4u);
  EXPECT_EQ(last.max_body_lines, 7u);
  EXPECT_EQ(last.min_lines, 3u);
  // A text fitting both is handled by the built-in rule (keeps 2 head lines, cap 5).
  auto text = test::make_lines(
      100, [](std::size_t i) { return "npm notice package entry number " + std::to_string(i); });
  // The custom rule asks for 1 head line and 4 tail lines. The expected text instead goes from
  // entries 0 and 1 straight to entry 98 of 0 to 99, which is two head lines and a tail starting
  // two lines from the end, so the counts of the earlier rule were used. The rule name alone could
  // not tell the two apart.
  auto decision = decide_lossy_compression(*compressor, text, true);
  EXPECT_EQ(decision.rule, "npm_notice_noise");
  EXPECT_TRUE(decision.text.starts_with("npm notice package entry number 0\nnpm notice package "
                                        "entry number 1\nnpm notice package entry number 98"))
      << decision.text;
}

// Two paths are checked: a built compressor read back through read_compressor_settings, and the
// conversion function called directly on a section. The first part is about the lower bound on the
// block length, the second about each field reaching its own counterpart.
TEST(BuildCompressor, SettingsAreCopiedFromTheSection) {
  struct Case {
    std::size_t block_min_lines;
    std::uint64_t expected;
  };
  // The minimum block length never goes below 2 lines: 0 and 1 are raised to 2, while 2, 5 and 9
  // pass unchanged.
  for (const Case& c : std::vector<Case>{{0, 2}, {1, 2}, {2, 2}, {5, 5}, {9, 9}}) {
    auto compressor = make_compressor([&](Config& config) {
      config.compression.dedup.block_min_lines = c.block_min_lines;
    });
    EXPECT_EQ(read_compressor_settings(*compressor).dedup_block_min_lines, c.expected)
        << c.block_min_lines;
  }
  CompressionCfg section;
  section.scope = "all_long_text";
  // The numbers from 11 to 19 are all different, so a field filled from the wrong source shows up
  // as a wrong number. A new numeric field should get a value not used here yet.
  section.threshold_lines = 11;
  section.threshold_chars = 12;
  section.min_saved_chars = 13;
  section.list_head = 14;
  section.list_tail = 15;
  section.list_budget_chars = 16;
  section.lossless_min_saved_chars = 17;
  section.last_n_messages = 18;
  section.dedup.min_chars = 19;
  section.enabled = false;
  section.lossless = false;
  section.code_guard = false;
  section.dedup.enabled = false;
  auto s = compressor_settings_from_config(section);
  EXPECT_EQ(s.scope, CompressionScope::all_long_text);
  EXPECT_EQ(s.threshold_lines, 11u);
  EXPECT_EQ(s.threshold_chars, 12u);
  EXPECT_EQ(s.min_saved_chars, 13u);
  EXPECT_EQ(s.list_head, 14u);
  EXPECT_EQ(s.list_tail, 15u);
  EXPECT_EQ(s.list_budget_chars, 16u);
  EXPECT_EQ(s.lossless_min_saved_chars, 17u);
  EXPECT_EQ(s.last_n_messages, 18u);
  EXPECT_EQ(s.dedup_min_chars, 19u);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.lossless);
  EXPECT_FALSE(s.code_guard);
  EXPECT_FALSE(s.dedup_enabled);
}

// The table is compared in full, texts included, so a change to a wording, the order or an
// accuracy flag has to be repeated here.
TEST(CompressionLevels, FiveRowsInTableOrder) {
  EXPECT_EQ(list_compression_level_ids(),
            (std::vector<std::string>{"off", "lossless", "standard", "aggressive", "llm"}));
  struct Row {
    const char* id;
    const char* label;
    bool affects_accuracy;
    const char* risk;
  };
  // The longer risk texts are split over several adjacent literals, which the language joins with
  // nothing between them. A line break inserted inside a sentence therefore adds no blank to the
  // expected text.
  const std::vector<Row> rows = {
      {"off", "关闭", false, "不做任何压缩，token 消耗最高；准确率完全不受影响。"},
      {"lossless", "无损", false,
       "只删除重复片段与格式噪音（ANSI、回车覆盖、空白），不改变语义，不影响回答准确率。"},
      {"standard", "标准", true,
       "对超长工具输出做保守折叠（合并重复/进度行、长列表只保留头尾）。通常不影响语义，但超长日志"
       "的中间细节会被省略，可能影响准确率。"},
      {"aggressive", "激进", true,
       "触发阈值更低、保留窗口更小，会省略更多上下文细节，存在影响回答准确率的风险，请谨慎使用。"},
      {"llm", "LLM 抽取", true,
       "本地小模型逐块判断相关性后删除无关块（抽取式，不改写保留内容）。比规则档更精准，但需要本"
       "地推理，首个请求会慢数秒；漏判可能丢失细节。"},
  };
  const auto& levels = compression_levels();
  // The row count is asserted first, since the loop indexes both lists with the same i and a
  // shorter table would be read past its end.
  ASSERT_EQ(levels.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(levels[i].id, rows[i].id);
    EXPECT_EQ(levels[i].label, rows[i].label);
    EXPECT_EQ(levels[i].affects_accuracy, rows[i].affects_accuracy);
    EXPECT_EQ(levels[i].risk, rows[i].risk);
  }
}

// The shared patterns are compiled once even when eight threads need them at the same moment.
// The first use must happen inside the test, so it runs in a fresh child process.
TEST(CompressorPatterns, EightThreadsAtFirstUseCompileOnce) {
  // In this style GoogleTest starts the test program again for the child and runs only this test
  // there. The fast style would fork the current process instead, which could inherit patterns
  // already compiled by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 3 when the patterns were compiled before the test
  // began, 1 when the count or a thread's answer is wrong, 0 when all is well. std::_Exit ends it
  // at once, without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (compressor_patterns_compile_count() != 0) std::_Exit(3);
        auto compressor = make_compressor();
        std::barrier start(8);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < 8; ++t) {
          // Each thread waits at the barrier until all eight have arrived, so the pattern calls
          // begin as close together as possible. A thread adds to ok only if both answers are
          // right, which is why the child wants exactly 8: a thread that saw half-built patterns
          // would be missing.
          threads.emplace_back([&] {
            start.arrive_and_wait();
            if (has_error_marker("build failed") && !looks_like_code("x")) ++ok;
          });
        }
        for (auto& thread : threads) thread.join();
        std::_Exit(compressor_patterns_compile_count() == 1 && ok == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Settings replaced while compressions run: every compression sees one whole settings copy.
TEST(CompressorSettingsSwap, ConcurrentReplacementNeverTearsAView) {
  auto compressor = make_compressor();
  // Two settings with four distinguishable outcomes on one text: lossless on or off times
  // folding on or off. Only the two whole settings may ever be seen, never a mix.
  CompressorSettings fold = read_compressor_settings(*compressor);
  // Limits of 1 line and 1 character, with no minimum saving, let even this five-line text be
  // folded. Lossless is off so that the trailing blanks survive in this outcome.
  fold.threshold_lines = 1;
  fold.threshold_chars = 1;
  fold.min_saved_chars = 0;
  fold.lossless = false;
  CompressorSettings clean = fold;
  // A million lines and characters are far above the sample, so folding stays out. Lossless is on
  // with a minimum saving of 0, because trimming two blanks saves only two characters.
  clean.threshold_lines = 1000000;
  clean.threshold_chars = 1000000;
  clean.lossless = true;
  clean.lossless_min_saved_chars = 0;
  // The two trailing blanks show whether the lossless pass ran and the four equal lines show
  // whether folding ran. A mix with both off would keep the blanks and all five lines; a mix with
  // both on would lose the blanks and fold as well. Neither equals one of the two whole outcomes.
  const std::string text = "ok  \nok\nok\nok\nend";
  compressor->replace_settings(fold);
  // Both reference results are taken before any other thread exists, so they are known to come
  // from one whole settings copy each. The readers compare only against these two.
  const std::string folded = compress_text(*compressor, text, true, true).text;
  compressor->replace_settings(clean);
  const std::string normalized = compress_text(*compressor, text, true, true).text;
  ASSERT_EQ(normalized, "ok\nok\nok\nok\nend");
  ASSERT_TRUE(folded.starts_with("ok      (... 重复 4 次)\nend")) << folded;

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds install clean and odd rounds fold, so nearly each replacement switches between
    // the two outcomes. The loop has no count of its own and ends only when stop is set.
    for (int i = 0; !stop; ++i) compressor->replace_settings(i % 2 ? fold : clean);
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  // Four readers with 3000 compressions each give 12000 chances to catch a mixed view. They only
  // count mismatches, and the single check follows after all threads have joined.
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        auto r = compress_text(*compressor, text, true, true);
        if (r.text != folded && r.text != normalized) ++bad;
      }
    });
  }
  // The readers are joined before stop is set, so replacements go on for as long as any
  // compression runs. With stop set first, the later compressions would run against settings that
  // no longer change.
  for (auto& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

// Only the two known names select a narrower scope; any other text, including an empty one, falls
// through to any_text instead of being refused.
TEST(CompressorSettings, ScopeOfEachSetting) {
  const std::pair<const char*, CompressionScope> cases[] = {
      {"tool_output_only", CompressionScope::tool_output_only},
      {"all_long_text", CompressionScope::all_long_text},
      {"everything", CompressionScope::any_text},
      {"", CompressionScope::any_text},
  };
  for (const auto& [setting, scope] : cases) {
    EXPECT_EQ(compression_scope_from(setting), scope) << setting;
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The larger value is the worst input a 64-bit setting can hold, the smaller is the bound expected
// after conversion.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Counts and sizes from a configuration stop at the largest 32-bit value where the compressor
// is built, so the arithmetic on them cannot wrap; smaller values pass unchanged.
struct BoundCase {
  // The name becomes the last part of the generated test name, so GoogleTest needs it unique and
  // made of letters, digits and underscores.
  std::string name;
  std::uint64_t setting;
  std::uint64_t expected;
};

class CompressorSettingBounds : public ::testing::TestWithParam<BoundCase> {};

// One input value is put into each count and size at once, first in a compression section and then
// in a custom rule, and each must come out as the same expected value. A newly added count belongs
// in both the assignments and the loops.
TEST_P(CompressorSettingBounds, EveryCountAndSizeIsBounded) {
  const BoundCase& c = GetParam();
  CompressionCfg section;
  section.threshold_lines = section.threshold_chars = section.min_saved_chars = c.setting;
  section.list_head = section.list_tail = section.list_budget_chars = c.setting;
  section.lossless_min_saved_chars = section.last_n_messages = c.setting;
  section.dedup.min_chars = section.dedup.block_min_lines = c.setting;
  const CompressorSettings s = compressor_settings_from_config(section);
  for (std::uint64_t value : {s.threshold_lines, s.threshold_chars, s.min_saved_chars,
                              s.list_head, s.list_tail, s.list_budget_chars,
                              s.lossless_min_saved_chars, s.last_n_messages, s.dedup_min_chars,
                              s.dedup_block_min_lines}) {
    EXPECT_EQ(value, c.expected);
  }

  CustomRule custom;
  custom.name = "huge";
  custom.trigger = "(?m)^huge";
  custom.keep_first_n = custom.keep_last_n = custom.max_body_lines = custom.min_lines = c.setting;
  // The seed rules stay on here, so the custom rule is the last element. The handle is kept in a
  // variable because the reference taken next points into the compressor.
  auto compressor = make_compressor([&](Config& config) { config.rules.custom = {custom}; });
  const CompressionRule& rule = compressor->rules().back();
  EXPECT_EQ(rule.name, "huge");
  for (std::uint64_t value : {rule.keep_first_n, rule.keep_last_n, rule.max_body_lines,
                              rule.min_lines}) {
    EXPECT_EQ(value, c.expected);
  }
}

// The bound itself is the edge: 4294967295 passes unchanged and 4294967296 comes back as
// 4294967295. The ordinary value 77 also lies above the floor of 2 for block lines, so one
// expected value holds for all fields.
INSTANTIATE_TEST_SUITE_P(
    Range, CompressorSettingBounds,
    ::testing::Values(BoundCase{"largest_64_bit", kMax64, kMax32},
                      BoundCase{"two_to_the_63", std::uint64_t{1} << 63, kMax32},
                      BoundCase{"two_to_the_32", std::uint64_t{1} << 32, kMax32},
                      BoundCase{"largest_32_bit_stays", kMax32, kMax32},
                      BoundCase{"ordinary_value_stays", 77, 77}),
    [](const auto& info) { return info.param.name; });

// Settings that reach the compressor without passing through a configuration (a settings
// change in place) are huge here on purpose: the folds and the block de-duplication must
// leave the text alone instead of wrapping a sum and throwing.
struct HugeSettingCase {
  std::string name;
  // The edit gets a copy of the default settings whose list budget is already lowered to 10, and
  // it can override anything in it.
  std::function<void(CompressorSettings&)> edit;
};

class HugeCompressorSettings : public ::testing::TestWithParam<HugeSettingCase> {};

TEST_P(HugeCompressorSettings, CompressionNeitherThrowsNorFolds) {
  auto compressor = make_compressor();
  CompressorSettings settings = read_compressor_settings(*compressor);
  settings.list_budget_chars = 10;  // the list fold is wanted but for the window settings
  // The edited copy is installed with replace_settings, which skips the conversion that would cap
  // the values at 32 bits. The compressor therefore works with the full 64-bit numbers.
  GetParam().edit(settings);
  compressor->replace_settings(settings);

  // Three messages sharing a long block: block de-duplication would act on the second one.
  const std::string shared = test::make_lines(
      40, [](std::size_t i) { return "shared row " + std::to_string(i) + " of the listing"; });
  // The shared rows come first in one message and last in the other, each with an extra line. The
  // two texts are never equal as a whole, so only the block comparison could find the repetition.
  const std::string first = shared + "\nfirst tail";
  const std::string second = "second head\n" + shared;
  // Both calls get the same tables, so what the first message leaves there is what the second is
  // compared with. Separate tables would make the dedup_block check below pass without testing
  // anything.
  DedupTables tables;
  CompressResult a, b;
  ASSERT_NO_THROW(a = compress_message_text(*compressor, first, true, 0, tables.texts,
                                            tables.blocks, true));
  ASSERT_NO_THROW(b = compress_message_text(*compressor, second, true, 1, tables.texts,
                                            tables.blocks, true));
  EXPECT_NE(b.rule, "dedup_block");

  auto list = test::make_lines(300, [](std::size_t i) { return "entry " + std::to_string(i); });
  CompressDecision decision;
  ASSERT_NO_THROW(decision = decide_lossy_compression(*compressor, settings, list, true));
  EXPECT_NE(decision.text.find("entry 150"), std::string::npos) << decision.rule;
}

INSTANTIATE_TEST_SUITE_P(
    Overflow, HugeCompressorSettings,
    ::testing::Values(
        HugeSettingCase{"block_lines_two_to_the_63",
                        [](CompressorSettings& s) {
                          // Doubling 2^63 gives 2^64, which wraps to 0 in 64 bits. Head and tail
                          // are 2^63 - 1 each, so their sum is 2^64 - 2 and adding just 2 more
                          // wraps it to 0.
                          s.dedup_block_min_lines = std::uint64_t{1} << 63;
                          s.list_head = s.list_tail = kMax64 / 2;
                        }},
        HugeSettingCase{"block_lines_largest",
                        [](CompressorSettings& s) {
                          s.dedup_block_min_lines = kMax64;
                          // The largest value plus a tail of 1 wraps to 0, so a plain sum would
                          // claim that the window holds no lines at all.
                          s.list_head = kMax64;
                          s.list_tail = 1;
                        }},
        HugeSettingCase{"list_window_near_two_to_the_63",
                        [](CompressorSettings& s) {
                          s.dedup_block_min_lines = kMax64 / 2 + 1;
                          // Here head plus tail is 2^64 - 20, which still fits. Only a further
                          // addition of 20 or more wraps, so a check of the first sum alone would
                          // not be enough.
                          s.list_head = (std::uint64_t{1} << 63) - 10;
                          s.list_tail = (std::uint64_t{1} << 63) - 10;
                        }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
