/*
 * The 422 answer is built through the general one, so both set the same content type.
 */
#include "common/plain_text_answer.hpp"

#include <utility>

namespace tolvane {

HttpAnswer plain_text_answer(std::uint16_t status, std::string text) {
  HttpAnswer answer;
  answer.status = status;
  answer.set_header("content-type", "text/plain; charset=utf-8");
  answer.body = std::move(text);
  return answer;
}

HttpAnswer json_body_type_answer(std::string_view message) {
  // Copies the view because + needs a std::string here.
  return plain_text_answer(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(message));
}

}  // namespace tolvane
