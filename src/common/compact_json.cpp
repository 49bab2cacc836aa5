#include "common/compact_json.hpp"

namespace tolvane {

CompactJson::CompactJson(const Json& value)
    : text_(std::make_shared<const std::string>(write_json(value))) {}

Json CompactJson::value() const {
  if (!text_) return Json();
  // The text is our own writer's output, so it always reads back; null guards the impossible.
  auto parsed = parse_json(*text_);
  return parsed.ok() ? std::move(parsed).value() : Json();
}

const std::string& CompactJson::text() const {
  static const std::string kNull = "null";
  return text_ ? *text_ : kNull;
}

}  // namespace tolvane
