#pragma once
// Every converted answer carries a fresh "msg_vesk…" message id. Tests that compare whole
// event texts show it as plain "msg_vesk" after checking that each one has its suffix.
#include <regex>
#include <string>

namespace tolvane::testing {

inline std::string with_plain_message_ids(const std::string& text) {
  static const std::regex kId(R"re("id":"msg_vesk[0-9a-f]{24}")re");
  return std::regex_replace(text, kId, R"("id":"msg_vesk")");
}

}  // namespace tolvane::testing
