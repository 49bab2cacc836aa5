#pragma once
// Start-up's check that WebKit's web process is installed, with the guidance dialogs when it
// is not: use the default browser instead, retry after installing, or give up.
#include <filesystem>

#include "shell/web_runtime.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tolvane {

// Where this build's WebKit keeps its web process.
std::filesystem::path webkit_web_process_path();

// Yes/No and Retry/Cancel message dialogs owned by `parent` (may be null).
WebRuntimeDialogs gtk_web_runtime_dialogs(GtkWindow* parent);

// Probes (the forcing variable of the process, then `web_process`), logs the verdict and,
// when missing, runs the guidance with `dialogs`.
WebRuntimeDecision check_web_runtime(const WebRuntimeDialogs& dialogs,
                                     const std::filesystem::path& web_process = webkit_web_process_path());

}  // namespace tolvane
