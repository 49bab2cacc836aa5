#pragma once
// The last steps of a forked child before it becomes another program.

namespace tolvane {

// Runs in a forked child (only async-signal-safe calls): the default signal state (the
// gateway blocks SIGINT and SIGTERM in its threads and ignores SIGPIPE), no descriptor of
// the gateway kept open past exec (its listener above all), then exec. When exec fails, its
// errno is written to `report` (the parent's close-on-exec pipe) and the child exits 127.
[[noreturn]] void exec_with_clean_state(const char* program, char* const* argv, int report);

}  // namespace tolvane
