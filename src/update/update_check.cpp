/*
 * Takes an update check from the manifest to the installed program and records the outcome in the
 * shared status. check_for_update claims the `running` flag, lets run_check do the work and turns
 * its Finding into the final state, log line and balloon. run_check reads the configuration, picks
 * proxy and address, fetches the manifest and hands a newer version to
 * download_and_install_update. Manual checks run on a detached thread and background ones in an
 * endless loop; both go through the same flag. The notifier is process-wide and has a mutex of its
 * own.
 */
#include "update/update_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/unicode.hpp"
#include "common/unix_time.hpp"
#include "config/app_paths.hpp"
#include "config/config_load.hpp"
#include "config/service_log.hpp"
#include "net/curl_engine.hpp"
#include "net/http_client.hpp"
#include "update/update_install.hpp"
#include "update/update_manifest.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBalloonTitle = "Tolvane 已更新";
// The kind of program a manifest offers for this platform, named in the log.
constexpr std::string_view kArtefactKind = "LinuxExe";

std::mutex notifier_mutex;  // guards process_notifier
UpdateNotifier process_notifier;

// At most `units` UTF-16 code units, never splitting a character.
std::string cut_utf16_units(std::string_view text, std::size_t units) {
  // Both counters advance by whole characters: `at` in bytes, `used` in UTF-16 units. With a limit
  // of 63 and 62 units used, a four-byte character needs a surrogate pair, would make 64 and is
  // left out whole.
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = length == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    at += length;
  }
  // `at` can pass the end when the last character's bytes are incomplete, hence the min.
  return std::string(text.substr(0, std::min(at, text.size())));
}

std::optional<Json> read_config_document(const fs::path& path) {
  Result<Json> document = read_newer_config_file(path.string());
  // An unreadable file counts as no configuration: the check still runs, without a proxy and with
  // no document to take a manifest address from.
  if (!document.ok()) return std::nullopt;
  return std::move(document).value();
}

// The proxy of update traffic: the configuration's "proxy" when it is enabled with an address
// (its exclusion list is not applied); an unusable address goes direct, with a log line.
ProxyRoute update_proxy_route(const std::optional<Json>& document) {
  if (!document || !document->is_object()) return {};
  const auto proxy = document->find("proxy");
  if (proxy == document->end() || !proxy->is_object()) return {};
  const auto enabled = proxy->find("enabled");
  // The type is tested before get<bool>, which throws on any other type; a string "true" therefore
  // leaves the proxy off.
  if (enabled == proxy->end() || !enabled->is_boolean() || !enabled->get<bool>()) return {};
  const std::optional<std::string> url = manifest_string_field(*proxy, "url");
  if (!url) return {};
  Result<std::string> parsed = parse_proxy_url(*url);
  if (!parsed.ok()) {
    append_gui_log_line("[Update] 代理地址无效，按直连处理: " + parsed.error_message());
    return {};
  }
  return ProxyRoute{ProxyRoute::Mode::proxy, parsed.value(), ""};
}

// The manifest's body, or the failure text of the check.
Result<Json> fetch_manifest(const std::string& url, const ProxyRoute& proxy,
                            std::chrono::milliseconds timeout) {
  // Code is only ever installed on the word of a manifest nobody on the way could change.
  if (!update_address_allowed(url)) {
    return Error{"拉取清单失败: 清单地址须为 https（本机地址可用 http）: " + url};
  }
  auto engine = CurlEngine::create();
  if (!engine.ok()) return Error{"HTTP 客户端构建失败: " + engine.error_message()};
  HttpClient client(std::move(engine.value()), proxy);
  UpstreamRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = timeout;
  request.connect_timeout = timeout;
  request.follow_redirects = false;  // a redirect could leave the allowed addresses
  Result<UpstreamResponse> response = client.send_blocking(std::move(request));
  if (!response.ok()) return Error{"拉取清单失败: " + response.error_message()};
  if (response->status() >= 400 && response->status() <= 599) {
    return Error{"拉取清单失败: HTTP " + std::to_string(response->status())};
  }
  Result<std::string> body = response->read_all_blocking();
  if (!body.ok()) return Error{"拉取清单失败: " + body.error_message()};
  Result<Json> manifest = parse_json(body.value());
  if (!manifest.ok()) return Error{"清单 JSON 解析失败: " + manifest.error_message()};
  return std::move(manifest).value();
}

void show_balloon(const UpdateEnvironment& env, std::string_view version, std::string_view notes) {
  const UpdateBalloon balloon = update_balloon(version, notes);
  // The check's own notifier wins over the process's. The shared one is copied under the lock and
  // called after its release, so a slow notifier does not hold up set_update_notifier, and one
  // that calls it cannot deadlock.
  UpdateNotifier notify = env.notify;
  if (!notify) {
    std::lock_guard lock(notifier_mutex);
    notify = process_notifier;
  }
  if (!notify) {
    append_gui_log_line("[Tray] 气泡通知失败：主窗口句柄不可用（" + balloon.title + "）");
    return;
  }
  if (Result<void> shown = notify(balloon); !shown.ok()) {
    append_gui_log_line("[Tray] 气泡通知发送失败: " + balloon.title);
  }
}

// What one check found, before the status is written.
struct Finding {
  // installed and failed carry data for the status; done_already means that run_check has already
  // written and logged what there is to say.
  enum class Kind { uptodate, done_already, installed, failed } kind;
  std::string message;  // failed
  std::string version;  // installed
  std::string notes;    // installed
};

// Leaves the final state to the caller, through the Finding. Version, artefact, digest and an
// earlier download of the same version are tested before the status turns to downloading, so a
// check that ends at one of them never shows a download.
Finding run_check(UpdateStatusStore& status, const UpdateEnvironment& env) {
  const std::optional<Json> document = read_config_document(env.config_path);
  const ProxyRoute proxy = update_proxy_route(document);
  const ManifestAddress address =
      choose_manifest_address(env.env_var, document, env.default_manifest_url);
  if (address.log_line) append_gui_log_line(*address.log_line);
  Result<Json> fetched = fetch_manifest(address.url, proxy, env.manifest_timeout);
  if (!fetched.ok()) return {Finding::Kind::failed, fetched.error_message(), {}, {}};
  const Json& manifest = fetched.value();
  // The end iterator only gives the variable a value for a non-object; the is_object test below
  // comes first, so it is never dereferenced.
  const auto version_member = manifest.is_object() ? manifest.find("version") : manifest.end();
  if (!manifest.is_object() || version_member == manifest.end() || !version_member->is_string()) {
    return {Finding::Kind::failed, "清单缺少 version 字段", {}, {}};
  }
  const std::string version(trim(version_member->get_ref<const std::string&>()));
  // An equal or older version ends here, before "url" and "sha256" are read, so a manifest for the
  // current version may lack both.
  if (!version_is_newer(version, kOwnVersion)) return {Finding::Kind::uptodate, {}, {}, {}};

  const std::optional<std::string> url = manifest_string_field(manifest, "url");
  if (!offers_platform_artefact(url)) {
    append_gui_log_line("[Update] 远端有 v" + version + "，但清单未提供本平台产物，跳过自动更新");
    return {Finding::Kind::uptodate, {}, {}, {}};
  }
  // No program is installed without a digest to hold it to.
  const std::optional<std::string> stated = manifest_string_field(manifest, "sha256");
  const std::optional<std::string> sha256 = stated ? normalized_sha256(*stated) : std::nullopt;
  if (!sha256) {
    return {Finding::Kind::failed, "清单缺少有效的 sha256（64 位十六进制），已拒绝安装未经校验的更新",
            {}, {}};
  }

  bool already = false;
  // State done means this version already stands at the executable's path. Installing it again
  // would move it into the archive in place of the old program kept there, besides repeating the
  // download. The test and the new check time share one update call.
  status.update([&](UpdateStatus& st) {
    if (st.state == UpdateState::done && !st.version.empty() && st.version == version) {
      st.checked_at = unix_now();
      already = true;
    }
  });
  if (already) {
    append_gui_log_line("[Update] v" + version + " 已下载待重启，跳过重复下载");
    return {Finding::Kind::done_already, {}, {}, {}};
  }

  append_gui_log_line("[Update] 发现新版本 v" + version + "（当前 v" + std::string(kOwnVersion) +
                      "），开始下载 " + std::string(kArtefactKind) + ": " + *url);
  // The counters restart at zero and the old notes go; the new notes enter the status only once
  // the install has succeeded.
  status.update([&](UpdateStatus& st) {
    st.state = UpdateState::downloading;
    st.version = version;
    st.notes.clear();
    st.error.clear();
    st.downloaded = 0;
    st.total = 0;
  });
  const std::string notes = manifest_string_field(manifest, "notes").value_or("");
  Result<fs::path> exe = env.own_executable();
  if (!exe.ok()) return {Finding::Kind::failed, "无法定位自身 exe: " + exe.error_message(), {}, {}};
  InstallSettings settings;
  settings.exe = exe.value();
  settings.data_dir = env.data_dir;
  settings.proxy = proxy;
  settings.read_timeout = env.download_timeout;
  settings.files = env.files;
  if (Result<void> installed = download_and_install_update(status, *url, sha256, settings);
      !installed.ok()) {
    return {Finding::Kind::failed, installed.error_message(), {}, {}};
  }
  return {Finding::Kind::installed, {}, version, notes};
}

// A manual check's start as the status shows it: checking, with the last one's outcome cleared.
void show_checking(UpdateStatus& st) {
  st.state = UpdateState::checking;
  st.error.clear();
  st.notes.clear();
  st.downloaded = 0;
  st.total = 0;
  st.checked_at = unix_now();
}

}  // namespace

// An empty notifier disconnects the current one; a balloon whose notifier was already copied still
// goes to the old one.
void set_update_notifier(UpdateNotifier notifier) {
  std::lock_guard lock(notifier_mutex);
  process_notifier = std::move(notifier);
}

UpdateBalloon update_balloon(std::string_view version, std::string_view notes) {
  std::string text = "新版本 v" + std::string(version) + " 已下载完成，点击主界面右下角「立即重启」即可应用。";
  // The notes come last, so the cut at 255 units takes from them before it reaches the restart
  // instruction.
  if (!notes.empty()) text += "\n" + std::string(notes);
  return {cut_utf16_units(kBalloonTitle, 63), cut_utf16_units(text, 255)};
}

UpdateCheckInterval configured_update_interval(const std::optional<Json>& document) {
  if (!document || !document->is_object()) return {};
  const auto update = document->find("update");
  if (update == document->end() || !update->is_object()) return {};
  const auto value = update->find("check_interval_s");
  if (value == update->end() || !value->is_number_integer()) return {};
  // Negative numbers must leave before the unsigned read, where -1 would become a huge value and
  // be clamped to 3600 with a log line instead of falling back silently.
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return {};
  const std::uint64_t given = value->get<std::uint64_t>();
  // 60 becomes 300 and 7200 becomes 3600, each with a log line; 600 stays as it is, without one.
  const std::uint64_t clamped = std::clamp<std::uint64_t>(given, 300, 3600);
  if (clamped == given) return {clamped, std::nullopt};
  return {clamped, "[Update] update.check_interval_s=" + std::to_string(given) + " 不在合理区间，已调整为 " +
                       std::to_string(clamped) + "s"};
}

UpdateCheckInterval update_interval_from_config(std::string_view config_path) {
  Result<Json> document = read_newer_config_file(config_path);
  if (!document) return {};
  return configured_update_interval(std::move(document.value()));
}

Result<fs::path> own_executable_path() {
  // The static is initialised once, even with several threads calling. A failure is kept as well:
  // later calls return the same error without reading the link again.
  static const Result<fs::path> path = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return exe;
  }();
  return path;
}

// `notify` stays empty, so balloons go to whichever notifier is connected when the download ends,
// not when the environment is built.
UpdateEnvironment process_update_environment() {
  UpdateEnvironment env;
  env.config_path = app_paths().config_path;
  env.data_dir = app_paths().data_dir;
  env.own_executable = own_executable_path;
  env.env_var = [](std::string_view name) { return env_var_non_empty(name); };
  env.default_manifest_url = std::string(kDefaultManifestUrl);
  return env;
}

Json check_for_update(UpdateStatusStore& status, const UpdateEnvironment& env, CheckMode mode) {
  // The exchange tests and claims the flag in one step, so of two simultaneous callers only one
  // proceeds. From here on the flag has to be cleared at the end, or no later check could run.
  if (status.running.exchange(true)) return status.to_json();
  if (mode == CheckMode::manual) status.update(show_checking);
  Finding finding;
  // A std::exception becomes a failed finding; if it escaped, `running` would stay set, and on the
  // detached thread it would end the program.
  try {
    finding = run_check(status, env);
  } catch (const std::exception& e) {
    finding = {Finding::Kind::failed, e.what(), {}, {}};
  }
  switch (finding.kind) {
    case Finding::Kind::installed:
      status.update([&](UpdateStatus& st) {
        st.state = UpdateState::done;
        st.version = finding.version;
        st.notes = finding.notes;
        st.error.clear();
        st.downloaded = st.total;
        st.checked_at = unix_now();
      });
      append_gui_log_line("[Update] 已下载 v" + finding.version + "，下次启动生效");
      show_balloon(env, finding.version, finding.notes);
      break;
    case Finding::Kind::uptodate:
      status.update([](UpdateStatus& st) {
        // done here is an installed update waiting for its restart, and it outlives this outcome.
        if (st.state != UpdateState::done) st.state = UpdateState::uptodate;
        st.version = std::string(kOwnVersion);
        st.error.clear();
        st.checked_at = unix_now();
      });
      append_gui_log_line("[Update] 已是最新版本");
      break;
    case Finding::Kind::failed:
      status.update([&](UpdateStatus& st) {
        // A background check never hides a download waiting for its restart.
        if (!(mode == CheckMode::background && st.state == UpdateState::done)) {
          // A background check gets here too when it fails after the status turned to downloading,
          // as the state is then no longer done.
          st.state = UpdateState::error;
        }
        st.error = finding.message;
        st.checked_at = unix_now();
      });
      append_gui_log_line("[Update] 检查更新失败（不影响使用）: " + finding.message);
      break;
    case Finding::Kind::done_already:
      break;
  }
  // Released only after the outcome is written, so that the next check cannot have its progress
  // overwritten by this one's result.
  status.running.store(false);
  return status.to_json();
}

Json start_update_check(UpdateStatusStore& status, UpdateEnvironment env) {
  if (status.running.load()) return status.to_json();
  // Set before the thread starts, so the object returned below can already show the check.
  // check_for_update sets it again once it holds the flag.
  status.update(show_checking);
  // The detached thread owns its environment but only refers to `status`, which must therefore
  // outlive the check.
  std::thread([&status, env = std::move(env)] {
    (void)check_for_update(status, env, CheckMode::manual);
  }).detach();
  return status.to_json();
}

Json start_update_check() {
  return start_update_check(process_update_status(), process_update_environment());
}

void run_update_check_loop() {
  UpdateStatusStore& status = process_update_status();
  // Built once for the life of the loop; the configuration file it names is still read anew by
  // each check.
  const UpdateEnvironment env = process_update_environment();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (;;) {
    (void)check_for_update(status, env, CheckMode::background);
    // Read after the check, so a changed interval applies from the next pause, not to one already
    // under way.
    const std::uint64_t pause = status.interval_s.load();
    append_gui_log_line("[Update] 下次检查将在 " + std::to_string(pause) + "s 后");
    std::this_thread::sleep_for(std::chrono::seconds(pause));
  }
}

}  // namespace tolvane
