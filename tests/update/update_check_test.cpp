// Checks against a manifest from the test upstream: what each manifest leads to, the address
// that is fetched, the refusals of unverifiable updates, the status object and one check at a
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "support/parsed_json.hpp"
#include "update/update_fixture.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using json = Json;

// Compares whole lines, so an expected line has to be given in full, with its bracketed prefix.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One row of the table: what the upstream serves and what the check must leave behind. An empty
// log_line means that the log is not looked at, while an empty error_prefix demands that there is
// no error at all.
struct CheckCase {
  const char* name;
  int manifest_status;        // 0: no manifest is served at all (the upstream's 404)
  std::string manifest;       // the body
  std::string state;          // after the check
  std::string error_prefix;   // of "error"
  std::string version;        // the status's "version"
  std::string log_line;       // one line gui.log must have gained
};

// Each row runs on a fixture object of its own, so the status and the request counts of one case
// do not reach the next.
class CheckOutcome : public UpdateFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckOutcome, EndsInItsStateWithoutTouchingTheProgram) {
  const CheckCase& c = GetParam();
  if (c.manifest_status != 0) {
    upstream_.on("/version.json", [&c](const RecordedRequest&) {
      return ScriptedResponse::text(static_cast<std::uint16_t>(c.manifest_status), "application/json",
                                    c.manifest);
    });
  }
  const Json answer = check_for_update(status_, environment(), CheckMode::manual);
  EXPECT_EQ(answer["state"], c.state) << answer.dump();
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_prefix)) << answer.dump();
  // Any text starts with an empty prefix, so rows that expect no error need this exact comparison.
  if (c.error_prefix.empty()) {
    EXPECT_EQ(answer["error"], "") << answer.dump();
  }
  EXPECT_EQ(answer["version"], c.version) << answer.dump();
  // The call returns after the check has ended, so its own answer must already show the flag
  // released. A failed check has to set checked_at as well: it is 0 only before the first check.
  EXPECT_FALSE(answer["running"].get<bool>());
  EXPECT_GT(answer["checked_at"].get<std::int64_t>(), 0);
  if (!c.log_line.empty()) {
    EXPECT_TRUE(has_line(gui_lines(), c.log_line)) << c.log_line;
  }
  // Nothing was downloaded; the running program stays as it was.
  EXPECT_EQ(requests_for("/tolvane-new"), 0u);
  EXPECT_EQ(read_file_text(exe()), old_bytes_);
  EXPECT_FALSE(std::filesystem::exists(download()));
}

const std::string kDigest(64, 'a');
// Puts its arguments into the JSON text unescaped, so they must not contain quotes or backslashes.
// The default digest has a valid form, 64 hexadecimal digits, which leaves the version or the
// address as the deciding part of a row.
std::string manifest_of(const std::string& version, const std::string& url = "http://127.0.0.1:1/tolvane-new",
                        const std::string& sha = std::string(64, 'a')) {
  return "{\"version\":\"" + version + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOutcome,
    ::testing::Values(
        CheckCase{"manifest_404", 0, "", "error", "拉取清单失败: ", "", "[Update] 检查更新失败（不影响使用）: 拉取清单失败: HTTP 404"},
        CheckCase{"manifest_503", 503, "busy", "error", "拉取清单失败: HTTP 503", "", "[Update] 检查更新失败（不影响使用）: 拉取清单失败: HTTP 503"},
        CheckCase{"not_json", 200, "<html>", "error", "清单 JSON 解析失败: ", "", ""},
        CheckCase{"no_version", 200, R"({"url":"x"})", "error", "清单缺少 version 字段", "",
                  "[Update] 检查更新失败（不影响使用）: 清单缺少 version 字段"},
        CheckCase{"version_not_text", 200, R"({"version":12})", "error", "清单缺少 version 字段", "", ""},
        CheckCase{"not_an_object", 200, R"(["0.1.12"])", "error", "清单缺少 version 字段", "", ""},
        CheckCase{"equal", 200, manifest_of("0.1.11"), "uptodate", "", "0.1.11", "[Update] 已是最新版本"},
        CheckCase{"equal_longer", 200, manifest_of("0.1.11.0"), "uptodate", "", "0.1.11", "[Update] 已是最新版本"},
        CheckCase{"older", 200, manifest_of("0.1.10"), "uptodate", "", "0.1.11", "[Update] 已是最新版本"},
        CheckCase{"pre_release", 200, manifest_of("1.0-beta"), "uptodate", "", "0.1.11", "[Update] 已是最新版本"},
        CheckCase{"empty_part", 200, manifest_of("1..0"), "uptodate", "", "0.1.11", "[Update] 已是最新版本"},
        CheckCase{"zip_artefact", 200, manifest_of("0.1.12", "https://x/Tolvane.ZIP"), "uptodate", "", "0.1.11",
                  "[Update] 远端有 v0.1.12，但清单未提供本平台产物，跳过自动更新"},
        CheckCase{"no_url", 200, R"({"version":"V1.0"})", "uptodate", "", "0.1.11",
                  "[Update] 远端有 vV1.0，但清单未提供本平台产物，跳过自动更新"},
        CheckCase{"no_digest", 200, R"({"version":"0.1.12","url":"http://127.0.0.1:1/n"})", "error",
                  "清单缺少有效的 sha256（64 位十六进制），已拒绝安装未经校验的更新", "", ""},
        CheckCase{"digest_with_space", 200, manifest_of("0.1.12", "http://127.0.0.1:1/n", std::string(31, 'a') + " " + std::string(32, 'a')),
                  "error", "清单缺少有效的 sha256", "", ""},
        CheckCase{"digest_too_short", 200, manifest_of("0.1.12", "http://127.0.0.1:1/n", std::string(40, 'a')),
                  "error", "清单缺少有效的 sha256", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Names under .invalid never resolve, so an error that speaks of the address rule and not of a
// failed lookup shows that the address was judged first.
TEST_F(UpdateFixture, APlainHttpManifestElsewhereIsRefusedBeforeAnyConnection) {
  env_vars_["TOLVANE_UPDATE_URL"] = "http://updates.example.invalid/version.json";
  const Json answer = check_for_update(status_, environment(), CheckMode::manual);
  EXPECT_EQ(answer["state"], "error");
  EXPECT_EQ(answer["error"],
            "拉取清单失败: 清单地址须为 https（本机地址可用 http）: http://updates.example.invalid/version.json");
}

// Three checks run on one fixture, so the request counts add up from step to step. Each path
// serves the running version, which ends a check without a download.
TEST_F(UpdateFixture, AddressPrecedenceAgainstTheServer) {
  serve_manifest(R"({"version":"0.1.11"})", "/env.json");
  serve_manifest(R"({"version":"0.1.11"})", "/config.json");
  serve_manifest(R"({"version":"0.1.11"})", "/default.json");
  // Replaces the whole file. The next check has to read it again, since the last step expects a
  // new address to take effect on the same status store.
  auto write_config = [&](const std::string& url) {
    dir_.write_file("config.json", "{\"update\":{\"manifest_url\":\"" + url + "\"}}");
  };

  // The variable wins over the configuration.
  env_vars_["TOLVANE_UPDATE_URL"] = upstream_.url() + "/env.json";
  write_config(upstream_.url() + "/config.json");
  (void)check_for_update(status_, environment(), CheckMode::manual);
  // Both addresses would answer, so the two counts together show which one was chosen.
  EXPECT_EQ(requests_for("/env.json"), 1u);
  EXPECT_EQ(requests_for("/config.json"), 0u);

  // Without variables, the configuration's address, logged.
  env_vars_.clear();
  (void)check_for_update(status_, environment(), CheckMode::manual);
  EXPECT_EQ(requests_for("/config.json"), 1u);
  EXPECT_TRUE(has_line(gui_lines(),
                       "[Update] 使用 config.json 配置的更新清单地址: " + upstream_.url() + "/config.json"));

  // An ftp address in the configuration falls back to the default, logged.
  write_config("ftp://127.0.0.1/version.json");
  const Json answer = check_for_update(status_, environment(), CheckMode::manual);
  // A refused address in the configuration is not an error of the check: the fallback runs to a
  // normal outcome and only the log tells of it.
  EXPECT_EQ(answer["state"], "uptodate");
  // No variable is set at this point, so this request can come only from the default address.
  EXPECT_EQ(requests_for("/default.json"), 1u);
  EXPECT_TRUE(has_line(gui_lines(),
                       "[Update] config.json 的 update.manifest_url 非法（非 http/https），回退默认: "
                       "ftp://127.0.0.1/version.json"));
}

TEST_F(UpdateFixture, StatusObjectHasItsTenMembersFromTheStart) {
  const Json answer = status_.to_json();
  const Json expected = json::parse(R"({"checked_at":0,"current":"0.1.11","downloaded":0,"error":"",
      "interval_s":3600,"notes":"","running":false,"state":"idle","total":0,"version":""})");
  // Equality of the whole object fails on a missing member as well as on an additional one, so a
  // new status member has to be added here too.
  EXPECT_EQ(answer, expected) << answer.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 10u);
  // The interval is stored directly, not through update(), and to_json() must show the new value
  // at once.
  status_.interval_s.store(900);
  EXPECT_EQ(status_.to_json()["interval_s"], 900);
}

TEST_F(UpdateFixture, TwoQuickChecksRunOneAndShowRunningMeanwhile) {
  upstream_.on("/version.json", [](const RecordedRequest&) {
    ScriptedResponse answer = ScriptedResponse::json(200, R"({"version":"0.1.11"})");
    // Holds the first check open while the second start, the running flag and the manual check are
    // looked at. Without the delay it could finish first and the expectations would depend on
    // timing.
    answer.head_delay = 800ms;
    return answer;
  });
  // Both calls return while the manifest is still outstanding, so "checking" has to be set before
  // the call answers, not later by the work it starts.
  const Json first = start_update_check(status_, environment());
  const Json second = start_update_check(status_, environment());
  EXPECT_EQ(first["state"], "checking");
  EXPECT_EQ(second["state"], "checking");
  // Once the request has arrived, the check is known to be waiting for its answer, which makes the
  // running flag predictable.
  ASSERT_TRUE(upstream_.wait_for_requests(1, 5s));
  EXPECT_TRUE(status_.to_json()["running"].get<bool>());
  // A check that finds one running returns at once and changes nothing.
  const Json meanwhile = check_for_update(status_, environment(), CheckMode::manual);
  EXPECT_EQ(meanwhile["state"], "checking");
  EXPECT_TRUE(meanwhile["running"].get<bool>());
  // Waits for at most 500 times 10 ms, 5 seconds, until the check has released the flag; only then
  // is its final state read.
  for (int i = 0; i < 500 && status_.running.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status_.to_json()["state"], "uptodate");
  // Leaves time for a second check that was merely queued to send its request; otherwise a count
  // of 1 could be read too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests_for("/version.json"), 1u);
}

TEST_F(UpdateFixture, AManualCheckShowsCheckingWithTheLastOutcomeCleared) {
  // The upstream's handler writes the snapshot while the test polls for it, so both sides take
  // this mutex.
  std::mutex mutex;
  std::optional<Json> seen;  // the status while the manifest is being fetched
  upstream_.on("/version.json", [&](const RecordedRequest&) {
    {
      std::lock_guard lock(mutex);
      // Taken before the manifest is answered, the moment at which the check has begun but has no
      // outcome yet.
      seen = status_.to_json();
    }
    return ScriptedResponse::json(200, R"({"version":"0.1.11"})");
  });
  // Both ways to start a manual check must clear the previous outcome alike.
  for (const bool started_on_its_own_thread : {true, false}) {
    SCOPED_TRACE(started_on_its_own_thread ? "start_update_check" : "check_for_update");
    // Fills the fields with values that differ from the cleared ones, so the empty texts and zeros
    // expected below can only come from the check itself. The 1 in checked_at stands for an old
    // time that a new one must exceed.
    status_.update([](UpdateStatus& st) {
      st.state = UpdateState::error;
      st.error = "earlier failure";
      st.notes = "earlier notes";
      st.downloaded = 5;
      st.total = 9;
      st.checked_at = 1;
    });
    {
      // Without this the second pass would take the first pass's snapshot for its own.
      std::lock_guard lock(mutex);
      seen.reset();
    }
    if (started_on_its_own_thread) {
      const Json answer = start_update_check(status_, environment());
      EXPECT_EQ(answer["state"], "checking");
      EXPECT_EQ(answer["error"], "");
    } else {
      (void)check_for_update(status_, environment(), CheckMode::manual);
    }
    const auto fetched = [&] {
      std::lock_guard lock(mutex);
      return seen.has_value();
    };
    // Waits for the snapshot and for the end of the check. The second condition matters to the
    // next pass: a check that finds another one running returns without fetching anything.
    for (int i = 0; i < 500 && (!fetched() || status_.running.load()); ++i) std::this_thread::sleep_for(10ms);
    // Locked only after the wait, because fetched() takes the same mutex and it is not recursive.
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["state"], "checking");
    EXPECT_EQ((*seen)["error"], "");
    EXPECT_EQ((*seen)["notes"], "");
    EXPECT_EQ((*seen)["downloaded"], 0);
    EXPECT_EQ((*seen)["total"], 0);
    // The snapshot precedes the outcome, so checked_at has to be set when a check starts, not just
    // when it ends.
    EXPECT_GT((*seen)["checked_at"].get<std::int64_t>(), 1);
  }
}

TEST_F(UpdateFixture, ABackgroundCheckKeepsAWaitingDownloadAndAManualOneRepeatsIt) {
  offer(program_bytes(4096), "0.1.12");
  // "done" means downloaded and waiting for a restart. The rest of the test builds on this state
  // and on the one download counted next.
  ASSERT_EQ(check_for_update(status_, environment(), CheckMode::manual)["state"], "done");
  EXPECT_EQ(requests_for("/tolvane-new"), 1u);

  // Background, same version: stays "done", only checked_at changes.
  status_.update([](UpdateStatus& st) { st.checked_at = 1; });
  const Json background = check_for_update(status_, environment(), CheckMode::background);
  EXPECT_EQ(background["state"], "done");
  EXPECT_EQ(background["version"], "0.1.12");
  // The value was put back to 1 beforehand, so a refresh is visible even if both checks get the
  // same clock reading.
  EXPECT_GT(background["checked_at"].get<std::int64_t>(), 1);
  EXPECT_EQ(requests_for("/tolvane-new"), 1u);
  EXPECT_TRUE(has_line(gui_lines(), "[Update] v0.1.12 已下载待重启，跳过重复下载"));

  // Background failure: "done" stays, the message is kept.
  serve_manifest("not json");
  // With nothing waiting, the same manifest error leads to "error", as in the table. Here the
  // finished download outranks it: the state stays "done" and only the message reports the
  // failure.
  const Json failed = check_for_update(status_, environment(), CheckMode::background);
  EXPECT_EQ(failed["state"], "done");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("清单 JSON 解析失败: "));

  // Manual, same version: "checking" first, then downloads again.
  offer(program_bytes(4096), "0.1.12");
  // The state is "done" before and after, so only the request count, now 2, tells a repeated
  // download from a skipped one.
  EXPECT_EQ(check_for_update(status_, environment(), CheckMode::manual)["state"], "done");
  EXPECT_EQ(requests_for("/tolvane-new"), 2u);
}

TEST_F(UpdateFixture, ASuccessfulDownloadTellsTheTrayOrLogsWhyNot) {
  offer(program_bytes(2048), "0.1.12");
  const Json answer = check_for_update(status_, environment(), CheckMode::manual);
  ASSERT_EQ(answer["state"], "done") << answer.dump();
  EXPECT_EQ(answer["notes"], "修复若干问题");
  // Both numbers equal the size of the offered program, 2048 bytes, once the download is complete.
  EXPECT_EQ(answer["downloaded"], 2048);
  EXPECT_EQ(answer["total"], 2048);
  const std::vector<UpdateBalloon> shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Tolvane 已更新");
  // The notes follow the fixed sentence after a line break; with empty notes the break is left out
  // too, as the balloon text test shows.
  EXPECT_EQ(shown[0].text, "新版本 v0.1.12 已下载完成，点击主界面右下角「立即重启」即可应用。\n修复若干问题");

  // Without a notifier of either kind, the line says why nothing was shown.
  UpdateStatusStore fresh;
  // A separate store for each part lets its check begin without the earlier download.
  UpdateEnvironment env = environment();
  env.notify = nullptr;
  // This notifier is set apart from the environment object, so clearing env.notify alone would not
  // be enough to reach the logged line.
  set_update_notifier(nullptr);
  ASSERT_EQ(check_for_update(fresh, env, CheckMode::manual)["state"], "done");
  EXPECT_TRUE(has_line(gui_lines(), "[Tray] 气泡通知失败：主窗口句柄不可用（Tolvane 已更新）"));

  // A notifier that fails.
  UpdateStatusStore third;
  env.notify = [](const UpdateBalloon&) -> Result<void> { return Error{"no tray"}; };
  // A balloon that cannot be shown costs a log line only; the download still counts as done.
  ASSERT_EQ(check_for_update(third, env, CheckMode::manual)["state"], "done");
  EXPECT_TRUE(has_line(gui_lines(), "[Tray] 气泡通知发送失败: Tolvane 已更新"));
}

// Counts the UTF-16 units of UTF-8 text without validating it. Continuation bytes (10xxxxxx) are
// skipped. A lead byte from 0xF0 up begins a character that needs a surrogate pair and counts two,
// any other counts one. "新x😀" has 3 + 1 + 4 bytes and gives 1 + 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

TEST(UpdateBalloonText, CutToTheTraysLimitsWithoutSplittingACharacter) {
  const UpdateBalloon plain = update_balloon("0.1.12", "");
  EXPECT_EQ(plain.text, "新版本 v0.1.12 已下载完成，点击主界面右下角「立即重启」即可应用。");
  // Measured, not written as a number, so the lengths below follow when the sentence changes.
  const std::size_t fixed = utf16_units(plain.text);
  EXPECT_EQ(utf16_units(update_balloon("0.1.12", std::string(300, 'x')).text), 255u);
  // The emoji takes two units and would end at 256: it is left out whole.
  const std::string notes = std::string(255 - fixed - 2, 'x') + "😀";
  // The sentence, the line break and the x's make fixed + 1 + (255 - fixed - 2) = 254 units; the
  // emoji would bring them to 256, one over the limit of 255.
  const UpdateBalloon cut = update_balloon("0.1.12", notes);
  EXPECT_EQ(cut.text, plain.text + "\n" + std::string(255 - fixed - 2, 'x'));
  // With one x fewer, 253 units come before the emoji and it ends exactly at 255, so it stays.
  const UpdateBalloon fits = update_balloon("0.1.12", std::string(255 - fixed - 3, 'x') + "😀");
  EXPECT_TRUE(fits.text.ends_with("😀"));
  EXPECT_EQ(cut.title, "Tolvane 已更新");
}

TEST(UpdateIntervalSetting, ClampedTo300Through3600) {
  struct Case {
    std::string config;
    std::uint64_t seconds;
    std::optional<std::string> line;
  };
  // Whole numbers outside the range move to the nearer bound and are logged: 60 becomes 300, 7200
  // becomes 3600. A value of another kind, such as text, a negative number or a fraction, gives
  // the default 3600 without a line. So -5 does not become 300.
  const std::vector<Case> cases = {
      {R"({"update":{"check_interval_s":60}})", 300,
       "[Update] update.check_interval_s=60 不在合理区间，已调整为 300s"},
      {R"({"update":{"check_interval_s":7200}})", 3600,
       "[Update] update.check_interval_s=7200 不在合理区间，已调整为 3600s"},
      {R"({"update":{"check_interval_s":900}})", 900, std::nullopt},
      {R"({"update":{"check_interval_s":"900"}})", 3600, std::nullopt},
      {R"({"update":{"check_interval_s":-5}})", 3600, std::nullopt},
      {R"({"update":{"check_interval_s":900.5}})", 3600, std::nullopt},
      {R"({"update":{}})", 3600, std::nullopt},
      {R"([])", 3600, std::nullopt},
  };
  for (const Case& c : cases) {
    const UpdateCheckInterval interval = configured_update_interval(json::parse(c.config));
    EXPECT_EQ(interval.seconds, c.seconds) << c.config;
    EXPECT_EQ(interval.log_line, c.line) << c.config;
  }
  // No configuration at all counts like one without the setting.
  EXPECT_EQ(configured_update_interval(std::nullopt).seconds, 3600u);
}

TEST(UpdateIntervalSetting, ReadFromTheConfigurationFile) {
  struct Case {
    std::string document;
    std::uint64_t seconds;
    std::string log_line;
  };
  // Zero is a whole number below the range, so it is raised to 300 and logged, unlike -5, which is
  // ignored. An "update" that is not an object is passed over in the same way as a missing one.
  const std::vector<Case> cases = {
      {R"({"update":{"check_interval_s":60}})", 300,
       "[Update] update.check_interval_s=60 不在合理区间，已调整为 300s"},
      {R"({"update":{"check_interval_s":7200}})", 3600,
       "[Update] update.check_interval_s=7200 不在合理区间，已调整为 3600s"},
      {R"({"update":{"check_interval_s":900}})", 900, ""},
      {R"({"update":{"check_interval_s":0}})", 300,
       "[Update] update.check_interval_s=0 不在合理区间，已调整为 300s"},
      {R"({"update":{"check_interval_s":"900"}})", 3600, ""},
      {R"({"update":{"check_interval_s":-5}})", 3600, ""},
      {R"({"update":{"check_interval_s":900.5}})", 3600, ""},
      {R"({"update":3})", 3600, ""},
      {R"({})", 3600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    TempDir dir;
    const auto path = dir.write_file("config.json", c.document);
    const UpdateCheckInterval interval = update_interval_from_config(path.string());
    EXPECT_EQ(interval.seconds, c.seconds);
    // An absent line and an empty one look the same here; the test before this one tells them
    // apart.
    EXPECT_EQ(interval.log_line.value_or(""), c.log_line);
  }
  // A file that cannot be read leads to the default, not to a failure.
  EXPECT_EQ(update_interval_from_config("/nonexistent/config.json").seconds, 3600u);
}

}  // namespace
}  // namespace tolvane
