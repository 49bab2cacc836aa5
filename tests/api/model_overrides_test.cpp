// Per-model overrides over real sockets and a real configuration file: a refusal changes
// nothing, an override is set, replaced whole and removed by its exact name while lookups
// ignore ASCII case, the compiled engines are dropped, only "models.overrides" is rewritten,
// a failed save keeps the override in force, and the model table lists every known model
// with the override-only ones last.
#include <gtest/gtest.h>

#include "api/effective_settings.hpp"
#include "api/settings_service.hpp"
#include "common/unix_time.hpp"
#include "pipeline/live_stats.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using testing::SettingsService;

// The starting configuration of every test here. The "zz_" keys, at the top and inside "models",
// are unknown to the service and must survive a save. "kept-model" has an override from the start,
// to show that a change to another model leaves it alone.
Json base_config() {
  return Json{{"zz_unknown", {{"kept", true}}},
              {"cache", {{"mode", "max_hit"}, {"seal_policy", "on_idle"}, {"anthropic", {{"ttl", "auto"}}}}},
              {"models",
               {{"default_model", "m1"},
                {"routes", Json::array({Json{{"name", "r1"}, {"aliases", {"r1-alias"}}}})},
                {"zz_models_unknown", 7},
                {"overrides", {{"kept-model", {{"seal_policy", "immediate"}}}}}}},
              {"providers",
               {{"active", "p"},
                {"list", Json::array({Json{{"name", "p"},
                                           {"base_url", "https://p.example"},
                                           {"api_key", "sk-p-0123456789"},
                                           {"models", {"m1", "m2"}}}})}}}};
}

const std::string kCacheModes = R"(["max_hit", "balanced", "off"])";
// What a post accepts, in the order the refusal prints it. This is wider than what the model table
// offers: "immediate" and "never" are accepted here but not listed there, and the same goes for
// the ttl "off".
const std::string kSealPolicies = R"(["on_idle", "on_exit_guard", "immediate", "off", "never"])";
const std::string kTtls = R"(["auto", "5m", "1h", "off"])";

// This shares its name with a struct in another test file; the unnamed namespace keeps the two
// apart.
struct RefusalCase {
  std::string label;
  Json body;
  std::string error;
};

class OverrideRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OverrideRefusal, AnswersTheFirstFailingCheckAndChangesNothing) {
  const RefusalCase& c = GetParam();
  SettingsService service(base_config());
  // The raw text is kept, not the parsed configuration, so even a rewrite with the same content
  // would be noticed if its layout differed.
  const std::string file_before = service.file_text();
  // The file alone would not show a change in memory, so the overrides in force and the revision
  // are recorded as well.
  const auto overrides_before = service.state().overrides.get();
  const auto revision = service.state().revision.load();
  auto [status, answer] = service.post("/models/overrides", c.body);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer, (Json{{"error", c.error}}));
  EXPECT_EQ(service.file_text(), file_before);
  EXPECT_EQ(service.state().overrides.get(), overrides_before);
  // An unchanged revision shows that the refusal came before anything was published.
  EXPECT_EQ(service.state().revision.load(), revision);
}

// Values are trimmed before they are checked and quoted, so " ultra " is reported as "ultra", but
// case counts: "OFF" and "LLM" are refused. The last three cases each hold two bad values and fix
// which one is reported: the level before the cache mode, and the cache mode and the seal policy
// before the ttl. The labels pass through case_name because GoogleTest allows only letters, digits
// and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OverrideRefusal,
    ::testing::Values(
        RefusalCase{"array body", Json::array({Json{{"model", "m1"}}}), "缺少 model"},
        RefusalCase{"no model", {{"cache_mode", "off"}}, "缺少 model"},
        RefusalCase{"model is a number", {{"model", 5}, {"cache_mode", "off"}}, "缺少 model"},
        RefusalCase{"blank model", {{"model", " \t "}, {"cache_mode", "off"}}, "缺少 model"},
        RefusalCase{"unknown level", {{"model", "m1"}, {"compression_level", " ultra "}}, "未知压缩等级 ultra"},
        RefusalCase{"level in capitals", {{"model", "m1"}, {"compression_level", "LLM"}}, "未知压缩等级 LLM"},
        RefusalCase{"custom is no level", {{"model", "m1"}, {"compression_level", "custom"}}, "未知压缩等级 custom"},
        RefusalCase{"cache mode in capitals", {{"model", "m1"}, {"cache_mode", "OFF"}},
                    "cache_mode 取值非法: OFF，允许 " + kCacheModes},
        RefusalCase{"seal policy none", {{"model", "m1"}, {"seal_policy", " none "}},
                    "seal_policy 取值非法: none，允许 " + kSealPolicies},
        RefusalCase{"ttl", {{"model", "m1"}, {"anthropic_ttl", "10m"}}, "anthropic_ttl 取值非法: 10m，允许 " + kTtls},
        RefusalCase{"level decides before cache mode",
                    {{"model", "m1"}, {"compression_level", "x"}, {"cache_mode", "y"}}, "未知压缩等级 x"},
        RefusalCase{"cache mode decides before ttl", {{"model", "m1"}, {"cache_mode", "y"}, {"anthropic_ttl", "z"}},
                    "cache_mode 取值非法: y，允许 " + kCacheModes},
        RefusalCase{"seal policy decides before ttl", {{"model", "m1"}, {"seal_policy", "y"}, {"anthropic_ttl", "z"}},
                    "seal_policy 取值非法: y，允许 " + kSealPolicies}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// One step of an override's life and what holds after it.
struct Step {
  std::string label;
  Json body;
  std::string model;   // the answer's model
  Json effective;      // the answer's effective settings
  // Only the entries beside "kept-model"; the loop adds that one before it compares.
  Json overrides;      // "models.overrides" in the file and in force
};

// Builds the settings a model ends up with after its override is laid over the service's own.
// Where an override says nothing, base_config supplies "max_hit", "on_idle" and "auto", and the
// level is "standard". The last argument tells whether any override applies to the name.
Json effective(const std::string& level, const std::string& cache, const std::string& seal,
               const std::string& ttl, bool overridden) {
  return Json{{"anthropic_ttl", ttl},
              {"cache_mode", cache},
              {"compression_level", level},
              {"overridden", overridden},
              {"seal_policy", seal}};
}

TEST(ModelOverrides, SetReplaceWholeAndRemoveByExactName) {
  SettingsService service(base_config());
  const Json kept = {{"kept-model", {{"seal_policy", "immediate"}}}};
  // The steps run in order on one service, and each starts from what the one before left. Step two
  // drops "llm" and "off" although its post does not mention the level, as nothing is merged; the
  // number 300 and the null are not taken as values. Step three names no field, which means
  // removal, but "GPT-5" does not match "gpt-5" exactly, so the entry stays and the lookup still
  // finds it. Step four removes it, and step five repeats that without an error.
  const std::vector<Step> steps = {
      {"set with blanks around the name and a value",
       {{"model", " gpt-5 "}, {"compression_level", "llm"}, {"cache_mode", " off "}, {"anthropic_ttl", ""}},
       "gpt-5",
       effective("llm", "off", "on_idle", "auto", true),
       {{"gpt-5", {{"cache_mode", "off"}, {"compression_level", "llm"}}}}},
      {"a new post replaces the override whole",
       {{"model", "gpt-5"}, {"seal_policy", "never"}, {"anthropic_ttl", 300}, {"cache_mode", nullptr}},
       "gpt-5",
       effective("standard", "max_hit", "never", "auto", true),
       {{"gpt-5", {{"seal_policy", "never"}}}}},
      {"removing another case leaves it, and it still applies",
       {{"model", "GPT-5"}},
       "GPT-5",
       effective("standard", "max_hit", "never", "auto", true),
       {{"gpt-5", {{"seal_policy", "never"}}}}},
      {"a number is no field, so this removes it",
       {{"model", "gpt-5"}, {"anthropic_ttl", 300}},
       "gpt-5",
       effective("standard", "max_hit", "on_idle", "auto", false),
       Json::object()},
      {"removing what is not there is no error",
       {{"model", "gpt-5"}},
       "gpt-5",
       effective("standard", "max_hit", "on_idle", "auto", false),
       Json::object()},
  };
  // The expected file is the stored one with a single part replaced in each step, so a change to
  // any other key, known or not, fails the comparison.
  Json expected_file = service.stored();
  auto revision = service.state().revision.load();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // An engine compiled before the change must not outlive it.
    const ModelEngineHandle kept_engine = engine_for_model(service.state(), "kept-model");
    ASSERT_TRUE(kept_engine);
    // Sent as a raw request because the checks below need the bytes of the body; a parsed answer
    // would no longer show blanks or the order of the keys.
    const auto response = service.raw(testing::make_request(
        "POST", "/models/overrides", {{"Content-Type", "application/json"}}, write_json(step.body)));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    const Json answer = parse_json(response->body).value();
    EXPECT_EQ(answer, (Json{{"effective", step.effective},
                            {"model", step.model},
                            {"ok", true},
                            {"persisted", true}}));
    // Compact, keys in this order.
    EXPECT_TRUE(response->body.starts_with("{\"effective\":{\"anthropic_ttl\":")) << response->body;
    // Together with the check of the beginning, this pins the order of the outer keys and the
    // absence of blanks and of a trailing newline.
    EXPECT_TRUE(response->body.ends_with(",\"model\":\"" + step.model + "\",\"ok\":true,\"persisted\":true}"))
        << response->body;

    Json overrides = kept;
    // Merges the step's entries into the kept one. When the step has none, as after the removal,
    // only "kept-model" is left.
    overrides.update(step.overrides);
    expected_file["models"]["overrides"] = overrides;
    EXPECT_EQ(service.stored(), expected_file);
    // The same content must hold in three places: in the file, in the overrides in force and, on
    // the next line, in the configuration snapshot.
    EXPECT_EQ(serialize_model_override(service.state().overrides.get()).value(), overrides);
    EXPECT_EQ(config_snapshot(service.state())->models.overrides, service.state().overrides.get());
    // Exactly one more per post, also for the two steps that leave the overrides as they were.
    // GoogleTest evaluates the argument once, so the increment is counted once.
    EXPECT_EQ(service.state().revision.load(), ++revision);
    // The answer compiled the posted model's engine again; no other engine is left.
    EXPECT_FALSE(service.state().engines.read([](const auto& engines) { return engines.contains("kept-model"); }));
    // This must come after the check that the engine is gone, because the call compiles it again.
    // The new engine must differ from the one kept above.
    EXPECT_NE(engine_for_model(service.state(), "kept-model"), kept_engine);
  }
}

TEST(ModelOverrides, TheOverriddenModelGetsAnEngineOfItsOwn) {
  SettingsService service(base_config());
  ASSERT_EQ(service.post("/models/overrides",
                         Json{{"model", "m2"}, {"compression_level", "aggressive"}, {"cache_mode", "off"},
                              {"seal_policy", "immediate"}, {"anthropic_ttl", "1h"}})
                .first,
            200);
  // Asked for in capitals although the override was posted as "m2": lookups ignore ASCII case.
  const ModelEngineHandle engine = engine_for_model(service.state(), "M2");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->compression.level, "aggressive");
  // The level reaches the compiled compressor and not just the settings: 30 lines for
  // "aggressive", against the 80 of the service's own compressor checked below.
  EXPECT_EQ(read_compressor_settings(*engine->compressor).threshold_lines, 30u);
  EXPECT_EQ(engine->cache.mode, "off");
  // Mode "off" must leave this engine's cache layer inactive, while the service's own layer stays
  // active.
  EXPECT_FALSE(engine->cache_layer->active);
  EXPECT_EQ(engine->cache.anthropic.ttl, "1h");
  // The others keep the service's own.
  EXPECT_FALSE(engine_for_model(service.state(), "m1"));
  // The shared settings are read after the override's engine was compiled, to show that compiling
  // it did not alter them.
  EXPECT_EQ(service.state().compression.get().threshold_lines, 80u);
  EXPECT_TRUE(service.state().cache_layer.get()->active);
}

TEST(ModelOverrides, UnwritableFileKeepsTheOverrideInForce) {
  SettingsService service(base_config());
  // Called after the service has been built from its configuration, so only the save that follows
  // fails.
  service.make_folder_unwritable();
  const auto revision = service.state().revision.load();
  auto [status, answer] = service.post("/models/overrides", Json{{"model", "m1"}, {"cache_mode", "balanced"}});
  // A failed save is not an error for the client: the status stays 200, and "persisted" set to
  // false is the only sign of it.
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer, (Json{{"effective", effective("standard", "balanced", "on_idle", "auto", true)},
                          {"model", "m1"},
                          {"ok", true},
                          {"persisted", false}}));
  // The engine is looked up after the failed save, so it shows that the override works from
  // memory.
  const ModelEngineHandle engine = engine_for_model(service.state(), "m1");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->cache.mode, "balanced");
  // The revision goes up as for a saved change, since it follows what is in force and not what is
  // in the file.
  EXPECT_EQ(service.state().revision.load(), revision + 1);
}

TEST(ModelOverrides, TableListsKnownModelsThenStatisticsThenOverrideOnlyOnes) {
  Json config = base_config();
  // With compression disabled the service's own level is reported as "off", which every model
  // without a level of its own then takes over.
  config["compression"] = {{"enabled", false}};
  // This replaces the overrides of base_config, so "kept-model" is gone. "m2" is also a provider's
  // model, whereas "a-only" is known from its override alone.
  config["models"]["overrides"] = {{"a-only", {{"cache_mode", "off"}}},
                                   {"m2", {{"compression_level", "lossless"}, {"anthropic_ttl", "5m"}}}};
  SettingsService service(config);
  // A model seen only in the statistics of this process.
  global_stats().update({}, {}, std::nullopt, "chat", "seen-only", unix_now());

  auto [status, table] = service.get("/models/overrides");
  ASSERT_EQ(status, 200) << table;
  std::vector<std::string> names;
  for (const Json& row : table["models"]) names.push_back(row["model"]);
  // Names of other tests' statistics may sit between, never after the override-only name.
  ASSERT_GE(names.size(), 5u);
  // The provider's models come first, then the route by its name. The alias "r1-alias" is not
  // among these three.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"m1", "m2", "r1"}));
  // The last name is left out of the search, so the end of the searched range, and thus the result
  // for a miss, is names.end() - 1.
  EXPECT_NE(std::find(names.begin() + 3, names.end() - 1, "seen-only"), names.end() - 1);
  // By the alphabet "a-only" would come first; being last shows that the table is grouped by where
  // a name is known from.
  EXPECT_EQ(names.back(), "a-only");

  const Json& rows = table["models"];
  // A row's own fields show just what its override sets, and "effective" shows the outcome. "m1"
  // has no override, so its outcome equals the global settings.
  EXPECT_EQ(rows[0], (Json{{"anthropic_ttl", ""},
                           {"cache_mode", ""},
                           {"compression_level", ""},
                           {"effective", effective("off", "max_hit", "on_idle", "auto", false)},
                           {"model", "m1"},
                           {"overridden", false},
                           {"seal_policy", ""}}));
  // The override's level wins even though compression is disabled for the service: "lossless" is
  // in effect here while "m1" has "off".
  EXPECT_EQ(rows[1], (Json{{"anthropic_ttl", "5m"},
                           {"cache_mode", ""},
                           {"compression_level", "lossless"},
                           {"effective", effective("lossless", "max_hit", "on_idle", "5m", true)},
                           {"model", "m2"},
                           {"overridden", true},
                           {"seal_policy", ""}}));
  // This override sets only the cache mode, so the level still comes from the service and is
  // "off".
  EXPECT_EQ(rows.back(), (Json{{"anthropic_ttl", ""},
                               {"cache_mode", "off"},
                               {"compression_level", ""},
                               {"effective", effective("off", "off", "on_idle", "auto", true)},
                               {"model", "a-only"},
                               {"overridden", true},
                               {"seal_policy", ""}}));

  EXPECT_EQ(table["global"], (Json{{"anthropic_ttl", "auto"},
                                   {"cache_mode", "max_hit"},
                                   {"compression_level", "off"},
                                   {"seal_policy", "on_idle"}}));
  EXPECT_EQ(table["cache_modes"], Json::array({"max_hit", "balanced", "off"}));
  // The choices offered to a user, fewer than a post accepts: "immediate" and "never" are missing,
  // as is "off" among the ttls.
  EXPECT_EQ(table["seal_policies"], Json::array({"on_idle", "on_exit_guard", "off"}));
  EXPECT_EQ(table["ttls"], Json::array({"auto", "5m", "1h"}));
  EXPECT_EQ(table["levels"], Json::array({Json{{"id", "off"}, {"label", "关闭"}},
                                          Json{{"id", "lossless"}, {"label", "无损"}},
                                          Json{{"id", "standard"}, {"label", "标准"}},
                                          Json{{"id", "aggressive"}, {"label", "激进"}},
                                          Json{{"id", "llm"}, {"label", "LLM 抽取"}}}));
  // The six keys are "models", "global", the three lists of values and "levels"; a new key must be
  // added to this test.
  EXPECT_EQ(table.size(), 6u);
}

}  // namespace
}  // namespace tolvane
