#pragma once
// The service log and the desktop log. Neither ever fails towards its caller; both may be
// called from any thread, including the runtime's workers.
#include <functional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarning = "WARNING";

// One line for standard output ("[Tolvane] " + level padded to 7 + " " + message), queued
// for the log writer thread (config/log_writer: the caller never writes to the output), and
// a timed copy handed to the terminal sink.
void log_line(std::string_view level, std::string_view message);
inline void log_info(std::string_view message) { log_line(kInfo, message); }
inline void log_warning(std::string_view message) { log_line(kWarning, message); }

// Sends the service-log lines to standard error instead of standard output: a one-shot
// command whose standard output is its result sets it before anything logs.
void set_service_log_to_stderr(bool to_stderr);

// Appends "%Y-%m-%d %H:%M:%S text" to gui.log in the data folder.
void append_gui_log_line(std::string_view text);
void append_gui_log_line_owned(std::string text);

std::string local_time_hms();
std::string local_time_ymd_hms();

// The colour switch: false at start; the entry sets it once, before the first log line, to
// whether standard output is a terminal that takes colour sequences.
void set_colour_output_enabled(bool enabled);
bool colour_output_enabled();
// What the entry sets the switch to: standard output is a terminal (not a file or a pipe).
bool detect_colour_output();

// The standard-output line of one service log call (line feed included).
std::string format_service_log_line(std::string_view level, std::string_view message,
                                    bool colour);
// The terminal copy: "{time} | vesk | {level} | {message}", no padding, no line feed.
std::string format_terminal_copy(std::string_view time_hms, std::string_view level,
                                 std::string_view message);
// Appends one time-stamped desktop log line to the given file (the writer behind
// append_gui_log_line, which passes gui.log of the process paths).
void append_gui_log_line_to(const std::string& path, std::string_view text);

}  // namespace tolvane
