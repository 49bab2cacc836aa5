/*
 * Turns single JSON values into typed results, or into an Error that quotes the offending value.
 * The readers check the JSON kind first: a wrong kind goes to invalid_type, an integer out of
 * range to invalid_value, and both take their wording from describe_json_value. RecordReader's
 * constructor settles whether there is an object to search; field() then passes failures to
 * note_error, and finish() returns the surviving error or the record.
 */
#include "config/config_read_rules.hpp"

#include <cstdint>
#include <string>

namespace tolvane::config_read {

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + write_json(value) + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  // Reached by a discarded value, which is described like null.
  return "null";
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error{"invalid type: " + describe_json_value(value) + ", expected " +
               std::string(expected)};
}

Error invalid_value(const Json& value, std::string_view expected) {
  return Error{"invalid value: " + describe_json_value(value) + ", expected " +
               std::string(expected)};
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_flag(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<double> read_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  // Must come before the signed test, which also accepts unsigned numbers: 18446744073709551615
  // read as int64 would become -1.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return invalid_type(value, "f64");
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                    std::string_view type_name) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // A value built in code (not parsed) may hold a non-negative number as signed.
    const std::int64_t signed_number = value.get<std::int64_t>();
    // Checked before the cast, since -1 would wrap to the largest uint64 and pass the max test for
    // u64.
    if (signed_number < 0) return invalid_value(value, type_name);
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return invalid_type(value, type_name);
  }
  if (number > max) return invalid_value(value, type_name);
  return number;
}

RecordReader::RecordReader(const Json& value, std::string_view record_name) {
  if (value.is_object()) {
    // Only the address is kept, so the value must outlive the reader.
    object_ = &value;
  } else {
    // A record given as an array is refused like any other non-object value.
    error_ = invalid_type(value, "struct " + std::string(record_name));
  }
}

void RecordReader::note_error(std::string_view key, const Error& error) {
  // After a failure at "port", one at "host" replaces it and one at "zone" is dropped; for equal
  // keys the first error stays.
  if (error_ && error_key_ <= key) return;
  error_key_ = std::string(key);
  error_ = error;
}

}  // namespace tolvane::config_read
