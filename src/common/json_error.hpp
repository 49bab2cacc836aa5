#pragma once
// The gateway's own JSON answers: any value, and the error answers of the model endpoints and
// the pass-through, {"error":{"message": text}}, written compactly as "application/json".
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

// A JSON body written compactly with content type "application/json".
HttpAnswer json_answer(const Json& value, std::uint16_t status = 200);

// The JSON value {"error":{"message": message}}.
Json json_error_value(std::string_view message);

// Status 502 with the error body.
HttpAnswer respond_bad_gateway(std::string message);

// The given status with the error body.
HttpAnswer respond_json_error(std::uint16_t status, std::string_view message);

// The given status with {"error":{"message": message,"type": type}}, the form forwarding
// uses for a request body that is not JSON.
HttpAnswer respond_typed_json_error(std::uint16_t status, std::string_view message,
                                    std::string_view type);

// Status 400, {"error":{"message":"请求体不是合法 JSON","type":"invalid_request_error"}}.
HttpAnswer respond_invalid_request_body();

}  // namespace tolvane
