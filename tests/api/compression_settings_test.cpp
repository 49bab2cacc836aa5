// The compression card over real sockets and a real configuration file: the view names the
// level from the live parameters, a change is checked whole before anything moves, applies the
// presets in order, reaches the shared compressor and drops the per-model engines at once,
// saves only the "compression" section, and a new local scoring model stops the running
// scoring server (the stand-in llama-server as a real child).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "api/running_scoring_server.hpp"
#include "api/settings_service.hpp"
#include "common/unicode.hpp"
#include "compress/compressor.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using testing::RunningScoringServer;
using testing::SettingsService;

// The two literals join into one string, so the blank after the last slash of the first one
// belongs to the expected text. Seven refusal rows share this answer.
const std::string kMissing =
    "缺少 level / llm_intensity / code_mode / tool_args_mode / llm_source / llm_api_provider / "
    "llm_api_model";

// The stored configuration that most tests here start from. Its "compression" section names only
// the scoring provider and model, so the level and all thresholds come from the defaults, which
// the view calls "standard". MyProv is active and Sleeping is disabled, so the provider rows can
// find one of each.
Json base_config() {
  // A key no setting claims. Its survival in the whole-file comparison shows that a save keeps
  // what it doesn't understand.
  return Json{{"zz_unknown", {{"kept", true}}},
              {"user_id", "ABCD1234"},
              {"upstream", {{"base_url", "https://up.example"}, {"api_key", "sk-up"}}},
              {"cache", {{"mode", "max_hit"}}},
              {"compression", {{"llm", {{"api_provider", "MyProv"}, {"api_model", "scorer-1"}}}}},
              {"providers",
               {{"active", "MyProv"},
                {"list", Json::array({Json{{"name", "MyProv"},
                                           {"base_url", "https://p.example"},
                                           {"api_key", "sk-p-0123456789"},
                                           {"models", {"m1"}}},
                                      Json{{"name", "Sleeping"},
                                           {"base_url", "https://s.example"},
                                           {"enabled", false}}})}}}};
}

// ---- The view ----

struct ViewCase {
  std::string label;
  Json compression;  // the configuration's "compression" section
  std::string level;
  std::string level_label;
  // False for "off" and "lossless", true for the other levels, "custom" included.
  bool affects_accuracy;
};

class CompressionView : public ::testing::TestWithParam<ViewCase> {};

// The service starts from a configuration that holds nothing but the row's section, and no row
// stores a "level". The name in the answer therefore has to come from comparing the numbers with
// the presets: threshold_lines 55 fits none of them and gives "custom".
TEST_P(CompressionView, NamesTheLevelFromTheLiveParameters) {
  const ViewCase& c = GetParam();
  SettingsService service(Json{{"compression", c.compression}});
  auto [status, view] = service.get("/config/compression");
  ASSERT_EQ(status, 200) << view;
  EXPECT_EQ(view["level"], c.level);
  EXPECT_EQ(view["level_label"], c.level_label);
  EXPECT_EQ(view["level_custom"], c.level == "custom");
  EXPECT_EQ(view["affects_accuracy"], c.affects_accuracy);
}

// The numbers of the aggressive preset, written out without naming it. They have to change
// together with the preset; the change row that posts " Aggressive " expects 30, 1200, 150 and 400
// from here as well.
const Json kAggressiveParameters = {{"threshold_lines", 30},       {"threshold_chars", 1200},
                                    {"min_saved_chars", 150},      {"list_head", 20},
                                    {"list_tail", 20},             {"list_budget_chars", 6000},
                                    {"lossless_min_saved_chars", 10}, {"last_n_messages", 1},
                                    {"dedup", {{"min_chars", 400}, {"block_min_lines", 4}}}};

// Googletest needs names that are unique within a suite and free of blanks, so each label goes
// through case_name. Two rows must not share a label.
INSTANTIATE_TEST_SUITE_P(
    Levels, CompressionView,
    ::testing::Values(
        ViewCase{"disabled", {{"enabled", false}}, "off", "关闭", false},
        ViewCase{"defaults are the standard preset", Json::object(), "standard", "标准", true},
        ViewCase{"aggressive parameters", kAggressiveParameters, "aggressive", "激进", true},
        ViewCase{"lossless parameters",
                 {{"threshold_lines", 1000000}, {"threshold_chars", 100000000}, {"min_saved_chars", 999999999}},
                 "lossless", "无损", false},
        ViewCase{"no preset matches", {{"threshold_lines", 55}}, "custom", "自定义", true}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// The key list is written in alphabetical order, the order in which the loop meets the members, so
// a member added to the view has to be inserted here at its sorted place.
TEST(CompressionView, ListsTheLevelsEveryLiveParameterAndIdleScorerFigures) {
  SettingsService service(base_config());
  const Json view = service.get("/config/compression").second;
  ASSERT_TRUE(view.is_object()) << view;
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"affects_accuracy", "effective", "level", "level_custom",
                                            "level_label", "levels", "llm_stats"}));

  const Json& levels = view["levels"];
  // Fatal on purpose: the loop below indexes a const array, and reading past its end is undefined
  // rather than a failed expectation.
  ASSERT_EQ(levels.size(), 5u);
  // Matched by position with both the answer and compression_levels(), so a reordered level table
  // fails here even when its content is unchanged.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"off", false}, {"lossless", false}, {"standard", true}, {"aggressive", true}, {"llm", true}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(levels[i]["id"], rows[i].first);
    EXPECT_EQ(levels[i]["affects_accuracy"], rows[i].second) << rows[i].first;
    // Label and risk are taken from the level table, so rewording them there doesn't break this
    // test. The size of 4 below then rules out members beyond id, affects_accuracy, label and
    // risk.
    EXPECT_EQ(levels[i]["label"], std::string(compression_levels()[i].label));
    EXPECT_EQ(levels[i]["risk"], std::string(compression_levels()[i].risk));
    EXPECT_EQ(levels[i].size(), 4u);
  }

  // The live parameters as the configuration names them, minus the stored level and the
  // scoring server's context size and thread count.
  Json expected = serialize_compression_settings(service.state().compression.get()).value();
  expected.erase("level");
  expected["llm"].erase("ctx");
  expected["llm"].erase("threads");
  EXPECT_EQ(view["effective"], expected);
  // The equality above already implies these three absences; stated singly, a failure names the
  // key that leaked into the view.
  EXPECT_FALSE(view["effective"].contains("level"));
  EXPECT_FALSE(view["effective"]["llm"].contains("ctx"));
  EXPECT_FALSE(view["effective"]["llm"].contains("threads"));
  EXPECT_EQ(view["effective"]["llm"]["api_provider"], "MyProv");
  // JSON numbers compare equal across integer and float, so the equality above would not notice a
  // rate that had turned into an integer.
  EXPECT_TRUE(view["effective"]["llm"]["rate"].is_number_float());

  const Json& stats = view["llm_stats"];
  EXPECT_EQ(stats.size(), 16u);
  // No text has been scored and no scoring server started in this test, so figures are zero and
  // flags false, but the members are still present.
  EXPECT_EQ(stats["latency_ms_p50"], 0);
  EXPECT_EQ(stats["score_skip_ms"], 0);
  EXPECT_EQ(stats["server_running"], false);
  EXPECT_EQ(stats["server_warmed"], false);
  EXPECT_EQ(stats["model_fail_streak"], 0);
}

// ---- Refusals ----

struct RefusalCase {
  std::string label;
  Json body;
  std::string error;
};

class CompressionRefusal : public ::testing::TestWithParam<RefusalCase> {};

// File text, live settings and revision are all read before the post and compared after it.
// Together they show that a body is refused before the first of them moves, also when an earlier
// member of the same body was valid.
TEST_P(CompressionRefusal, AnswersTheFirstFailingCheckAndChangesNothing) {
  const RefusalCase& c = GetParam();
  SettingsService service(base_config());
  const std::string file_before = service.file_text();
  const CompressionCfg live_before = service.state().compression.get();
  const auto revision = service.state().revision.load();
  auto [status, answer] = service.post("/config/compression", c.body);
  EXPECT_EQ(status, 400);
  // Compares the whole object, so a refusal may carry nothing besides "error".
  EXPECT_EQ(answer, (Json{{"error", c.error}}));
  EXPECT_EQ(service.file_text(), file_before);
  EXPECT_EQ(service.state().compression.get(), live_before);
  EXPECT_EQ(service.state().revision.load(), revision);
}

// Two rows fix the order of the checks: level comes before intensity, and source before provider,
// although "llm_api_provider" sorts ahead of "llm_source" in the body. Text is trimmed and lower
// cased before it is judged and quoted, so "  ULTRA " is reported as "ultra". A choice that trims
// to nothing, such as U+3000, counts as absent, as does a value that is no string.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CompressionRefusal,
    ::testing::Values(
        RefusalCase{"custom is no level", {{"level", "custom"}},
                    "未知压缩等级 custom，可选: off/lossless/standard/aggressive/llm"},
        RefusalCase{"unknown level shown trimmed and lower cased", {{"level", "  ULTRA "}},
                    "未知压缩等级 ultra，可选: off/lossless/standard/aggressive/llm"},
        RefusalCase{"full width letters are lower cased too", {{"level", "ＳＴＤ"}},
                    "未知压缩等级 ｓｔｄ，可选: off/lossless/standard/aggressive/llm"},
        RefusalCase{"level checked before intensity", {{"level", "x"}, {"llm_intensity", "y"}},
                    "未知压缩等级 x，可选: off/lossless/standard/aggressive/llm"},
        RefusalCase{"intensity", {{"level", "llm"}, {"llm_intensity", "extreme"}},
                    "未知压缩强度，可选: conservative/balanced/aggressive"},
        RefusalCase{"code mode", {{"code_mode", "raw"}}, "未知代码处理档位，可选: protect/structural/scored"},
        RefusalCase{"tool argument mode", {{"tool_args_mode", "full"}}, "未知工具参数档位，可选: off/digest/scored"},
        RefusalCase{"scoring source before provider", {{"llm_source", "cloud"}, {"llm_api_provider", "nobody"}},
                    "未知打分来源，可选: local/api"},
        RefusalCase{"unknown provider shown trimmed", {{"llm_api_provider", "  nobody "}}, "未知供应商 nobody"},
        RefusalCase{"empty body", Json::object(), kMissing},
        RefusalCase{"array body", Json::array({1}), kMissing},
        RefusalCase{"only an empty intensity", {{"llm_intensity", ""}}, kMissing},
        RefusalCase{"only blank choices", {{"level", " \t"}, {"code_mode", "\u3000"}}, kMissing},
        RefusalCase{"a number counts as absent", {{"level", 3}}, kMissing},
        RefusalCase{"other types count as absent",
                    {{"llm_api_model", nullptr}, {"llm_api_provider", false}, {"llm_model_path", 7}}, kMissing},
        RefusalCase{"unknown members are not changes", {{"rate", "0.5"}}, kMissing}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// ---- Changes ----

struct ChangeCase {
  std::string label;
  Json body;
  std::vector<std::pair<std::string, Json>> expected;  // JSON pointer into the answer, value
};

class CompressionChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// Follows one change through the answer, a fresh read, the live state and the file. The stored
// file and the revision have to be read before the post, because the post alters both.
TEST_P(CompressionChangeTest, AppliesLiveSavesTheSectionAndAnswersTheFreshView) {
  const ChangeCase& c = GetParam();
  SettingsService service(base_config());
  const Json stored_before = service.stored();
  const auto revision = service.state().revision.load();
  auto [status, answer] = service.post("/config/compression", c.body);
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["persisted"], true);
  EXPECT_FALSE(answer.contains("warning"));
  for (const auto& [pointer, value] : c.expected) {
    // A pointer that leads nowhere yields null instead of throwing, so a missing member shows up
    // as a mismatch with its pointer printed.
    EXPECT_EQ(answer.value(Json::json_pointer(pointer), Json()), value) << pointer;
  }

  // The answer is the view as it now stands, with the save outcome.
  Json view = service.get("/config/compression").second;
  view["ok"] = true;
  view["persisted"] = true;
  EXPECT_EQ(answer, view);

  // Live everywhere at once: the settings, the shared compressor's copy, the snapshot.
  const CompressionCfg live = service.state().compression.get();
  // Reads the settings the shared compressor really uses and compares them with a fresh conversion
  // of the live configuration. A change that updated only the configuration would pass the view
  // checks and fail here.
  const CompressorSettings used = read_compressor_settings(*service.state().compressor.get());
  const CompressorSettings wanted = compressor_settings_from_config(live);
  EXPECT_EQ(used.enabled, wanted.enabled);
  EXPECT_EQ(used.threshold_lines, wanted.threshold_lines);
  EXPECT_EQ(used.threshold_chars, wanted.threshold_chars);
  EXPECT_EQ(used.min_saved_chars, wanted.min_saved_chars);
  EXPECT_EQ(used.list_budget_chars, wanted.list_budget_chars);
  EXPECT_EQ(used.dedup_min_chars, wanted.dedup_min_chars);
  EXPECT_EQ(config_snapshot(service.state())->compression, live);
  // One post is one step, however many settings it names. The step is also taken when the values
  // end up as they were, as in the row with an empty model path.
  EXPECT_EQ(service.state().revision.load(), revision + 1);

  // The file: the "compression" section is the live one, every other key as it was.
  Json expected = stored_before;
  // The section is replaced by the full serialized settings, not merged with the posted members,
  // while the rest is compared with the file as it stood before the post.
  expected["compression"] = serialize_compression_settings(live).value();
  EXPECT_EQ(service.stored(), expected);
}

// The numbers of the conservative intensity. The aggressive ones stand in their own row below: for
// example rate 0.2 against 0.4 here, and min_chars 600 against 1200.
const std::vector<std::pair<std::string, Json>> kConservative = {
    {"/effective/llm/intensity", "conservative"}, {"/effective/llm/rate", 0.4},
    {"/effective/llm/min_chars", 1200},           {"/effective/llm/min_keep_ratio", 0.3},
    {"/effective/llm/keep_score", 4.0},           {"/effective/llm/max_latency_ms", 1500}};

// Joins two lists of expectations. The first is taken by value, so the shared constant is never
// altered; in the conservative row, 4 entries and the 6 above make 10 checks.
std::vector<std::pair<std::string, Json>> with(std::vector<std::pair<std::string, Json>> a,
                                               const std::vector<std::pair<std::string, Json>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With both level and intensity given, the intensity's numbers must win, so the preset goes first.
// A provider is looked up without regard to case but stored as sent: " myprov " becomes "myprov".
// Empty text clears the provider and the API model, yet leaves the model path alone. The model
// name is the file name up to its last dot, "Tiny-Scorer.Q8_0" for the path given; a name whose
// only dot comes first stays whole, and "/" has no file name, so the path itself is used.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CompressionChangeTest,
    ::testing::Values(
        ChangeCase{"level in capitals with blanks applies the preset",
                   {{"level", " Aggressive "}},
                   {{"/level", "aggressive"}, {"/level_label", "激进"}, {"/affects_accuracy", true},
                    {"/effective/threshold_lines", 30}, {"/effective/threshold_chars", 1200},
                    {"/effective/min_saved_chars", 150}, {"/effective/dedup/min_chars", 400},
                    {"/effective/scope", "tool_output_only"}, {"/effective/llm/intensity", "balanced"}}},
        ChangeCase{"unicode blanks are trimmed", {{"level", "\u3000off\u00a0"}},
                   {{"/level", "off"}, {"/level_label", "关闭"}, {"/affects_accuracy", false},
                    {"/effective/enabled", false}}},
        ChangeCase{"lossless", {{"level", "lossless"}},
                   {{"/level", "lossless"}, {"/affects_accuracy", false}, {"/effective/min_saved_chars", 999999999}}},
        ChangeCase{"llm with conservative ends with the conservative numbers",
                   {{"level", "llm"}, {"llm_intensity", "Conservative"}},
                   with({{"/level", "llm"}, {"/level_label", "LLM 抽取"}, {"/effective/llm/enabled", true},
                         {"/effective/threshold_lines", 300}},
                        kConservative)},
        ChangeCase{"intensity alone keeps the level", {{"llm_intensity", "aggressive"}},
                   {{"/level", "standard"}, {"/effective/llm/intensity", "aggressive"}, {"/effective/llm/rate", 0.2},
                    {"/effective/llm/min_chars", 600}, {"/effective/llm/min_keep_ratio", 0.12},
                    {"/effective/llm/keep_score", 6.0}, {"/effective/llm/max_latency_ms", 900}}},
        ChangeCase{"modes and source are lower cased",
                   {{"code_mode", " PROTECT"}, {"tool_args_mode", "Scored"}, {"llm_source", "API "}},
                   {{"/effective/llm/code_mode", "protect"}, {"/effective/llm/tool_args_mode", "scored"},
                    {"/effective/llm/source", "api"}, {"/level", "standard"}}},
        ChangeCase{"provider in other case is stored as sent", {{"llm_api_provider", " myprov "}},
                   {{"/effective/llm/api_provider", "myprov"}}},
        ChangeCase{"a disabled provider is accepted", {{"llm_api_provider", "Sleeping"}},
                   {{"/effective/llm/api_provider", "Sleeping"}}},
        ChangeCase{"an empty provider clears it", {{"llm_api_provider", ""}}, {{"/effective/llm/api_provider", ""}}},
        ChangeCase{"an empty API model clears it", {{"llm_api_model", ""}}, {{"/effective/llm/api_model", ""}}},
        ChangeCase{"API model keeps its case", {{"llm_api_model", " Qwen-Scorer "}},
                   {{"/effective/llm/api_model", "Qwen-Scorer"}}},
        ChangeCase{"a number beside a text is ignored", {{"level", 3}, {"code_mode", "scored"}},
                   {{"/level", "standard"}, {"/effective/llm/code_mode", "scored"}}},
        ChangeCase{"an empty model path alone changes nothing", {{"llm_model_path", ""}},
                   {{"/effective/llm/model_path", "Qwen3.5-0.8B-Q4_K_M.gguf"},
                    {"/effective/llm/model", "qwen3.5-0.8b-q4_k_m"}}},
        ChangeCase{"a new model path names the model after its file",
                   {{"llm_model_path", " /opt/models/Tiny-Scorer.Q8_0.gguf "}},
                   {{"/effective/llm/model_path", "/opt/models/Tiny-Scorer.Q8_0.gguf"},
                    {"/effective/llm/model", "Tiny-Scorer.Q8_0"}}},
        ChangeCase{"a file named by its only dot is taken whole", {{"llm_model_path", "/opt/models/.gguf"}},
                   {{"/effective/llm/model", ".gguf"}}},
        ChangeCase{"a path without a file name is taken whole", {{"llm_model_path", "/"}},
                   {{"/effective/llm/model_path", "/"}, {"/effective/llm/model", "/"}}}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST(CompressionChange, DropsEveryPerModelEngineSoTheNextOneUsesTheNewLevel) {
  Json config = base_config();
  // The override gives "m-over" settings that differ from the shared ones, so an engine for it can
  // be built and then has to be renewed.
  config["models"] = {{"overrides", {{"m-over", {{"cache_mode", "off"}}}}}};
  SettingsService service(config);
  const ModelEngineHandle before = engine_for_model(service.state(), "m-over");
  ASSERT_TRUE(before);
  EXPECT_EQ(compression_level_of(before->compression), "standard");

  ASSERT_EQ(service.post("/config/compression", Json{{"level", "aggressive"}}).first, 200);
  // Must come before the next engine_for_model call, which puts an engine back. Empty at this
  // point means that the post itself dropped them.
  EXPECT_TRUE(service.state().engines.read([](const auto& engines) { return engines.empty(); }));
  const ModelEngineHandle after = engine_for_model(service.state(), "m-over");
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(compression_level_of(after->compression), "aggressive");
  EXPECT_EQ(read_compressor_settings(*after->compressor).threshold_lines, 30u);
  // The rebuilt engine takes the new level and still honours the model's own override.
  EXPECT_EQ(after->cache.mode, "off");
}

// A failed save is no refusal: the status stays 200, the new settings hold in all three live
// places and the revision moves. Only "persisted", the warning and the untouched saved_at tell
// that the file was not written.
TEST(CompressionChange, UnwritableFileKeepsTheChangeInForceAndSaysSo) {
  SettingsService service(base_config());
  // Done after the service is up, so that the save is the step that fails and not the start.
  service.make_folder_unwritable();
  const auto revision = service.state().revision.load();
  const auto saved_at = service.state().saved_at.load();
  auto [status, answer] = service.post("/config/compression", Json{{"level", "aggressive"}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["persisted"], false);
  EXPECT_EQ(answer["warning"], "压缩配置切换 仅本次进程生效，未能写回 config.json");
  EXPECT_EQ(answer["level"], "aggressive");
  EXPECT_EQ(service.state().compression.get().threshold_lines, 30u);
  EXPECT_EQ(read_compressor_settings(*service.state().compressor.get()).threshold_lines, 30u);
  EXPECT_EQ(config_snapshot(service.state())->compression.level, "aggressive");
  EXPECT_EQ(service.state().revision.load(), revision + 1);
  EXPECT_EQ(service.state().saved_at.load(), saved_at);
}

TEST(CompressionChange, MissingFileIsWrittenWholeFromTheLiveSettings) {
  SettingsService service(base_config());
  // Removed while the service runs, so the provider and upstream values found in the new file can
  // only come from memory. The body posted below names the level alone.
  std::filesystem::remove(service.config_path());
  auto [status, answer] = service.post("/config/compression", Json{{"level", "lossless"}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["persisted"], true);
  const Json stored = service.stored();
  EXPECT_EQ(stored["compression"]["level"], "lossless");
  EXPECT_EQ(stored["compression"]["min_saved_chars"], 999999999);
  EXPECT_EQ(stored["providers"]["active"], "MyProv");
  EXPECT_EQ(stored["upstream"]["base_url"], "https://up.example");
}

// ---- The local scoring server ----

struct ModelPathCase {
  std::string label;
  std::string path;  // "{model}" stands for the running model's path
  // Also the reverse of the expected "server_running" in the answer.
  bool stops;
  std::string model;  // the model name afterwards; empty: unchanged
};

class ScoringModelPath : public ::testing::TestWithParam<ModelPathCase> {};

// The process id is read before the post, since afterwards it is the only handle on a child that
// may be gone. A row that keeps the server must show the same id again, which rules out a stop
// followed by a restart.
TEST_P(ScoringModelPath, ANewModelStopsTheRunningServerAndTheSameOneLeavesIt) {
  const ModelPathCase& c = GetParam();
  // Owns the service, the scorer state and the child; the references below point into it and must
  // not outlive it.
  RunningScoringServer running("tolvane-scoring-path", Json{{"model", "stand-in"}});
  SettingsService& service = running.service();
  LlmScorerState& scorer = running.scorer();
  const std::filesystem::path& model = running.model();
  const int pid = running.pid();
  // Fatal because of the kill below: an id of 0 or -1 would address a group of processes instead
  // of the one child.
  ASSERT_GT(pid, 0);

  std::string path = c.path;
  // Swaps the 7 characters of "{model}" for the real path and keeps the text around them, so "
  // {model} " tests trimming and "{model}.old" yields a different file in the same folder.
  if (const auto at = path.find("{model}"); at != std::string::npos) path.replace(at, 7, model.string());
  auto [status, answer] = service.post("/config/compression", Json{{"llm_model_path", path}});
  ASSERT_EQ(status, 200) << answer;
  const LlmCfg after = service.state().compression.get().llm;
  EXPECT_EQ(after.model, c.model.empty() ? "stand-in" : c.model);
  // Read from the answer to the post, so the server has to be stopped before that answer is built.
  EXPECT_EQ(answer["llm_stats"]["server_running"], !c.stops);
  if (c.stops) {
    EXPECT_EQ(after.model_path, std::string(trim(path)));
    EXPECT_FALSE(llama_server_running(scorer.server));
    // Signal 0 sends nothing and only asks whether the process exists. A child that was killed but
    // not waited for would still exist and make this return 0.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  } else {
    EXPECT_EQ(after.model_path, model.string());
    EXPECT_TRUE(llama_server_running(scorer.server));
    EXPECT_EQ(test::scoring_child_pid(scorer), pid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ScoringModelPath,
    ::testing::Values(ModelPathCase{"the same path", "{model}", false, ""},
                      ModelPathCase{"the same path with blanks", "  {model} ", false, ""},
                      ModelPathCase{"an empty path", "", false, ""},
                      ModelPathCase{"a new gguf file", "/opt/models/next-scorer.gguf", true, "next-scorer"},
                      ModelPathCase{"the same folder another file", "{model}.old", true, "stand-in.gguf"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
