#pragma once
// One refusal of the configuration API: never thrown, returned as the error value of its
// operations and answered once as {"ok":false,"error":message,"field":field}.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"

namespace tolvane {

struct ConfigApiError {
  std::string field;    // e.g. "models.default" or "/models/default"; "" for no single field
  std::string message;  // Chinese, shown to the user
  std::uint16_t status = 400;
};

// Status 400; the message is taken over.
ConfigApiError new_config_api_error(std::string_view field, std::string message);
// Status 400; both texts copied.
ConfigApiError new_config_api_error_str(std::string_view field, std::string_view message);

// The error's status with the compact body {"ok":false,"error":…,"field":…}.
HttpAnswer respond_config_api_error(const ConfigApiError& error);

}  // namespace tolvane
