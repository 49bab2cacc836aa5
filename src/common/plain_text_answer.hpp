#pragma once
// Plain-text refusals in the wording of the management service's framework, shared by the
// router and the handlers that read their own typed bodies.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"

namespace tolvane {

// The status with the text as body, content type "text/plain; charset=utf-8".
HttpAnswer plain_text_answer(std::uint16_t status, std::string text);

// 422 for a JSON body that does not fit a handler's body type.
HttpAnswer json_body_type_answer(std::string_view message);

}  // namespace tolvane
