#pragma once
// The maker's cloud console: its address is fixed when the program is built.
#include <string>
#include <string_view>

namespace tolvane {

// The cloud console's address, an URL ending in "/".
std::string_view cloud_console_url();
// The same address without its final "/": the origin that pages of the cloud console have.
std::string_view cloud_console_origin();
// `url` without trailing "/" characters.
std::string origin_of_console_url(std::string_view url);

}  // namespace tolvane
