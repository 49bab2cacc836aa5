#pragma once
// The service log and the desktop log. Neither ever fails towards its caller; both may be
// called from any thread, including the runtime's workers.
#include <functional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarning = "WARNING";

// One line on standard output ("[Tolvane] " + level padded to 7 + " " + message) and a
// timed copy handed to the terminal sink.
void log_line(std::string_view level, std::string_view message);
inline void log_info(std::string_view message) { log_line(kInfo, message); }
inline void log_warning(std::string_view message) { log_line(kWarning, message); }

// Appends "%Y-%m-%d %H:%M:%S text" to gui.log in the data folder.
void append_gui_log_line(std::string_view text);
void append_gui_log_line_owned(std::string text);

std::string local_time_hms();
std::string local_time_ymd_hms();

}  // namespace tolvane
