#pragma once
// GET "/config/user": the installation's user id, kept under "user_id" at the root of the
// configuration file and made on first use.
#include <cstdint>
#include <string>

#include "common/http_answer.hpp"

namespace tolvane {

struct AppState;

// 8 characters over "A-Z0-9": character i is the alphabet's (digest byte i mod 36), the
// digest being SHA-256 over the time, the process id and the counter (little-endian).
std::string make_user_id(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter);

HttpAnswer get_user_id(const AppState& state);

}  // namespace tolvane
