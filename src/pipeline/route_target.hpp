#pragma once
// The outcome of model routing: where one model's request goes.
#include <string>

namespace tolvane {

struct RouteTarget {
  std::string upstream_model;  // the model name written into the upstream body
  std::string base_url;        // protocol paths are appended by forwarding
  std::string api_key;         // may be empty
  std::string provider;        // provider name; "auto" for the global upstream

  bool operator==(const RouteTarget&) const = default;
};

// Provider name of the global upstream and of configured routes without a provider.
inline constexpr const char* kAutoProvider = "auto";

}  // namespace tolvane
