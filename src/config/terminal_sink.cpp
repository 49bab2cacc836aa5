#include "config/terminal_sink.hpp"

#include <atomic>

namespace tolvane {
namespace {

// A plain atomic pointer: the log writer takes no lock to find the sink.
std::atomic<TerminalSink> g_sink{nullptr};

}  // namespace

TerminalSink set_terminal_sink(TerminalSink sink) { return g_sink.exchange(sink); }

void append_terminal_copy(std::string_view source, std::string_view text) {
  if (TerminalSink sink = g_sink.load(std::memory_order_acquire)) sink(source, text);
}

}  // namespace tolvane
