#pragma once
// A whole HTTP answer as plain values: decisions build it, the connection writes it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

struct HttpAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;

  void set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

}  // namespace tolvane
