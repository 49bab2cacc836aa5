#pragma once
// The reading rules shared by every configuration record: value readers per field kind and
// RecordReader, which walks one JSON object against a record's fields. Internal to the
// configuration readers.
//
// Error texts: "invalid type: {value}, expected {what}" and "invalid value: {value}, expected
// {what}", where {value} is "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map".
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tolvane::config_read {

std::string describe_json_value(const Json& value);
Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);

Result<std::string> read_text(const Json& value);
Result<bool> read_flag(const Json& value);
Result<double> read_f64(const Json& value);

// A JSON integer within [0, max]; a fraction or exponent (3.0 included) is a type error, a
// negative or too large integer a value error. `type_name` is the expectation in both.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                    std::string_view type_name);

template <class T>
Result<T> read_unsigned_as(const Json& value, std::string_view type_name) {
  auto read = read_unsigned(value, std::numeric_limits<T>::max(), type_name);
  if (!read) return read.error();
  return static_cast<T>(*read);
}

inline Result<std::uint16_t> read_u16(const Json& v) {
  return read_unsigned_as<std::uint16_t>(v, "u16");
}
inline Result<std::uint32_t> read_u32(const Json& v) {
  return read_unsigned_as<std::uint32_t>(v, "u32");
}
inline Result<std::uint64_t> read_u64(const Json& v) {
  return read_unsigned_as<std::uint64_t>(v, "u64");
}
inline Result<std::size_t> read_usize(const Json& v) {
  return read_unsigned_as<std::size_t>(v, "usize");
}

// The value type a reader produces.
template <class Read>
using read_type_t =
    std::remove_cvref_t<decltype(std::declval<const Read&>()(std::declval<const Json&>()).value())>;

// Null is absence; any other value goes to `read`.
template <class Read>
auto optional_of(Read read) {
  using T = read_type_t<Read>;
  return [read](const Json& value) -> Result<std::optional<T>> {
    if (value.is_null()) return std::optional<T>{};
    auto inner = read(value);
    if (!inner) return inner.error();
    return std::optional<T>{std::move(*inner)};
  };
}

// A JSON array read element by element; the first failing element fails the list.
template <class Read>
auto list_of(Read read) {
  using T = read_type_t<Read>;
  return [read](const Json& value) -> Result<std::vector<T>> {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
      auto item = read(element);
      if (!item) return item.error();
      out.push_back(std::move(*item));
    }
    return out;
  };
}

// A JSON object whose keys become the map's keys (ascending byte order).
template <class Read>
auto map_of(Read read) {
  using T = read_type_t<Read>;
  return [read](const Json& value) -> Result<std::map<std::string, T>> {
    if (!value.is_object()) return invalid_type(value, "a map");
    std::map<std::string, T> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto item = read(it.value());
      if (!item) return item.error();
      out.emplace(it.key(), std::move(*item));
    }
    return out;
  };
}

// Walks one JSON object against a record. Fields absent from the object keep what the caller
// put in them (the record's defaults); keys that name no field are never looked at. When
// several fields fail, the error of the smallest key wins: the object's keys are held in byte
// order, so that is the first error a reader walking the document would meet.
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record_name);

  template <class T, class Read>
  void field(std::string_view key, T& out, Read&& read) {
    if (!object_) return;
    const auto it = object_->find(key);
    if (it == object_->end()) return;
    auto result = read(*it);
    if (result) {
      out = std::move(*result);
    } else {
      note_error(key, result.error());
    }
  }

  template <class T>
  Result<T> finish(T record) {
    if (error_) return *error_;
    return record;
  }

 private:
  void note_error(std::string_view key, const Error& error);

  const Json* object_ = nullptr;
  std::string error_key_;
  std::optional<Error> error_;
};

}  // namespace tolvane::config_read
