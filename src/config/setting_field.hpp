#pragma once
// The field list of a configuration record. Each record names its keys once, in its static
// `fields()`, in document order; the record's member initialisers are its defaults, and the
// reader (config_read.cpp) and both writers (config_serialize.cpp) walk that one list, so a
// field added to a record is read and written by adding it there.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tolvane {

// One configuration key of `Record`, bound to its member.
template <class Record, class T>
struct SettingField {
  std::string_view key;
  T Record::*member;
  // The unsigned kind reading errors name where the type alone does not tell it: `std::size_t`
  // and `std::uint64_t` are one type on this platform, and the fixed-width fields say "u64".
  std::string_view number_kind{};
  // An optional written only when set (otherwise it is written as null).
  bool omit_when_unset = false;
};

template <class Record, class T>
constexpr SettingField<Record, T> setting(std::string_view key, T Record::*member) {
  return {key, member};
}

// A fixed-width 64-bit field: "u64" in reading errors.
template <class Record>
constexpr SettingField<Record, std::uint64_t> setting_u64(std::string_view key,
                                                          std::uint64_t Record::*member) {
  return {key, member, "u64"};
}

template <class Record, class T>
constexpr SettingField<Record, std::optional<T>> setting_if_set(
    std::string_view key, std::optional<T> Record::*member) {
  return {key, member, {}, true};
}

// A record with a field list and a name (the name appears in reading errors: "struct
// ServerCfg").
template <class T>
concept SettingsRecord = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::fields();
};

// Calls `visit(field)` for each field of the record, in list order.
template <SettingsRecord Record, class Visit>
constexpr void for_each_setting(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, Record::fields());
}

// The containers a field may hold, and the lists and maps of nested records.
template <class T>
concept SettingList = std::same_as<T, std::vector<typename T::value_type>>;
template <class T>
concept SettingMap = std::same_as<T, std::map<std::string, typename T::mapped_type>>;
template <class T>
concept SettingOptional = std::same_as<T, std::optional<typename T::value_type>>;
template <class T>
concept RecordList = SettingList<T> && SettingsRecord<typename T::value_type>;
template <class T>
concept RecordMap = SettingMap<T> && SettingsRecord<typename T::mapped_type>;

}  // namespace tolvane
