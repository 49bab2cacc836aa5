#pragma once
// The desktop's service starter: decides whether the service address is free, held by a
// gateway that can be reused, or held by something else; starts the embedded service when the
// port is silent, waits for it, reports the outcome to the GUI thread and keeps retrying in the
// background while the port is busy. Runs off the GUI thread; writes gui.log, not the service
// log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/service_address.hpp"
#include "shell/shell_message.hpp"

namespace tolvane {

inline constexpr auto kServiceReadyWait = std::chrono::seconds(20);
inline constexpr auto kServiceProbeInterval = std::chrono::milliseconds(150);
inline constexpr auto kHealthRequestTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kBusyRetryInterval = std::chrono::seconds(5);
inline constexpr auto kBusyRetryLimit = std::chrono::seconds(300);
inline constexpr auto kRestartPause = std::chrono::milliseconds(300);

// Time as the starter sees it; tests pass a clock whose sleep only moves it forward.
struct StarterClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static StarterClock real();
};

// What the starter does to the world outside its decisions.
struct StarterEnvironment {
  StarterClock clock = StarterClock::real();
  // Starts one service thread for the configuration path and lets it run; by default the
  // embedded service, kept in the service thread slot.
  std::function<void(const std::string& config_path)> start_service;
  std::uint32_t own_pid = 0;  // 0: this process's id
};

// What the starter tells the window side; any member may be empty.
struct StarterWindow {
  std::function<void(ShellMessage)> post;
  std::function<void(const std::string& base_url)> set_title_with_address;
  std::function<void(const std::string& tooltip)> set_tray_tooltip;
};

// The verdict on a "/health" answer of whatever holds the port; `body` is empty when the
// request or the read failed.
struct HealthVerdict {
  bool reuse = false;
  std::string log_text;  // the gui.log line for a reuse (without a refusal)
  std::string refusal;   // the refusal text when not reused
};
HealthVerdict judge_health_answer(const std::optional<std::string>& body, std::string_view url,
                                  std::uint16_t port, std::uint32_t own_pid);

// Starts a service thread for the address and waits until its port answers (true) or 20 s
// have passed (false).
bool spawn_service_thread(const ServiceAddress& address, const std::string& config_path,
                          const StarterEnvironment& env);

// Reuses, refuses or starts, and sets the service status; true when a service is ready.
bool ensure_service_running(const ServiceAddress& address, const std::string& config_path,
                            const StarterEnvironment& env);

// The start-up starter's thread body: reads the address from the configuration path, runs
// ensure_service_running, reports the address, posts ready or failed, and while the port is
// busy retries every 5 s for at most 300 s.
void start_service_for_window(const std::string& config_path, const StarterWindow& window,
                              const StarterEnvironment& env);

// The tray restart's thread body: releases the newest service thread (it keeps running),
// pauses 300 ms, starts a new one, reports the address and posts ready or failed. Never
// touches the service status.
void restart_service_for_window(const std::string& config_path, const StarterWindow& window,
                                const StarterEnvironment& env);

// The default environment's service start: the embedded service on a thread of its own,
// which replaces (and releases, without stopping) the one in the service thread slot.
void start_embedded_service_thread(const std::string& config_path);

}  // namespace tolvane
