/*
 * Carries out one configuration change from body to report. check_change gathers the snapshot, the
 * candidate, the restored body and the remarks in a CheckedChange, and nothing live is touched
 * until it succeeds. The document for the file is built from the stored file plus the restored
 * body, not from the candidate. A dry run reports and ends there; otherwise apply_live puts the
 * candidate in force and save_document writes the file, in that order, under the lock for saves.
 */
#include "api/config_change.hpp"

#include <algorithm>
#include <mutex>

#include "api/config_candidate.hpp"
#include "api/config_checks.hpp"
#include "api/config_fields.hpp"
#include "api/effective_summary.hpp"
#include "api/live_config.hpp"
#include "api/settings_store.hpp"
#include "cache/cache_layer.hpp"
#include "compress/compressor.hpp"
#include "compress/llama_server.hpp"
#include "config/config_cipher.hpp"
#include "config/config_save.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

using Texts = std::vector<std::string>;

// What the checks hand on to the report and the apply.
struct CheckedChange {
  // The snapshot the candidate was built from. Holding it keeps the old configuration alive for
  // the restart comparison.
  std::shared_ptr<const Config> before;
  Config candidate;
  // The body with masks restored and addresses decrypted. It still holds only what the caller
  // sent, which is why the file document and the list of applied sections come from it.
  Json prepared;
  Texts warnings;
  Texts ignored;
};

std::variant<CheckedChange, ConfigApiError> check_change(const AppState& state, const Json& body,
                                                         const ConfigChangeFlags& flags) {
  if (!body.is_object()) return new_config_api_error("", "请求体必须是 JSON 对象");
  if (body.empty()) return new_config_api_error("", "请求体为空，没有要修改的配置");
  CheckedChange change;
  // Run on the raw body before the costlier steps. Names to report are gathered in ignored, and
  // strict mode is passed on for the callers that replace.
  if (auto e = collect_unknown_config_keys(body, "", change.ignored, flags.strict_unknown)) return *e;
  // Taken once, so masks are restored from the same configuration the change is laid over.
  change.before = config_snapshot(state);
  auto prepared = prepare_config_body(body, *change.before);
  if (auto* e = std::get_if<ConfigApiError>(&prepared)) return *e;
  change.prepared = std::move(std::get<Json>(prepared));
  auto candidate = build_config_candidate(*change.before, change.prepared, flags.merge);
  if (auto* e = std::get_if<ConfigApiError>(&candidate)) return *e;
  change.candidate = std::move(std::get<Config>(candidate));
  if (auto e = check_config_candidate(change.candidate, change.prepared, change.warnings)) return *e;
  return change;
}

// The file's document with the change's sections laid over it: unknown keys inside a section
// are kept, unknown top-level keys are not; unchanged addresses keep their stored cipher.
Json build_stored_document(const AppState& state, const Json& prepared, bool merge) {
  // A missing file starts from an empty object, so it then receives only the sections of this
  // change and not the whole live configuration.
  Json document = load_config_document(state).value_or(Json::object());
  if (!document.is_object()) document = Json::object();
  // Collected before the overlay, which may overwrite the stored addresses with plain ones.
  const StoredCipherMap ciphers = collect_stored_base_url_ciphers(document);
  for (auto it = prepared.begin(); it != prepared.end(); ++it) {
    if (!is_known_config_section(it.key())) continue;
    const auto stored = document.find(it.key());
    // Merging needs an object on both sides. Otherwise the section is replaced or, when null,
    // erased, even in a merge.
    if (merge && stored != document.end() && stored->is_object() && it->is_object()) {
      merge_json_objects(*stored, *it);
    } else if (it->is_null()) {
      document.erase(it.key());
    } else {
      document[it.key()] = *it;
    }
  }
  // Stored ciphers go back first and encryption follows, so the document returned for writing has
  // passed through both.
  keep_stored_base_url_ciphers(document, ciphers);
  encrypt_provider_base_urls(document);
  return document;
}

Texts applied_sections(const Json& prepared) {
  Texts applied;
  for (auto it = prepared.begin(); it != prepared.end(); ++it) {
    // A section counts as applied because it was sent, even if its values equal the current ones.
    if (is_known_config_section(it.key())) applied.push_back(it.key());
  }
  std::sort(applied.begin(), applied.end());
  return applied;
}

// Two sections are the same when their JSON forms are; one without a JSON form has changed.
template <typename Section, typename Serialize>
bool same_section(const Section& a, const Section& b, Serialize serialize) {
  auto left = serialize(a);
  auto right = serialize(b);
  // A serialisation that fails on either side leads to a rebuild, which costs time but cannot
  // leave an outdated part running.
  return left.ok() && right.ok() && *left == *right;
}

bool same_scoring_server(const LlmCfg& a, const LlmCfg& b) {
  // Only these three decide whether the server is stopped; a change of intensity alone leaves it
  // running.
  return a.model_path == b.model_path && a.server_bin == b.server_bin && a.port == b.port;
}

// Puts the candidate in force part by part, one lock at a time; returns the rebuilt parts.
Texts apply_live(AppState& state, const Config& candidate, Texts& warnings) {
  Texts rebuilt;
  // All comparisons use this snapshot and must be made before the first set. The pointer keeps it
  // readable after the new configuration has taken its place.
  const std::shared_ptr<const Config> current = config_snapshot(state);
  const bool compression_same =
      same_section(current->compression, candidate.compression, serialize_compression_settings) &&
      same_section(current->rules, candidate.rules, serialize_rules_settings);
  const bool cache_same = same_section(current->cache, candidate.cache, serialize_cache_settings);
  const bool proxy_same = same_section(current->proxy, candidate.proxy, serialize_proxy_settings);
  const bool scoring_same = same_scoring_server(current->compression.llm, candidate.compression.llm);

  CompressorHandle compressor;
  if (!compression_same) {
    rebuilt.emplace_back("compressor");
    // Built before anything is set, so if building throws, the live state is still entirely the
    // old one.
    compressor = build_compressor(candidate);
  }
  state.config_snapshot.set(std::make_shared<const Config>(candidate));
  // Must come before the cache layer, which is compiled with whatever compressor the state holds;
  // in the other order the new layer would keep the old compressor.
  if (compressor) state.compressor.set(compressor);
  // A new compressor forces a new cache layer even when the cache section is unchanged. The old
  // layer's clock is handed on to the new one.
  if (!cache_same || compressor) {
    const CacheLayerHandle old_layer = state.cache_layer.get();
    state.cache_layer.set(compile_cache_layer(candidate.cache, state.compressor.get(),
                                              candidate.compression.min_saved_chars,
                                              old_layer->clock));
    rebuilt.emplace_back("cache");
    // True when the cache section changed but the conversation limit did not; it only selects the
    // wording of the warning.
    const bool only_cache = !cache_same && current->cache.max_conversations == candidate.cache.max_conversations;
    warnings.emplace_back(only_cache ? "缓存会话表已重建（cache 段变更），正在进行的会话前缀需重新累积"
                                     : "缓存会话表已重建，下一轮请求会重新建立会话前缀");
  }
  state.compression.set(candidate.compression);
  state.fallback.set(candidate.fallback);
  state.proxy.set(candidate.proxy);
  state.overrides.set(candidate.models.overrides);
  // Combines two sections, since the default model comes from "models" and the rest from
  // "providers". A change to either therefore has to replace this state.
  state.providers.set(ProviderState{candidate.providers.active, candidate.models.default_model,
                                    candidate.providers.list,
                                    candidate.providers.active_by_protocol});
  // Done after the new settings are set; cleared earlier, the cache could be refilled by a request
  // that still read the old ones.
  clear_engine_cache(state);
  // Receives only the state, so the new proxy has to be stored there first.
  if (!proxy_same) rebuild_http_client(state);
  // A running scoring server keeps its old port and model; the next use starts it anew.
  if (!scoring_same) {
    stop_llama_server(state.llm_scorer->server);
    rebuilt.emplace_back("llm-server");
  }
  return rebuilt;
}

// Writes the document and raises the revision; the outcome becomes warnings, never a refusal.
bool save_document(AppState& state, const Json& document, Texts& warnings,
                   std::uint64_t& revision) {
  bool persisted = false;
  try {
    const std::string text = write_json_pretty(document);
    // An empty save path counts as not saved, with the same warning as a failed write.
    persisted = !state.save_path.empty() && write_config_file(state.save_path, text);
  } catch (const std::exception& error) {
    // Caught because the change is already live at this point; throwing on would hide that from
    // the caller. This case gives two warnings, this one and the general one below.
    warnings.push_back(std::string("配置序列化失败，未落盘: ") + error.what());
  }
  if (!persisted) warnings.emplace_back("配置未能写回配置文件，仅本次进程生效（重启后丢失）");
  // Raised even when the write failed, since the live configuration has changed and readers
  // compare revisions to notice it.
  revision = bump_config_revision(state, persisted);
  return persisted;
}

}  // namespace

std::variant<Json, ConfigApiError> apply_config_change(AppState& state, const Json& body,
                                                       ConfigChangeFlags flags) {
  // Held from the read of the stored document to the end of the write, before any state lock.
  std::unique_lock<std::mutex> save;
  // A dry run writes nothing and does not wait for a save in progress.
  if (!flags.dry_run) save = lock_config_saves();
  auto checked = check_change(state, body, flags);
  if (auto* e = std::get_if<ConfigApiError>(&checked)) return *e;
  CheckedChange& change = std::get<CheckedChange>(checked);

  // Built before apply_live, so if reading or merging the stored file throws, nothing has been put
  // in force.
  const Json document = build_stored_document(state, change.prepared, flags.merge);
  const Texts applied = applied_sections(change.prepared);
  const Texts restart = list_restart_needing_changes(*change.before, change.candidate);
  Json preview = build_sections_preview(change.candidate, applied);
  // Up to here state was only read. In this report "preview" shows the candidate, while
  // "effective" still describes the settings now in force.
  if (flags.dry_run) {
    return Json{{"ok", true},
                {"dry_run", true},
                {"revision", state.revision.load()},
                {"would_apply", applied},
                {"ignored", change.ignored},
                {"needs_restart", restart},
                {"warnings", change.warnings},
                {"preview", std::move(preview)},
                {"effective", build_effective_summary(state)}};
  }
  // May add to the warnings, as does the save below, so the report is put together only after
  // both.
  const Texts rebuilt = apply_live(state, change.candidate, change.warnings);
  std::uint64_t revision = 0;
  const bool persisted = save_document(state, document, change.warnings, revision);
  // Only a real change gets here, so the lock is held; unlocking one that is not owned would
  // throw. The revision reported is the one this save returned, so a later change cannot replace
  // it.
  save.unlock();
  return Json{{"ok", true},
              {"dry_run", false},
              {"revision", revision},
              {"persisted", persisted},
              {"saved_at", state.saved_at.load()},
              {"applied", applied},
              {"rebuilt", rebuilt},
              {"ignored", change.ignored},
              {"needs_restart", restart},
              {"warnings", change.warnings},
              {"preview", std::move(preview)},
              {"effective", build_effective_summary(state)}};
}

}  // namespace tolvane
