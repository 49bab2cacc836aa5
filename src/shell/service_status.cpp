/*
 * Holds the service's address, last error and status for the whole process, so that the starter,
 * the service threads and the window side can exchange them. Every text sits in a slot with its
 * own mutex; the busy flag is a separate atomic.
 */
#include "shell/service_status.hpp"

#include <atomic>
#include <mutex>

namespace tolvane {
namespace {

struct TextSlot {
  std::mutex mutex;  // guards text
  std::string text;

  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  // Returns a copy, so the caller holds nothing that a later set could change.
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

TextSlot& service_address_slot() {
  static TextSlot slot;
  return slot;
}
TextSlot& service_error_slot() {
  static TextSlot slot;
  return slot;
}
TextSlot& service_status_slot() {
  static TextSlot slot;
  return slot;
}
// Kept apart from the status lock: the starter polls it without taking the lock.
std::atomic<bool> port_busy_flag{false};

}  // namespace

void set_service_address(std::string address) { service_address_slot().set(std::move(address)); }
std::string get_service_address() { return service_address_slot().get(); }

void set_last_service_error(std::string error) { service_error_slot().set(std::move(error)); }
std::string get_last_service_error() { return service_error_slot().get(); }

void set_service_status(std::string status, bool port_busy) {
  service_status_slot().set(std::move(status));
  // Stored after the text, so a thread that sees the new flag can already read the matching status
  // or a newer one.
  port_busy_flag.store(port_busy);
}
std::string get_service_status() { return service_status_slot().get(); }
bool service_port_busy() { return port_busy_flag.load(); }

}  // namespace tolvane
