#pragma once
// A JSON value kept as its compact text. A parsed tree of many small blocks takes many times
// the bytes of its text; a value that is stored long and read seldom is cheaper as text.
// Copies share one immutable text.
#include <cstddef>
#include <memory>
#include <string>

#include "common/json_writer.hpp"

namespace tolvane {

class CompactJson {
 public:
  CompactJson() = default;  // null
  // Implicit, so that a stored value is assigned like the JSON value it keeps.
  CompactJson(const Json& value);  // NOLINT(google-explicit-constructor)

  // The value, read again from the text (null for a default-constructed one).
  Json value() const;
  // The compact text ("null" for a default-constructed one).
  const std::string& text() const;
  // Bytes of the text.
  std::size_t size() const { return text_ ? text_->size() : 0; }
  // True when both share one text (a copy of the other).
  bool shares_text_with(const CompactJson& other) const { return text_ == other.text_; }

  friend bool operator==(const CompactJson& a, const CompactJson& b) { return a.text() == b.text(); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace tolvane
