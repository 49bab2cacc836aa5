// Reading the typed configuration: defaults, the reading rules and their exact error texts,
// level and intensity presets, load-time clamps and the fallback and proxy normalisers.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "config/config.hpp"

#include "support/parsed_json.hpp"

namespace tolvane {
namespace {

using testing_support::parsed_json;

// Parses and reads a document that is expected to be valid. A failure is recorded with the input
// and the error text, and a Config{} is returned so that the caller can go on without touching a
// failed result.
Config read_ok(const std::string& text) {
  auto config = deserialize_config(parsed_json(text));
  EXPECT_TRUE(config.ok()) << text << " -> " << (config.ok() ? "" : config.error_message());
  return config.ok() ? *config : Config{};
}

// Root keys that the configuration does not know are ignored rather than refused, so other
// settings can share the document.
TEST(ConfigDefaults, EmptyDocumentAndForeignRootKeysReadAsDefaults) {
  EXPECT_EQ(read_ok("{}"), default_config());
  EXPECT_EQ(read_ok(R"({"user_id": "abc", "update": {"manifest_url": "http://127.0.0.1/m"}})"),
            default_config());
  EXPECT_TRUE(default_config().store_path.empty());
}

// A key absent from the document takes its default, so changing a value here changes what existing
// short documents mean.
TEST(ConfigDefaults, RecordDefaultsHoldTheDocumentedValues) {
  const Config c = default_config();
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.port, 8787);
  EXPECT_EQ(c.upstream.base_url, "https://api.openai.com");
  EXPECT_EQ(c.upstream.timeout, 300u);
  EXPECT_EQ(c.stream.mode, "both");
  EXPECT_EQ(c.proxy.no_proxy, "127.0.0.1,localhost,::1");
  EXPECT_FALSE(c.proxy.enabled);
  EXPECT_EQ(c.fallback.retries, 1u);
  EXPECT_EQ(c.fallback.retry_delay_ms, 400u);
  // The list is in ascending order without repeats, the same form that normalize_fallback_settings
  // produces. It is also what that function puts in place of a list with no usable status.
  EXPECT_EQ(c.fallback.fallback_on_status,
            (std::vector<std::uint16_t>{408, 409, 425, 429, 500, 502, 503, 504, 520, 521, 522,
                                        523, 524, 529}));
  EXPECT_EQ(default_fallback_statuses(), c.fallback.fallback_on_status);
  // The default level label is empty even though the default values are those of "standard";
  // compression_level_of works the name out from the fields.
  EXPECT_TRUE(c.compression.level.empty());
  EXPECT_EQ(c.compression.llm, default_llm_settings());
  EXPECT_EQ(c.cache.volatile_.roles, (std::vector<std::string>{"system", "developer"}));
  // Unset is a state of its own here, different from a limit of 0.
  EXPECT_FALSE(c.cache.seal_min_saved_chars.has_value());
  EXPECT_EQ(c.cache.anthropic.ttl_beta, "extended-cache-ttl-2025-04-11");
  EXPECT_FALSE(c.models.default_.has_value());
  const ProviderCfg p = default_provider_entry();
  EXPECT_EQ(p.protocol, "openai");
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.hidden);
}

// A section given as {} keeps its defaults; one key changes only that field.
struct SectionCase {
  std::string text;
  // Edits a default configuration into the expected one, so a case states only its difference. An
  // empty function means that the text must change nothing.
  std::function<void(Config&)> expected_change;
};

TEST(ConfigReading, SectionsChangeOnlyTheFieldsTheyName) {
  // Keys match by exact case, so "Port" is ignored, and of two equal keys the last wins. Text is
  // stored as given: "ON" is neither folded nor checked. An optional field treats null as absent
  // but keeps "" and 0 as set values. The resolved_api_base and resolved_api_key keys are not read
  // from a document.
  const std::vector<SectionCase> cases = {
      {R"({"server": {}, "cache": {}, "compression": {"dedup": {}, "llm": {}}})",
       [](Config&) {}},
      {R"({"server": {"port": 9000}})", [](Config& c) { c.server.port = 9000; }},
      {R"({"server": {"Port": 9000, "HOST": "x"}})", [](Config&) {}},
      {R"({"server": {"port": 1, "port": 2}})", [](Config& c) { c.server.port = 2; }},
      {R"({"stream": {"mode": "ON"}})", [](Config& c) { c.stream.mode = "ON"; }},
      {R"({"compression": {"level": "llm"}})", [](Config& c) { c.compression.level = "llm"; }},
      {R"({"compression": {"llm": {"rate": 1}}})", [](Config& c) { c.compression.llm.rate = 1.0; }},
      {R"({"compression": {"llm": {"resolved_api_base": "http://127.0.0.1:1",
                                   "resolved_api_key": "sk-x"}}})",
       [](Config&) {}},
      {R"({"cache": {"anthropic": {"ttl": "1h"}}})",
       [](Config& c) { c.cache.anthropic.ttl = "1h"; }},
      {R"({"cache": {"seal_min_saved_chars": null}})", [](Config&) {}},
      {R"({"cache": {"seal_min_saved_chars": 0}})",
       [](Config& c) { c.cache.seal_min_saved_chars = 0; }},
      {R"({"cache": {"volatile": {"patterns": ["a+"]}}})",
       [](Config& c) { c.cache.volatile_.patterns = {"a+"}; }},
      {R"({"models": {"default": null}})", [](Config&) {}},
      {R"({"models": {"default": ""}})", [](Config& c) { c.models.default_ = ""; }},
      {R"({"models": {"routes": [{}]}})", [](Config& c) { c.models.routes = {RouteCfg{}}; }},
      {R"({"models": {"routes": [{"name": "m", "upstream_model": null, "provider": "p"}]}})",
       [](Config& c) {
         // The null upstream_model is not mentioned because it leaves the field as a new RouteCfg
         // has it.
         RouteCfg r;
         r.name = "m";
         r.provider = "p";
         c.models.routes = {r};
       }},
      {R"({"models": {"overrides": {"m": {"compression_level": null, "cache_mode": null,
                                          "seal_policy": null, "anthropic_ttl": null}}}})",
       [](Config& c) { c.models.overrides["m"] = ModelOverride{}; }},
      {R"({"models": {"overrides": {"m": {"cache_mode": "off"}}}})",
       [](Config& c) { c.models.overrides["m"].cache_mode = "off"; }},
      {R"({"providers": {"list": [{}]}})",
       [](Config& c) { c.providers.list = {default_provider_entry()}; }},
      {R"({"providers": {"list": [{"name": "p", "base_url_cipher": "zzz"}]}})",
       [](Config& c) {
         // The base_url_cipher key has no effect on the record that is read, so only the name
         // differs from a new ProviderCfg.
         ProviderCfg p;
         p.name = "p";
         c.providers.list = {p};
       }},
      {R"({"providers": {"active_by_protocol": {"chat": "p", "anthropic": "q"}}})",
       [](Config& c) { c.providers.active_by_protocol = {{"anthropic", "q"}, {"chat", "p"}}; }},
      {R"({"fallback": {"fallback_on_status": []}})",
       [](Config& c) { c.fallback.fallback_on_status.clear(); }},
      {R"({"fallback": {"retries": 4294967295, "retry_delay_ms": 18446744073709551615}})",
       [](Config& c) {
         // These are the largest values of 32 and 64 unsigned bits, and both must arrive without
         // rounding. One more than the first, 4294967296, is refused in the error cases below.
         c.fallback.retries = 4294967295u;
         c.fallback.retry_delay_ms = 18446744073709551615u;
       }},
      {R"({"server": {"port": 65535}, "compression": {"llm": {"port": 0}}})",
       [](Config& c) {
         // Both ends of the 16-bit range are accepted for a port; the reader does not treat 0 as
         // special.
         c.server.port = 65535;
         c.compression.llm.port = 0;
       }},
      {R"({"rules": {"custom": [{"name": "n", "confidence": 1}]}})",
       [](Config& c) {
         CustomRule r;
         r.name = "n";
         // An integer in the text is accepted where a floating point number is expected. The
         // reverse is refused: 3.0 is an error for an integer field.
         r.confidence = 1.0;
         c.rules.custom = {r};
       }},
  };
  for (const auto& test : cases) {
    // Each case starts from new defaults, and comparing the whole Config also catches a change in
    // a field that the text does not name.
    Config expected = default_config();
    test.expected_change(expected);
    EXPECT_EQ(read_ok(test.text), expected) << test.text;
  }
}

// No key of a custom rule is required by the reader, not even its name: the texts become empty and
// the numbers take the values below.
TEST(ConfigReading, EmptyCustomRuleTakesRuleDefaults) {
  const Config c = read_ok(R"({"rules": {"custom": [{}]}})");
  ASSERT_EQ(c.rules.custom.size(), 1u);
  const CustomRule& r = c.rules.custom[0];
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.trigger, "");
  EXPECT_EQ(r.strip, "");
  EXPECT_EQ(r.keep_first_n, 2u);
  EXPECT_EQ(r.keep_last_n, 2u);
  EXPECT_EQ(r.max_body_lines, 8u);
  EXPECT_EQ(r.min_lines, 10u);
  EXPECT_EQ(r.confidence, 0.85);
}

// The whole message is compared, so wording, quotes and backticks are part of what callers may
// rely on.
struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ConfigReading, FailuresCarryTheExactErrorText) {
  // The wrong kind of value is an "invalid type"; an integer that does not fit is an "invalid
  // value". So 70000 for a u16 is a bad value, but 3.0 is a bad type although it is whole. Strings
  // are quoted with escapes, while Chinese text stays readable. Arrays and objects appear only as
  // "sequence" and "map". Null is an error unless the field is optional, and a wrong value in an
  // optional field is described by its inner type, such as usize.
  const std::vector<ErrorCase> cases = {
      {R"({"server": {"host": null}})", "invalid type: null, expected a string"},
      {R"({"server": 5})", "invalid type: integer `5`, expected struct ServerCfg"},
      {R"({"server": {"port": 70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"server": {"port": -1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"server": {"port": 3.0}})", "invalid type: floating point `3.0`, expected u16"},
      {R"({"server": {"port": "a\"b\n"}})", R"(invalid type: string "a\"b\n", expected u16)"},
      {R"({"fallback": {"retries": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"upstream": {"timeout": 1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"upstream": {"timeout": 300.0}})",
       "invalid type: floating point `300.0`, expected u64"},
      {R"({"fallback": {"fallback_on_status": [404, 70000]}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"fallback": {"chain": "a"}})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"compression": {"threshold_lines": 80.5}})",
       "invalid type: floating point `80.5`, expected usize"},
      {R"({"compression": {"threshold_lines": -1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"compression": {"llm": {"port": 70000}}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"compression": {"llm": {"rate": "x"}}})", R"(invalid type: string "x", expected f64)"},
      {R"({"compression": {"dedup": true}})",
       "invalid type: boolean `true`, expected struct DedupCfg"},
      {R"({"compression": {"llm": 1}})", "invalid type: integer `1`, expected struct LlmCfg"},
      {R"({"cache": {"seal_min_saved_chars": -5}})",
       "invalid value: integer `-5`, expected usize"},
      {R"({"cache": {"seal_min_saved_chars": 2.5}})",
       "invalid type: floating point `2.5`, expected usize"},
      {R"({"cache": {"seal_min_saved_chars": "x"}})",
       R"(invalid type: string "x", expected usize)"},
      {R"({"cache": {"enabled": "yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"cache": {"volatile": {"roles": [1]}}})", "invalid type: integer `1`, expected a string"},
      {R"({"cache": {"responses": false}})",
       "invalid type: boolean `false`, expected struct ResponsesCfg"},
      {R"({"cache": {"anthropic": []}})", "invalid type: sequence, expected struct AnthropicCfg"},
      {R"({"models": {"overrides": []}})", "invalid type: sequence, expected a map"},
      {R"({"models": {"overrides": {"m": {"cache_mode": 1}}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"models": {"routes": [{"name": "a", "base_url": 7}]}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"models": {"routes": [5]}})", "invalid type: integer `5`, expected struct RouteCfg"},
      {R"({"rules": {"custom": {}}})", "invalid type: map, expected a sequence"},
      {R"({"rules": {"custom": [null]}})", "invalid type: null, expected struct CustomRule"},
      {R"({"providers": {"active_by_protocol": {"chat": 5}}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"providers": {"list": [{"models": "m1"}]}})",
       R"(invalid type: string "m1", expected a sequence)"},
      {R"({"providers": {"list": [{"name": "中文"}, {"enabled": "中文"}]}})",
       R"(invalid type: string "中文", expected a boolean)"},
      {R"({"proxy": [true]})", "invalid type: sequence, expected struct ProxyCfg"},
      {R"({"stream": null})", "invalid type: null, expected struct StreamCfg"},
      {"null", "invalid type: null, expected struct Config"},
      {"[]", "invalid type: sequence, expected struct Config"},
      {R"("x")", R"(invalid type: string "x", expected struct Config)"},
      // Two failures: the one whose key comes first in byte order is reported.
      {R"({"server": {"port": -1}, "cache": {"mode": 5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"fallback": {"retries": -1, "enabled": 1}})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& test : cases) {
    auto config = deserialize_config(parsed_json(test.text));
    // The error text is read only once it is certain that the reading failed, so a case that is
    // wrongly accepted ends the test here.
    ASSERT_FALSE(config.ok()) << test.text;
    EXPECT_EQ(config.error_message(), test.error) << test.text;
  }
}

// Each section can also be read by itself. The message then names the record of the reader that
// was called, not the whole Config, which lets a caller handling one section show it directly.
TEST(ConfigReading, SectionReadersNameTheirOwnRecord) {
  EXPECT_EQ(deserialize_fallback_settings(Json(true)).error_message(),
            "invalid type: boolean `true`, expected struct FallbackCfg");
  EXPECT_EQ(deserialize_compression_settings(Json("x")).error_message(),
            R"(invalid type: string "x", expected struct CompressionCfg)");
  EXPECT_EQ(deserialize_cache_settings(Json(1.5)).error_message(),
            "invalid type: floating point `1.5`, expected struct CacheCfg");
  EXPECT_EQ(deserialize_volatile_settings(Json(nullptr)).error_message(),
            "invalid type: null, expected struct VolatileCfg");
  EXPECT_EQ(deserialize_providers_settings(Json(-3)).error_message(),
            "invalid type: integer `-3`, expected struct ProvidersCfg");
  EXPECT_EQ(deserialize_models_settings(Json::array()).error_message(),
            "invalid type: sequence, expected struct ModelsCfg");
  EXPECT_EQ(deserialize_rules_settings(Json::object()).value(), RulesCfg{});
  // Values built in code hold small non-negative numbers as signed integers.
  auto server = deserialize_server_settings(Json{{"port", 8080}});
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->port, 8080);
}

// ---- Compression levels ----

CompressionCfg with_level(std::string_view id, const std::function<void(CompressionCfg&)>& edit) {
  CompressionCfg c = default_compression_settings();
  c.level = std::string(id);
  edit(c);
  return c;
}

TEST(CompressionLevels, PresetsHoldTheLevelTable) {
  // "off" differs from the defaults only in the enabled flag and the label, and "standard" only in
  // the label.
  const std::vector<std::pair<std::string, CompressionCfg>> cases = {
      {"off", with_level("off", [](CompressionCfg& c) { c.enabled = false; })},
      {"standard", with_level("standard", [](CompressionCfg&) {})},
      {"lossless", with_level("lossless",
                              [](CompressionCfg& c) {
                                // Only these three limits move; the list, dedup and llm settings
                                // keep their default values.
                                c.threshold_lines = 1000000;
                                c.threshold_chars = 100000000;
                                c.min_saved_chars = 999999999;
                              })},
      {"aggressive", with_level("aggressive",
                                [](CompressionCfg& c) {
                                  // The line threshold falls from the default 80 to 30, and this
                                  // is the one level here that also changes the dedup settings and
                                  // lossless_min_saved_chars.
                                  c.threshold_lines = 30;
                                  c.threshold_chars = 1200;
                                  c.min_saved_chars = 150;
                                  c.list_head = 20;
                                  c.list_tail = 20;
                                  c.list_budget_chars = 6000;
                                  c.lossless_min_saved_chars = 10;
                                  c.last_n_messages = 1;
                                  c.dedup.min_chars = 400;
                                  c.dedup.block_min_lines = 4;
                                })},
      {"llm", with_level("llm",
                         [](CompressionCfg& c) {
                           // The thresholds go up instead of down, from 80 to 300 lines, and the
                           // llm part is switched on. Its intensity parameters are not touched, so
                           // they stay at the defaults.
                           c.threshold_lines = 300;
                           c.threshold_chars = 20000;
                           c.min_saved_chars = 300;
                           c.list_head = 30;
                           c.list_tail = 30;
                           c.list_budget_chars = 30000;
                           c.last_n_messages = 1;
                           c.llm.enabled = true;
                         })},
  };
  for (const auto& [id, expected] : cases) {
    const auto preset = preset_compression_settings(id);
    ASSERT_TRUE(preset.has_value()) << id;
    EXPECT_EQ(*preset, expected) << id;
    // Naming must lead back to the id that produced the settings. Two levels with the same
    // governed values could not be told apart, so a new level needs at least one value of its own.
    EXPECT_EQ(compression_level_of(*preset), id);
  }
  // Ids are matched exactly, without trimming or case folding. "custom" is a name that
  // compression_level_of can return, but it has no preset behind it.
  for (const char* unknown : {"Standard", " standard", "custom", "", "LLM"}) {
    EXPECT_FALSE(preset_compression_settings(unknown).has_value()) << unknown;
  }
}

// An empty preset stands for the default settings; otherwise the edit is applied to the preset
// with that id.
struct NamingCase {
  std::string label;
  std::string preset;
  std::function<void(CompressionCfg&)> edit;
  std::string expected;
};

TEST(CompressionLevels, NamingFollowsTheGovernedFieldsOnly) {
  // A disabled configuration is "off" whatever its other values are. Otherwise the governed fields
  // must equal a preset completely: 31 lines instead of 30 already makes "aggressive" into
  // "custom". The llm switch and the dedup switch are governed; the scope, the llm intensity and
  // the stored label are not.
  const std::vector<NamingCase> cases = {
      {"defaults", "", [](CompressionCfg&) {}, "standard"},
      {"aggressive disabled", "aggressive", [](CompressionCfg& c) { c.enabled = false; }, "off"},
      {"standard with llm on", "standard", [](CompressionCfg& c) { c.llm.enabled = true; },
       "custom"},
      {"llm with llm off", "llm", [](CompressionCfg& c) { c.llm.enabled = false; }, "custom"},
      {"lossless any scope", "lossless", [](CompressionCfg& c) { c.scope = "all_long_text"; },
       "lossless"},
      {"llm other intensity", "llm",
       [](CompressionCfg& c) { apply_llm_intensity_preset(c.llm, "aggressive"); }, "llm"},
      {"label plays no part", "standard", [](CompressionCfg& c) { c.level = "aggressive"; },
       "standard"},
      {"one field off a preset", "aggressive", [](CompressionCfg& c) { c.threshold_lines = 31; },
       "custom"},
      {"dedup off", "standard", [](CompressionCfg& c) { c.dedup.enabled = false; }, "custom"},
  };
  for (const auto& test : cases) {
    // The preset is dereferenced without a check, so a case must use an id that exists or an empty
    // one.
    CompressionCfg c = test.preset.empty() ? default_compression_settings()
                                           : *preset_compression_settings(test.preset);
    test.edit(c);
    EXPECT_EQ(compression_level_of(c), test.expected) << test.label;
  }
}

TEST(CompressionLevels, SettingALevelKeepsScopeAndExtractionSettings) {
  // The values differ from the defaults on purpose, so that a reset shows. threshold_lines belongs
  // to the level and is due to be replaced; the scope and the llm settings are the user's and have
  // to survive.
  CompressionCfg c = default_compression_settings();
  c.scope = "all_long_text";
  c.threshold_lines = 7;
  c.llm.source = "api";
  c.llm.port = 9999;
  apply_llm_intensity_preset(c.llm, "conservative");
  const CompressionCfg before = c;

  // An id without a preset changes nothing, not even the label, so a mistyped level cannot
  // half-apply.
  set_compression_level(c, "Standard");
  EXPECT_EQ(c, before);
  set_compression_level(c, "custom");
  EXPECT_EQ(c, before);

  set_compression_level(c, "off");
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.level, "off");
  // Switching off also brings the governed fields back to the preset, here from 7 to 80 lines.
  EXPECT_EQ(c.threshold_lines, 80u);
  EXPECT_EQ(c.scope, "all_long_text");
  EXPECT_EQ(c.llm.source, "api");

  // This starts from the "off" state left above, so it also shows that choosing another level
  // turns compression on again.
  set_compression_level(c, "llm");
  CompressionCfg expected = *preset_compression_settings("llm");
  expected.scope = "all_long_text";
  // The switch has to be saved before the next line overwrites the whole llm record. It is the
  // only llm field that comes from the level; source, port and the conservative parameters come
  // from the earlier settings.
  const bool llm_enabled = expected.llm.enabled;
  expected.llm = before.llm;
  expected.llm.enabled = llm_enabled;
  EXPECT_EQ(c, expected);
}

// The five values that an intensity governs. From conservative to aggressive, the keep score rises
// while the other four fall.
struct IntensityCase {
  std::string intensity;
  double rate;
  double min_keep_ratio;
  std::size_t min_chars;
  double keep_score;
  std::uint64_t max_latency_ms;
};

TEST(CompressionLevels, IntensityPresetsSetExactlyTheirFiveParameters) {
  const std::vector<IntensityCase> cases = {
      {"conservative", 0.4, 0.3, 1200, 4.0, 1500},
      {"balanced", 0.3, 0.2, 800, 5.0, 1200},
      {"aggressive", 0.2, 0.12, 600, 6.0, 900},
  };
  for (const auto& test : cases) {
    // The record starts with an unknown intensity and with three fields outside the preset set by
    // hand. If applying a preset rebuilt the record from defaults, those three would be lost and
    // the comparison would fail.
    LlmCfg llm = default_llm_settings();
    llm.intensity = "other";
    llm.enabled = true;
    llm.keep_head_chunks = 3;
    llm.code_mode = "protect";
    LlmCfg expected = llm;
    expected.rate = test.rate;
    expected.min_keep_ratio = test.min_keep_ratio;
    expected.min_chars = test.min_chars;
    expected.keep_score = test.keep_score;
    expected.max_latency_ms = test.max_latency_ms;
    // The label is updated together with the five parameters, so it names the preset that was
    // applied last.
    expected.intensity = test.intensity;
    apply_llm_intensity_preset(llm, test.intensity);
    EXPECT_EQ(llm, expected) << test.intensity;
  }
  // The defaults are the balanced preset, label included, so applying it to them changes nothing.
  // Changing one of the two means changing the other.
  LlmCfg balanced_defaults = default_llm_settings();
  apply_llm_intensity_preset(balanced_defaults, "balanced");
  EXPECT_EQ(balanced_defaults, default_llm_settings());

  for (const char* unknown : {"Conservative", " balanced", "", "max"}) {
    LlmCfg llm = default_llm_settings();
    // No preset has the rate 0.77, so an unknown name that fell back to some preset would be
    // noticed.
    llm.rate = 0.77;
    const LlmCfg before = llm;
    apply_llm_intensity_preset(llm, unknown);
    EXPECT_EQ(llm, before) << unknown;
  }
}

// ---- Load-time clamps ----

struct ClampCase {
  std::string text;
  // Returns the field as a double so that integer and floating point settings share one table. The
  // largest integer used, 999999999999, is far below 2^53 and converts exactly.
  std::function<double(const Config&)> field;
  double expected;
};

TEST(ConfigClamps, BoundsOfCacheAndCompressionSettings) {
  // A value outside its range moves to the nearest bound and not to the default: rate 0.99 becomes
  // 0.95 and 0 becomes 0.05. Values on a bound or inside stay, as 64 does for min_prefix_msgs. For
  // some fields only a lower bound is shown, such as max_conversations, which keeps 100000. Zero
  // is valid for keep_head_chunks but is raised to 1 for concurrency.
  const std::vector<ClampCase> cases = {
      {R"({"cache": {"max_conversations": 0}})",
       [](const Config& c) { return c.cache.max_conversations; }, 1},
      {R"({"cache": {"max_conversations": 100000}})",
       [](const Config& c) { return c.cache.max_conversations; }, 100000},
      {R"({"cache": {"min_prefix_msgs": 0}})",
       [](const Config& c) { return c.cache.min_prefix_msgs; }, 1},
      {R"({"cache": {"min_prefix_msgs": 65}})",
       [](const Config& c) { return c.cache.min_prefix_msgs; }, 64},
      {R"({"cache": {"min_prefix_msgs": 64}})",
       [](const Config& c) { return c.cache.min_prefix_msgs; }, 64},
      {R"({"cache": {"conversation_ttl_s": 59}})",
       [](const Config& c) { return c.cache.conversation_ttl_s; }, 60},
      {R"({"cache": {"seal_idle_s": 0}})", [](const Config& c) { return c.cache.seal_idle_s; },
       30},
      {R"({"cache": {"seal_idle_s": 31}})", [](const Config& c) { return c.cache.seal_idle_s; },
       31},
      {R"({"cache": {"anthropic": {"max_breakpoints": 9}}})",
       [](const Config& c) { return c.cache.anthropic.max_breakpoints; }, 4},
      {R"({"cache": {"anthropic": {"max_breakpoints": 0}}})",
       [](const Config& c) { return c.cache.anthropic.max_breakpoints; }, 1},
      {R"({"compression": {"last_n_messages": 0}})",
       [](const Config& c) { return c.compression.last_n_messages; }, 1},
      {R"({"compression": {"threshold_lines": 0}})",
       [](const Config& c) { return c.compression.threshold_lines; }, 1},
      {R"({"compression": {"threshold_chars": 0}})",
       [](const Config& c) { return c.compression.threshold_chars; }, 1},
      {R"({"compression": {"threshold_chars": 999999999999}})",
       [](const Config& c) { return c.compression.threshold_chars; }, 999999999999},
      {R"({"compression": {"dedup": {"block_min_lines": 1}}})",
       [](const Config& c) { return c.compression.dedup.block_min_lines; }, 2},
      {R"({"compression": {"dedup": {"min_chars": 0}}})",
       [](const Config& c) { return c.compression.dedup.min_chars; }, 1},
      {R"({"compression": {"llm": {"rate": 0.99}}})",
       [](const Config& c) { return c.compression.llm.rate; }, 0.95},
      {R"({"compression": {"llm": {"rate": 0}}})",
       [](const Config& c) { return c.compression.llm.rate; }, 0.05},
      {R"({"compression": {"llm": {"min_keep_ratio": 1.5}}})",
       [](const Config& c) { return c.compression.llm.min_keep_ratio; }, 0.9},
      {R"({"compression": {"llm": {"min_keep_ratio": -0.5}}})",
       [](const Config& c) { return c.compression.llm.min_keep_ratio; }, 0.0},
      {R"({"compression": {"llm": {"keep_score": 12}}})",
       [](const Config& c) { return c.compression.llm.keep_score; }, 9.0},
      {R"({"compression": {"llm": {"keep_score": -1}}})",
       [](const Config& c) { return c.compression.llm.keep_score; }, 0.0},
      {R"({"compression": {"llm": {"keep_head_chunks": 5}}})",
       [](const Config& c) { return c.compression.llm.keep_head_chunks; }, 4},
      {R"({"compression": {"llm": {"keep_head_chunks": 0}}})",
       [](const Config& c) { return c.compression.llm.keep_head_chunks; }, 0},
      {R"({"compression": {"llm": {"keep_tail_chunks": 9}}})",
       [](const Config& c) { return c.compression.llm.keep_tail_chunks; }, 8},
      {R"({"compression": {"llm": {"max_latency_ms": 100}}})",
       [](const Config& c) { return c.compression.llm.max_latency_ms; }, 150},
      {R"({"compression": {"llm": {"max_latency_ms": 20000}}})",
       [](const Config& c) { return c.compression.llm.max_latency_ms; }, 10000},
      {R"({"compression": {"llm": {"concurrency": 0}}})",
       [](const Config& c) { return c.compression.llm.concurrency; }, 1},
      {R"({"compression": {"llm": {"concurrency": 9}}})",
       [](const Config& c) { return c.compression.llm.concurrency; }, 8},
      {R"({"compression": {"llm": {"max_chunks": 1}}})",
       [](const Config& c) { return c.compression.llm.max_chunks; }, 2},
      {R"({"compression": {"llm": {"max_chunks": 300}}})",
       [](const Config& c) { return c.compression.llm.max_chunks; }, 256},
      {R"({"compression": {"llm": {"max_scan_tokens": 100}}})",
       [](const Config& c) { return c.compression.llm.max_scan_tokens; }, 256},
      {R"({"compression": {"llm": {"max_scan_tokens": 300000}}})",
       [](const Config& c) { return c.compression.llm.max_scan_tokens; }, 200000},
  };
  for (const auto& test : cases) {
    // Reading accepts these numbers because they fit their types; the narrower ranges apply only
    // when the clamps are called afterwards. Code that reads a document has to call both.
    Config c = read_ok(test.text);
    clamp_cache_settings(c.cache);
    clamp_compression_settings(c.compression);
    EXPECT_DOUBLE_EQ(test.field(c), test.expected) << test.text;
  }
}

// Clamping must leave the defaults alone, or an empty document would no longer load as the default
// configuration.
TEST(ConfigClamps, DefaultsAreAlreadyInRange) {
  Config c = default_config();
  clamp_cache_settings(c.cache);
  clamp_compression_settings(c.compression);
  EXPECT_EQ(c, default_config());
}

// ---- Fallback and proxy normalisation ----

TEST(FallbackNormalization, ChainIsTrimmedDeduplicatedAndCapped) {
  FallbackCfg f;
  // Trimming gives "a", then "A" is dropped as a repeat that differs only in case, and the empty
  // entry goes too. The first spelling and the order are kept. The limit of 8 counts what is left:
  // cutting the raw list to 8 first would leave only a to f.
  f.chain = {" a ", "A", "", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  f.retries = 9;
  f.retry_delay_ms = 20000;
  normalize_fallback_settings(f);
  EXPECT_EQ(f.chain, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(f.retries, 5u);
  EXPECT_EQ(f.retry_delay_ms, 10000u);

  // Values on the limit stay, and a delay of 0 is valid. The ideographic space U+3000 is trimmed
  // like an ordinary blank.
  FallbackCfg within;
  within.retries = 5;
  within.retry_delay_ms = 0;
  within.chain = {"中文模型", "\u3000x\u3000"};
  normalize_fallback_settings(within);
  EXPECT_EQ(within.retries, 5u);
  EXPECT_EQ(within.retry_delay_ms, 0u);
  EXPECT_EQ(within.chain, (std::vector<std::string>{"中文模型", "x"}));
}

TEST(FallbackNormalization, StatusListIsRangedSortedUniqueAndNeverEmpty) {
  // Statuses from 100 to 599 are kept, both ends included. In the second case 99 and 600 are
  // dropped and the rest sorted. A list that is empty, or becomes so because nothing was in range,
  // is replaced by the defaults, so fallback always has a status to react to.
  const std::vector<std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>>> cases = {
      {{429, 503, 503}, {429, 503}},
      {{503, 99, 600, 100, 599, 429}, {100, 429, 503, 599}},
      {{}, default_fallback_statuses()},
      {{0, 99, 600, 65535}, default_fallback_statuses()},
  };
  for (const auto& [input, expected] : cases) {
    FallbackCfg f;
    f.fallback_on_status = input;
    normalize_fallback_settings(f);
    EXPECT_EQ(f.fallback_on_status, expected);
  }
}

TEST(ProxyNormalization, TrimsAndDisablesWithoutAddress) {
  // An address of blanks is empty once trimmed, and a proxy without an address cannot stay
  // enabled, so the flag is cleared too.
  ProxyCfg blank;
  blank.enabled = true;
  blank.url = "  ";
  normalize_proxy_settings(blank);
  EXPECT_EQ(blank.url, "");
  EXPECT_FALSE(blank.enabled);

  // With a real address the flag is kept. Tabs, line feeds and U+3000 are removed from the ends,
  // and no_proxy is trimmed in the same way.
  ProxyCfg set;
  set.enabled = true;
  set.url = "\t http://127.0.0.1:3128 \n";
  set.no_proxy = " localhost\u3000";
  normalize_proxy_settings(set);
  EXPECT_EQ(set.url, "http://127.0.0.1:3128");
  EXPECT_EQ(set.no_proxy, "localhost");
  EXPECT_TRUE(set.enabled);
}

}  // namespace
}  // namespace tolvane
