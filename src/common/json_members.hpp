#pragma once
// Reading a few members of a JSON object text without building the whole value: an answer's
// usage is a small part of its body, and parsing all of it costs far more than checking it.
#include <functional>
#include <string_view>

namespace tolvane {

// Calls `member` with each member of the object text in `text`, in order (duplicates
// included), as its decoded name and the raw text of its value (no surrounding white
// space). The text is checked as parse_json checks it: false, and possibly some calls
// already made, when parse_json would refuse it or when it is not an object.
bool for_each_json_member(
    std::string_view text,
    const std::function<void(std::string_view name, std::string_view value)>& member);

}  // namespace tolvane
