// The configuration reader: one generic walk over a record's field list. Each record starts
// from its defaults and RecordReader overwrites the fields whose keys are present; the reader
// of a field follows from its type (and, for 64-bit numbers, the kind the list names).
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "config/config_read_rules.hpp"

namespace tolvane {

using namespace config_read;

namespace {

// The kind an unsigned type says in errors when its field names none.
template <class T>
constexpr std::string_view natural_number_kind() {
  // Tested before the sizes because std::size_t may be the same type as std::uint64_t. Where it
  // is, a 64-bit field whose errors should say "u64" must name that kind in its field list.
  if constexpr (std::is_same_v<T, std::size_t>) return "usize";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

// Declared ahead because reader_of and read_record call each other: a record's fields may
// themselves be records, or lists and maps of them.
template <SettingsRecord Record>
Result<Record> read_record(const Json& value);

// The reader of a value of type T, as a callable over one JSON value.
template <class T>
auto reader_of(std::string_view number_kind) {
  // The branch is chosen at compile time, which lets each one return a callable of a different
  // type.
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text;
  } else if constexpr (std::is_same_v<T, bool>) {
    // This case must stay ahead of the unsigned one, since std::is_unsigned_v is true for bool and
    // a flag would otherwise be read as a number.
    return read_flag;
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64;
  } else if constexpr (std::is_unsigned_v<T>) {
    const std::string_view kind = number_kind.empty() ? natural_number_kind<T>() : number_kind;
    // The callable holds only a view of the kind, so the text behind it must outlive the reader.
    return [kind](const Json& value) { return read_unsigned_as<T>(value, kind); };
  } else if constexpr (SettingsRecord<T>) {
    return read_record<T>;
  } else if constexpr (SettingOptional<T>) {
    // Containers build the reader of their element type and pass the number kind inward. A
    // std::vector<std::uint16_t> with no kind named thus becomes a list of "u16" readers.
    return optional_of(reader_of<typename T::value_type>(number_kind));
  } else if constexpr (SettingList<T>) {
    return list_of(reader_of<typename T::value_type>(number_kind));
  } else {
    // Stops the build when a record gains a field type that none of the branches covers, so such a
    // field cannot be skipped silently.
    static_assert(SettingMap<T>, "a configuration field of a type no reader knows");
    return map_of(reader_of<typename T::mapped_type>(number_kind));
  }
}

// Walks the field list that for_each_setting supplies for the record. A new field is read once it
// is in that list, with no change here, as long as reader_of covers its type.
template <SettingsRecord Record>
Result<Record> read_record(const Json& value) {
  Record out{};
  RecordReader reader(value, Record::kRecordName);
  for_each_setting<Record>([&](const auto& field) {
    // A reference into `out`, so RecordReader writes straight into the record. The reference and
    // qualifiers must be stripped below before the type can select a reader.
    auto& member = out.*(field.member);
    reader.field(field.key, member, reader_of<std::remove_cvref_t<decltype(member)>>(
                                        field.number_kind));
  });
  // The loop itself tests for no error; the outcome of all fields is taken from `finish`, which
  // receives the filled record.
  return reader.finish(std::move(out));
}

// Starts the recursion with no number kind, so a number outside a record field would be named
// after its type.
template <class T>
Result<T> read_setting_value(const Json& value) {
  return reader_of<T>({})(value);
}

}  // namespace

// load_config_reporting calls this with the document already repaired and merged over the
// defaults, and a failure here makes it fall back to the default configuration as a whole.
Result<Config> deserialize_config(const Json& v) { return read_setting_value<Config>(v); }
Result<ServerCfg> deserialize_server_settings(const Json& v) {
  return read_setting_value<ServerCfg>(v);
}
Result<UpstreamCfg> deserialize_upstream_settings(const Json& v) {
  return read_setting_value<UpstreamCfg>(v);
}
Result<CompressionCfg> deserialize_compression_settings(const Json& v) {
  return read_setting_value<CompressionCfg>(v);
}
Result<DedupCfg> deserialize_dedup_settings(const Json& v) {
  return read_setting_value<DedupCfg>(v);
}
Result<LlmCfg> deserialize_llm_settings(const Json& v) { return read_setting_value<LlmCfg>(v); }
Result<CacheCfg> deserialize_cache_settings(const Json& v) {
  return read_setting_value<CacheCfg>(v);
}
Result<AnthropicCfg> deserialize_anthropic_cache_settings(const Json& v) {
  return read_setting_value<AnthropicCfg>(v);
}
Result<ResponsesCfg> deserialize_responses_cache_settings(const Json& v) {
  return read_setting_value<ResponsesCfg>(v);
}
Result<VolatileCfg> deserialize_volatile_settings(const Json& v) {
  return read_setting_value<VolatileCfg>(v);
}
Result<ModelsCfg> deserialize_models_settings(const Json& v) {
  return read_setting_value<ModelsCfg>(v);
}
// Reads the complete list of routes, not a single one; the value passed in is the array.
Result<std::vector<RouteCfg>> deserialize_model_route(const Json& v) {
  return read_setting_value<std::vector<RouteCfg>>(v);
}
// Reads the whole map of overrides by key, so the value passed in is the enclosing object.
Result<std::map<std::string, ModelOverride>> deserialize_model_override(const Json& v) {
  return read_setting_value<std::map<std::string, ModelOverride>>(v);
}
Result<StreamCfg> deserialize_stream_settings(const Json& v) {
  return read_setting_value<StreamCfg>(v);
}
Result<RulesCfg> deserialize_rules_settings(const Json& v) {
  return read_setting_value<RulesCfg>(v);
}
Result<std::vector<CustomRule>> deserialize_custom_rule(const Json& v) {
  return read_setting_value<std::vector<CustomRule>>(v);
}
Result<ProvidersCfg> deserialize_providers_settings(const Json& v) {
  return read_setting_value<ProvidersCfg>(v);
}
// Like the route and custom rule readers, this takes the whole array and returns every entry in
// it.
Result<std::vector<ProviderCfg>> deserialize_provider_entry(const Json& v) {
  return read_setting_value<std::vector<ProviderCfg>>(v);
}
Result<FallbackCfg> deserialize_fallback_settings(const Json& v) {
  return read_setting_value<FallbackCfg>(v);
}
Result<ProxyCfg> deserialize_proxy_settings(const Json& v) {
  return read_setting_value<ProxyCfg>(v);
}

}  // namespace tolvane
