/*
 * Builds HTTP answers with a JSON body. The error helpers wrap their message in an "error" object
 * through json_error_value and pass it to json_answer, which sets status, content type and text.
 */
#include "common/json_error.hpp"

#include <utility>

namespace tolvane {

HttpAnswer json_answer(const Json& value, std::uint16_t status) {
  HttpAnswer answer;
  answer.status = status;
  answer.set_header("content-type", "application/json");
  answer.body = write_json(value);
  return answer;
}

Json json_error_value(std::string_view message) {
  return Json{{"error", Json{{"message", std::string(message)}}}};
}

HttpAnswer respond_bad_gateway(std::string message) {
  return json_answer(json_error_value(message), 502);
}

HttpAnswer respond_json_error(std::uint16_t status, std::string_view message) {
  return json_answer(json_error_value(message), status);
}

HttpAnswer respond_typed_json_error(std::uint16_t status, std::string_view message,
                                    std::string_view type) {
  Json body = json_error_value(message);
  // The type joins the message inside the same object, giving {"error": {"message": ..., "type":
  // ...}}.
  body["error"]["type"] = std::string(type);
  return json_answer(body, status);
}

HttpAnswer respond_invalid_request_body() {
  return respond_typed_json_error(400, "请求体不是合法 JSON", "invalid_request_error");
}

}  // namespace tolvane
