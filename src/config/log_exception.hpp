#pragma once
// One warning line for an exception that escaped a detached task: "<what>: <message>", or
// "<what>" alone when the exception carries no message.
#include <exception>
#include <string_view>

namespace tolvane {

void log_escaped_exception(std::exception_ptr error, std::string_view what);

}  // namespace tolvane
