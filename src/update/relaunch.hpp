#pragma once
// The new version's process after a restart into an update: started in a session of its own,
// and remembered so that this process's clean-up leaves it (and what it starts) running.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tolvane {

// The process id of the new version started by the restart endpoint, 0 when none. Written
// once by the restart; read by the exit clean-up, which spares that process. Any thread.
std::atomic<pid_t>& relaunched_pid();

// Starts `program` with exactly `args` (argv[0] is the program path) as a process that does
// not belong to this one: a new session (so no signal meant for this process's group or
// terminal reaches it), the default signal state, standard streams inherited, and no other
// descriptor of this process (its listener above all) left open. The process id, or the
// system's reason when the program cannot be started.
Result<pid_t> spawn_detached_process(const std::string& program,
                                     const std::vector<std::string>& args);

}  // namespace tolvane
