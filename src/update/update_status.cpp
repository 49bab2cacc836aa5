/*
 * Renders the shared update record as the console's JSON and owns the process-wide instance that
 * the record's readers and writers share.
 */
#include "update/update_status.hpp"

namespace tolvane {

std::string_view update_state_text(UpdateState state) {
  switch (state) {
    case UpdateState::idle:
      return "idle";
    case UpdateState::checking:
      return "checking";
    case UpdateState::downloading:
      return "downloading";
    case UpdateState::verifying:
      return "verifying";
    case UpdateState::done:
      return "done";
    case UpdateState::uptodate:
      return "uptodate";
    case UpdateState::error:
      return "error";
    case UpdateState::restarting:
      return "restarting";
  }
  // Reached only for a value outside the enumerators; leaving out a default case lets the compiler
  // warn about a new state without a text.
  return "idle";
}

Json UpdateStatusStore::to_json() const {
  // One copy taken under the lock keeps the record's fields consistent; running and interval_s are
  // separate atomics and may be newer than it.
  const UpdateStatus status = snapshot();
  return Json{{"checked_at", status.checked_at},
              {"current", std::string(kOwnVersion)},
              {"downloaded", status.downloaded},
              {"error", status.error},
              {"interval_s", interval_s.load()},
              {"notes", status.notes},
              {"running", running.load()},
              {"state", std::string(update_state_text(status.state))},
              {"total", status.total},
              {"version", status.version}};
}

UpdateStatusStore& process_update_status() {
  // Deliberately not deleted, so threads still running at exit keep a valid record.
  static UpdateStatusStore* store = new UpdateStatusStore();
  return *store;
}

Json update_status_json() { return process_update_status().to_json(); }

}  // namespace tolvane
