#pragma once
// The registration point of the service log's terminal copy. The desktop shell registers its
// terminal panel's `append_terminal_output` here; with nothing registered there is no copy.
#include <string_view>

namespace tolvane {

// Receives a source tag ("vesk") and one text. Called from any thread; must not block on the
// window thread and must not log.
using TerminalSink = void (*)(std::string_view source, std::string_view text);

// Installs the sink (nullptr removes it) and returns the one it replaces. Lock-free.
TerminalSink set_terminal_sink(TerminalSink sink);

// Hands the text to the registered sink, if any.
void append_terminal_copy(std::string_view source, std::string_view text);

}  // namespace tolvane
