#pragma once
// Small text helpers around upstream addresses and secrets.
#include <string>
#include <string_view>

namespace tolvane {

// The upstream URL of a base URL and an endpoint path: slashes between them collapse to
// one, and a path starting "v1/" loses that segment when the base already ends in a version
// segment such as "/v1" or "/v3" ("https://h/api/v3" + "/v1/messages" = ".../api/v3/messages").
std::string join_url(std::string_view base, std::string_view path);

// The display form of a secret, counted in Unicode scalar values: empty stays empty; more
// than 12 characters show the first 6, "..." and the last 4; anything else is "***".
std::string mask_secret(std::string_view secret);

}  // namespace tolvane
