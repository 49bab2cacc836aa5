#pragma once
// The service status slots: three process-wide texts that carry the state of the embedded
// service between threads (the service address, the last error of a service thread, the
// status with its port-busy flag). Each has its own lock, held only while a text is copied
// or replaced; every operation may be called from any thread.
#include <string>

namespace tolvane {

void set_service_address(std::string address);
std::string get_service_address();

void set_last_service_error(std::string error);
std::string get_last_service_error();

// Replaces the status text, then stores the busy flag. An empty text with the flag false
// means the service is ready.
void set_service_status(std::string status, bool port_busy);
std::string get_service_status();
bool service_port_busy();

}  // namespace tolvane
