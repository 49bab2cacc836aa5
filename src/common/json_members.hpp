#pragma once
// Reading a few members of a JSON object text without building the whole value: an answer's
// usage is a small part of its body, and parsing all of it costs far more than checking it.
#include <string_view>
#include <type_traits>

#include "common/json_writer.hpp"

namespace tolvane {

// Calls `member` with each member of the object text in `text`, in order (duplicates
// included), as its decoded name and the raw text of its value (no surrounding white
// space). The text is checked as parse_json checks it: false, and possibly some calls
// already made, when parse_json would refuse it or when it is not an object.
//
// `member` is any callable taking (name, value); it is called through a plain reference to
// it, so that a caller's lambda costs no allocation however much it captures.
class MemberVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MemberVisitor>)
  MemberVisitor(F&& visit)  // NOLINT: converts from the caller's callable on purpose
      : target_(static_cast<const void*>(&visit)),
        call_([](const void* target, std::string_view name, std::string_view value) {
          (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(target)))(name, value);
        }) {}

  void operator()(std::string_view name, std::string_view value) const {
    call_(target_, name, value);
  }

 private:
  const void* target_;
  void (*call_)(const void*, std::string_view, std::string_view);
};

bool for_each_json_member(std::string_view text, MemberVisitor member);

// The value of a JSON text, built as parse_json's parser builds it (the same types, member
// order and last-of-duplicates values), into `out`. False when the text is not one parse_json
// accepts, and also for the rare number it leaves to the parser (a double out of range).
bool read_json_text(std::string_view text, Json& out);

}  // namespace tolvane
