#pragma once
// The two targets of configuration serialisation. Every record writer is one template run
// against either sink, so the file text and the JSON value always carry the same keys:
//   ValueSink builds a JSON object with its keys in byte order;
//   TextSink emits the two-space indented file text with keys in the order they are written.
// Internal to config_serialize.cpp.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane::config_write {

class ValueSink {
 public:
  void field(std::string_view key, const std::string& v) { object_[std::string(key)] = v; }
  void field(std::string_view key, bool v) { object_[std::string(key)] = v; }
  void field(std::string_view key, std::uint16_t v) { object_[std::string(key)] = v; }
  void field(std::string_view key, std::uint32_t v) { object_[std::string(key)] = v; }
  void field(std::string_view key, std::uint64_t v) { object_[std::string(key)] = v; }
  void field(std::string_view key, double v) { object_[std::string(key)] = v; }

  template <class T>
  void field(std::string_view key, const std::vector<T>& list) {
    Json array = Json::array();
    for (const T& item : list) array.push_back(item);
    object_[std::string(key)] = std::move(array);
  }

  // Null when unset; the key is always present.
  template <class T>
  void field(std::string_view key, const std::optional<T>& v) {
    object_[std::string(key)] = v ? Json(*v) : Json(nullptr);
  }

  void field(std::string_view key, const std::map<std::string, std::string>& map) {
    Json object = Json::object();
    for (const auto& [k, v] : map) object[k] = v;
    object_[std::string(key)] = std::move(object);
  }

  // Left out entirely when unset.
  template <class T>
  void field_if_set(std::string_view key, const std::optional<T>& v) {
    if (v) field(key, *v);
  }

  // A nested record; `write(sink)` fills it.
  template <class Write>
  void record(std::string_view key, Write&& write) {
    object_[std::string(key)] = build(write);
  }

  template <class T, class Write>
  void records(std::string_view key, const std::vector<T>& list, Write&& write) {
    object_[std::string(key)] = build_array(list, write);
  }

  template <class T, class Write>
  void record_map(std::string_view key, const std::map<std::string, T>& map, Write&& write) {
    Json object = Json::object();
    for (const auto& [k, v] : map) object[k] = build([&](ValueSink& s) { write(s, v); });
    object_[std::string(key)] = std::move(object);
  }

  template <class Write>
  static Json build(Write&& write) {
    ValueSink sink;
    write(sink);
    return in_key_order(sink.object_);
  }

  template <class T, class Write>
  static Json build_array(const std::vector<T>& list, Write&& write) {
    Json array = Json::array();
    for (const T& item : list) array.push_back(build([&](ValueSink& s) { write(s, item); }));
    return array;
  }

 private:
  // The configuration value holds its members in byte order, like every document of the
  // system's own, whatever order its records list their fields in.
  static Json in_key_order(Json& object) {
    auto& members = object.get_ref<Json::object_t&>();
    std::vector<Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (auto& member : members) order.push_back(&member);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    Json sorted = Json::object();
    for (auto* member : order) sorted[member->first] = std::move(member->second);
    return sorted;
  }

  Json object_ = Json::object();
};

class TextSink {
 public:
  // Writes the members of one object whose "{" stands at nesting `depth`; close() ends it.
  TextSink(std::string& out, int depth) : out_(out), depth_(depth) {}

  void field(std::string_view key, const std::string& v) {
    member(key);
    append_json_string(out_, v);
  }
  void field(std::string_view key, bool v) {
    member(key);
    out_ += v ? "true" : "false";
  }
  void field(std::string_view key, std::uint16_t v) { number(key, Json(v)); }
  void field(std::string_view key, std::uint32_t v) { number(key, Json(v)); }
  void field(std::string_view key, std::uint64_t v) { number(key, Json(v)); }
  // Shortest form that reads back, always with a point or an exponent; not finite: null.
  void field(std::string_view key, double v) { number(key, Json(v)); }

  template <class T>
  void field(std::string_view key, const std::vector<T>& list) {
    member(key);
    open_list('[', list.size());
    for (const T& item : list) {
      element();
      out_ += write_json(Json(item));
    }
    close_list(']', list.size());
  }

  template <class T>
  void field(std::string_view key, const std::optional<T>& v) {
    member(key);
    out_ += v ? write_json(Json(*v)) : "null";
  }

  void field(std::string_view key, const std::map<std::string, std::string>& map) {
    map_member(key, map, [&](const std::string& v) { append_json_string(out_, v); });
  }

  template <class T>
  void field_if_set(std::string_view key, const std::optional<T>& v) {
    if (v) field(key, *v);
  }

  template <class Write>
  void record(std::string_view key, Write&& write) {
    member(key);
    nested_record(write);
  }

  template <class T, class Write>
  void records(std::string_view key, const std::vector<T>& list, Write&& write) {
    member(key);
    open_list('[', list.size());
    for (const T& item : list) {
      element();
      nested_record([&](TextSink& s) { write(s, item); });
    }
    close_list(']', list.size());
  }

  template <class T, class Write>
  void record_map(std::string_view key, const std::map<std::string, T>& map, Write&& write) {
    map_member(key, map, [&](const T& v) { nested_record([&](TextSink& s) { write(s, v); }); });
  }

  // Writes a whole object at `depth` (its "{" already positioned), members filled by `write`.
  template <class Write>
  static void write_object(std::string& out, int depth, Write&& write) {
    out += '{';
    TextSink sink(out, depth);
    write(sink);
    sink.close('}');
  }

 private:
  // A map as the value of a member: each key in the map's order, its value by `write_value`.
  template <class T, class WriteValue>
  void map_member(std::string_view key, const std::map<std::string, T>& map, WriteValue&& write_value) {
    member(key);
    open_list('{', map.size());
    for (const auto& [k, v] : map) {
      element();
      append_json_string(out_, k);
      out_ += ": ";
      write_value(v);
    }
    close_list('}', map.size());
  }

  template <class Write>
  void nested_record(Write&& write) {
    write_object(out_, depth_ + 1 + (in_list_ ? 1 : 0), write);
  }

  void number(std::string_view key, const Json& v) {
    member(key);
    append_json(out_, v);
  }

  void member(std::string_view key) {
    separator(depth_ + 1);
    append_json_string(out_, key);
    out_ += ": ";
  }

  void separator(int indent_level) {
    if (count_++ > 0) out_ += ',';
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_level) * 2, ' ');
  }

  // Lists and maps written as the value of a member: their elements stand one level deeper.
  void open_list(char bracket, std::size_t size) {
    out_ += bracket;
    list_count_ = 0;
    in_list_ = size > 0;
  }

  void element() {
    if (list_count_++ > 0) out_ += ',';
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_ + 2) * 2, ' ');
  }

  void close_list(char bracket, std::size_t size) {
    if (size > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
    }
    out_ += bracket;
    in_list_ = false;
  }

  void close(char bracket) {
    if (count_ > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    out_ += bracket;
  }

  std::string& out_;
  int depth_;
  int count_ = 0;
  std::size_t list_count_ = 0;
  bool in_list_ = false;
};

}  // namespace tolvane::config_write
