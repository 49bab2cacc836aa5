// Writing the configuration: the file text (declaration order, two-space layout) against a
// reviewed golden file, the JSON value form (sorted keys), and round trips through reading.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

// Binary mode hands back the bytes unchanged, so a line ending that differs from the writer's
// shows up as a mismatch. A file that can't be opened gives an empty string, which then fails the
// comparison with the serialised text.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/tests/config/golden/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
// used in a function that returns a string. A failed serialisation is already recorded when the
// empty string goes back.
std::string pretty(const Config& config) {
  auto text = serialize_config_pretty(config);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Either failing step falls back to a default Config. The EXPECT before it has already failed the
// test by then, so a caller that compares with default_config() can't pass by accident.
Config read_back(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed.ok()) return {};
  auto config = deserialize_config(*parsed);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error_message());
  return config.ok() ? *config : Config{};
}

// A configuration that differs from the defaults in every section, with texts that need
// escaping, optional fields both set and unset, and maps with several keys.
Config sample_config() {
  Config c;
  c.server.host = "0.0.0.0";
  c.server.port = 9000;
  c.upstream = {"https://up.example", "sk-\"quoted\"\\", 0};
  // The preset replaces the whole compression section, so it has to come before the single fields
  // below. Assigned later, it would overwrite them.
  c.compression = *preset_compression_settings("aggressive");
  c.compression.scope = "all_long_text";
  // This value and the next two cover number layout: a whole number keeps its fraction (1.0), a
  // tiny one uses an exponent without padding (1e-7), and 0.85 stays short.
  c.compression.llm.rate = 1.0;
  c.compression.llm.keep_score = 1e-7;
  c.compression.llm.min_keep_ratio = 0.85;
  c.compression.llm.source = "api";
  c.compression.llm.port = 65535;
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so the round
  // trip fails if the value passes through either.
  c.compression.llm.timeout_ms = std::numeric_limits<std::uint64_t>::max();
  c.cache.seal_min_saved_chars = 0;
  c.cache.mode = "balanced";
  c.cache.anthropic.ttl = "1h";
  c.cache.responses.prompt_cache_key = false;
  // The patterns bring backslashes and non-ASCII text into the round trip. The member is written
  // under the key "volatile", which C++ reserves as a keyword.
  c.cache.volatile_ = {"tail", {"system"}, {"^Date: .*$", "时间：\\d+"}};
  // The values are positional, so they depend on the declaration order of the members. Reordering
  // those would silently swap strings.
  RouteCfg full{"gpt", {"g", "中文别名"}, "gpt-up", "https://r.example", "rk", "p1"};
  RouteCfg bare;
  bare.name = "bare";
  bare.aliases = {"b"};
  c.models.enabled = false;
  c.models.default_ = "gpt";
  c.models.default_model = "gpt";
  c.models.routes = {full, bare};
  // "z-model" goes in before "a-model", so the ascending order expected in the output can't come
  // from insertion order. Only one field is set here, to show that the unset ones are left out.
  c.models.overrides["z-model"].cache_mode = "off";
  c.models.overrides["a-model"] = {"llm", "balanced", "never", "5m"};
  c.models.overrides["empty"] = {};
  c.stream.mode = "on";
  c.rules.use_seed = false;
  // The second rule keeps its defaults, which gives the file two different confidence values to
  // look for: 1.0 and 0.85.
  c.rules.custom = {CustomRule{"r1", "^npm", "WARN", 1, 3, 5, 7, 1.0}, CustomRule{}};
  c.providers.active = "p1";
  c.providers.active_by_protocol = {{"chat", "p1"}, {"anthropic", "p2"}};
  c.providers.persist_switch = false;
  ProviderCfg p1{"p1", "第一\n行", "auto", "https://p1.example", "k1", "mk", {"gpt", "gpt-mini"},
                 true, true};
  ProviderCfg p2 = default_provider_entry();
  p2.name = "p2";
  p2.enabled = false;
  c.providers.list = {p1, p2};
  c.fallback = {false, 5, {"a", "b"}, {429, 503}, false, 0};
  c.proxy = {true, "http://127.0.0.1:3128", "\tlocal\u0001"};
  return c;
}

TEST(ConfigFileText, DefaultConfigMatchesTheReviewedGoldenFile) {
  const std::string text = pretty(default_config());
  EXPECT_EQ(text, read_golden("default_config.json"));
  // The text ends without a newline, so the golden file must too; an editor that adds one on
  // saving breaks the comparison above.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(read_back(text), default_config());
}

TEST(ConfigFileText, NonDefaultConfigRoundTripsThroughBothForms) {
  const Config c = sample_config();
  EXPECT_EQ(read_back(pretty(c)), c);

  // The value form is read back from both compact and indented text, since neither spacing nor key
  // order may change the result.
  auto value = config_to_json_value(c);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(read_back(write_json(*value)), c);
  EXPECT_EQ(read_back(write_json_pretty(*value)), c);
  // Both forms carry the same keys and values.
  EXPECT_EQ(parse_json(pretty(c)).value(), *value);
}

TEST(ConfigFileText, RunTimeFieldsAndStorePathAreNeverWritten) {
  Config c = default_config();
  c.compression.llm.resolved_api_base = "https://secret.example";
  c.compression.llm.resolved_api_key = "sk-secret";
  c.store_path = "/tmp/somewhere/.config";
  const std::string text = pretty(c);
  // The three fields set above must leave no trace: the text equals the golden file of an
  // untouched default configuration, byte for byte.
  EXPECT_EQ(text, read_golden("default_config.json"));
  EXPECT_EQ(text.find("secret"), std::string::npos);

  auto value = config_to_json_value(c);
  ASSERT_TRUE(value.ok());
  // The count catches a run-time field written under any key, even with an empty value. Adding a
  // stored field to this section means raising it, along with the golden file.
  EXPECT_EQ((*value)["compression"]["llm"].size(), 28u);
  EXPECT_EQ(write_json(*value).find("secret"), std::string::npos);
  EXPECT_EQ(read_back(text), default_config());
}

// Exact fragments of the file text of sample_config().
TEST(ConfigFileText, LayoutOfListsMapsOptionalsAndEscapes) {
  const std::string text = pretty(sample_config());
  // Indentation and commas are part of each check. "overrides" closes with no comma because it
  // comes last in its section, and "rate" has six spaces because it sits three levels deep.
  const std::vector<std::string> fragments = {
      // A route with only name and aliases keeps its four optional keys as null.
      "    \"routes\": [\n"
      "      {\n"
      "        \"name\": \"gpt\",\n"
      "        \"aliases\": [\n"
      "          \"g\",\n"
      "          \"中文别名\"\n"
      "        ],\n"
      "        \"upstream_model\": \"gpt-up\",\n"
      "        \"base_url\": \"https://r.example\",\n"
      "        \"api_key\": \"rk\",\n"
      "        \"provider\": \"p1\"\n"
      "      },\n"
      "      {\n"
      "        \"name\": \"bare\",\n"
      "        \"aliases\": [\n"
      "          \"b\"\n"
      "        ],\n"
      "        \"upstream_model\": null,\n"
      "        \"base_url\": null,\n"
      "        \"api_key\": null,\n"
      "        \"provider\": null\n"
      "      }\n"
      "    ],\n",
      // Overrides: ascending model names; only set fields; nothing set is {}.
      "    \"overrides\": {\n"
      "      \"a-model\": {\n"
      "        \"compression_level\": \"llm\",\n"
      "        \"cache_mode\": \"balanced\",\n"
      "        \"seal_policy\": \"never\",\n"
      "        \"anthropic_ttl\": \"5m\"\n"
      "      },\n"
      "      \"empty\": {},\n"
      "      \"z-model\": {\n"
      "        \"cache_mode\": \"off\"\n"
      "      }\n"
      "    }\n",
      "    \"default\": \"gpt\",\n",
      "    \"active_by_protocol\": {\n"
      "      \"anthropic\": \"p2\",\n"
      "      \"chat\": \"p1\"\n"
      "    },\n",
      "        \"label\": \"第一\\n行\",\n",
      "    \"api_key\": \"sk-\\\"quoted\\\"\\\\\",\n",
      "    \"no_proxy\": \"\\tlocal\\u0001\"\n",
      "    \"seal_min_saved_chars\": 0,\n",
      "    \"fallback_on_status\": [\n"
      "      429,\n"
      "      503\n"
      "    ],\n",
      "      \"rate\": 1.0,\n",
      "      \"min_keep_ratio\": 0.85,\n",
      "      \"keep_score\": 1e-7,\n",
      "      \"timeout_ms\": 18446744073709551615,\n",
      "        \"confidence\": 1.0\n",
      "        \"confidence\": 0.85\n",
      "      \"port\": 65535,\n",
  };
  // Each fragment is searched for in the whole text, so their order in the list doesn't matter.
  for (const auto& fragment : fragments) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n--- in ---\n" << text;
  }
}

TEST(ConfigFileText, FloatThatIsNotFiniteIsWrittenAsNull) {
  Config c = default_config();
  // One rule is added so that index 0 exists for the next line and for the lookup at the end.
  c.rules.custom = {CustomRule{}};
  c.rules.custom[0].confidence = std::nan("");
  c.compression.llm.rate = std::numeric_limits<double>::infinity();
  const std::string text = pretty(c);
  EXPECT_NE(text.find("\"confidence\": null"), std::string::npos);
  EXPECT_NE(text.find("\"rate\": null"), std::string::npos);
  auto value = config_to_json_value(c);
  ASSERT_TRUE(value.ok());
  // The check is on the written text, so it holds whether the value keeps the NaN until writing or
  // already stores null.
  EXPECT_EQ(write_json((*value)["rules"]["custom"][0]["confidence"]), "null");
}

TEST(ConfigValueForm, KeysAreSortedAtEveryLevel) {
  auto value = config_to_json_value(sample_config());
  ASSERT_TRUE(value.ok());
  const std::string text = write_json(*value);
  // With start position 0, rfind can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{\"cache\":", 0), 0u) << text.substr(0, 40);
  std::vector<std::string> root_keys;
  for (auto it = value->begin(); it != value->end(); ++it) root_keys.push_back(it.key());
  EXPECT_EQ(root_keys,
            (std::vector<std::string>{"cache", "compression", "fallback", "models", "providers",
                                      "proxy", "rules", "server", "stream", "upstream"}));
  std::vector<std::string> model_keys;
  for (auto it = (*value)["models"].begin(); it != (*value)["models"].end(); ++it) {
    model_keys.push_back(it.key());
  }
  // "default" sorts before "default_model" because a prefix comes first. The file text differs:
  // there "overrides" is last.
  EXPECT_EQ(model_keys, (std::vector<std::string>{"default", "default_model", "enabled",
                                                  "overrides", "routes"}));
  EXPECT_NE(text.find("\"upstream\":{\"api_key\":"), std::string::npos);
}

TEST(ConfigValueForm, SectionSerialisersGiveTheSectionObjects) {
  const Config c = sample_config();
  const Json whole = config_to_json_value(c).value();
  // Each section serialiser must give exactly the part found in the whole document, so the two
  // paths can't drift apart.
  EXPECT_EQ(serialize_compression_settings(c.compression).value(), whole["compression"]);
  EXPECT_EQ(serialize_cache_settings(c.cache).value(), whole["cache"]);
  EXPECT_EQ(serialize_model_override(c.models.overrides).value(), whole["models"]["overrides"]);
  EXPECT_EQ(serialize_fallback_settings(c.fallback).value(), whole["fallback"]);
  EXPECT_EQ(serialize_proxy_settings(c.proxy).value(), whole["proxy"]);
  EXPECT_EQ(serialize_rules_settings(c.rules).value(), whole["rules"]);
  EXPECT_EQ(serialize_provider_list(c.providers.list).value(), whole["providers"]["list"]);

  EXPECT_EQ(write_json(serialize_fallback_settings(FallbackCfg{}).value()),
            "{\"chain\":[],\"enabled\":true,\"fallback_on_network\":true,"
            "\"fallback_on_status\":[408,409,425,429,500,502,503,504,520,521,522,523,524,529],"
            "\"retries\":1,\"retry_delay_ms\":400}");
  EXPECT_EQ(write_json(serialize_proxy_settings(ProxyCfg{}).value()),
            "{\"enabled\":false,\"no_proxy\":\"127.0.0.1,localhost,::1\",\"url\":\"\"}");
  EXPECT_EQ(write_json(serialize_provider_list({}).value()), "[]");
  // A model with nothing set keeps its key with an empty object and isn't dropped.
  EXPECT_EQ(write_json(serialize_model_override({{"m", ModelOverride{}}}).value()), "{\"m\":{}}");

  const Json cache = serialize_cache_settings(default_cache_settings()).value();
  // An unset threshold is written as null, which keeps it distinct from the explicit 0 in
  // sample_config().
  EXPECT_TRUE(cache["seal_min_saved_chars"].is_null());
  EXPECT_EQ(write_json(cache["volatile"]),
            "{\"mode\":\"strip\",\"patterns\":[],\"roles\":[\"system\",\"developer\"]}");
}

}  // namespace
}  // namespace tolvane
