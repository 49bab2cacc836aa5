/*
 * Makes refusals and turns them into JSON answers. Both makers set status 400; a caller that needs
 * another, such as 404, changes it before the refusal is answered.
 */
#include "api/config_api_error.hpp"

#include <utility>

#include "common/json_writer.hpp"

namespace tolvane {

ConfigApiError new_config_api_error(std::string_view field, std::string message) {
  return ConfigApiError{std::string(field), std::move(message), 400};
}

ConfigApiError new_config_api_error_str(std::string_view field, std::string_view message) {
  return ConfigApiError{std::string(field), std::string(message), 400};
}

HttpAnswer respond_config_api_error(const ConfigApiError& error) {
  // The error is only read, so the caller may go on using it.
  HttpAnswer answer;
  answer.status = error.status;
  answer.set_header("content-type", "application/json");
  answer.body = write_json(Json{{"error", error.message}, {"field", error.field}, {"ok", false}});
  return answer;
}

}  // namespace tolvane
