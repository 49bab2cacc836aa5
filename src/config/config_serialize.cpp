// Configuration serialisation: one generic writer walks a record's field list in order,
// against the text sink (file text) or the value sink (JSON value). Nothing is masked or enciphered here,
// and the run-time fields of LlmCfg are never written.
#include <exception>

#include "config/config.hpp"
#include "config/config_serialize_sinks.hpp"

namespace tolvane {

using config_write::TextSink;
using config_write::ValueSink;

namespace {

// Writes one field: nested records through the sink's record forms, everything else as a
// value.
template <class Sink, class Field, class T>
void put_setting(Sink& s, const Field& field, const T& value);

template <class Sink, SettingsRecord Record>
void put_record(Sink& s, const Record& record) {
  for_each_setting<Record>([&](const auto& field) { put_setting(s, field, record.*(field.member)); });
}

template <class Sink, class Field, class T>
void put_setting(Sink& s, const Field& field, const T& value) {
  if constexpr (SettingsRecord<T>) {
    s.record(field.key, [&](Sink& sub) { put_record(sub, value); });
  } else if constexpr (RecordList<T>) {
    s.records(field.key, value, put_record<Sink, typename T::value_type>);
  } else if constexpr (RecordMap<T>) {
    s.record_map(field.key, value, put_record<Sink, typename T::mapped_type>);
  } else if constexpr (SettingOptional<T>) {
    if (field.omit_when_unset) {
      s.field_if_set(field.key, value);
    } else {
      s.field(field.key, value);
    }
  } else {
    s.field(field.key, value);
  }
}

// Building values from well-formed records does not fail; a failure to allocate is the only
// exception that can arise, and it must not cross into callers as one.
template <class Build>
auto guarded(Build&& build) -> Result<decltype(build())> {
  try {
    return build();
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

template <SettingsRecord Record>
Result<Json> value_of(const Record& record) {
  return guarded([&] { return ValueSink::build([&](ValueSink& s) { put_record(s, record); }); });
}

}  // namespace

Result<std::string> serialize_config_pretty(const Config& config) {
  return guarded([&] {
    std::string text;
    text.reserve(6144);
    TextSink::write_object(text, 0, [&](TextSink& s) { put_record(s, config); });
    return text;
  });
}

Result<Json> config_to_json_value(const Config& config) { return value_of(config); }

Result<Json> serialize_compression_settings(const CompressionCfg& settings) {
  return value_of(settings);
}

Result<Json> serialize_cache_settings(const CacheCfg& settings) { return value_of(settings); }

Result<Json> serialize_model_override(const std::map<std::string, ModelOverride>& overrides) {
  return guarded([&] {
    Json object = Json::object();
    for (const auto& [model, entry] : overrides) {
      object[model] = ValueSink::build([&](ValueSink& s) { put_record(s, entry); });
    }
    return object;
  });
}

Result<Json> serialize_fallback_settings(const FallbackCfg& settings) {
  return value_of(settings);
}

Result<Json> serialize_proxy_settings(const ProxyCfg& settings) { return value_of(settings); }

Result<Json> serialize_rules_settings(const RulesCfg& settings) { return value_of(settings); }

Result<Json> serialize_provider_list(const std::vector<ProviderCfg>& providers) {
  return guarded(
      [&] { return ValueSink::build_array(providers, put_record<ValueSink, ProviderCfg>); });
}

}  // namespace tolvane
