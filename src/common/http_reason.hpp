#pragma once
// Standard HTTP reason phrases, for messages that name a status ("404 Not Found").
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// The registered reason phrase of a status code; "<unknown status code>" when it has none.
std::string_view standard_reason_phrase(std::uint16_t status);

// The code, a space and its reason phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace tolvane
