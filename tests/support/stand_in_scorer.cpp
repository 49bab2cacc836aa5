/*
 * Starts a scoring server as a child process on a free loopback port, passes it its behaviour as a
 * JSON model file, and reads its completion count back over HTTP.
 */
#include "support/stand_in_scorer.hpp"

#include <stdexcept>

#include "support/raw_http.hpp"

namespace tolvane::testing {

StandInScorer::StandInScorer(const std::string& program, const Json& behaviour)
    : dir_("tolvane-stand-in") {
  const auto model = dir_.write_file("stand-in.gguf", behaviour.dump());
  port_ = static_cast<std::uint16_t>(free_loopback_port());
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      program, "--model", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port_), "--no-webui"});
  if (!wait_for_port(port_, std::chrono::seconds(20))) throw std::runtime_error("the stand-in scorer did not start");
}

std::size_t StandInScorer::completions() const {
  auto answer = raw_request(port_, make_request("GET", "/stand-in/stats", {{"Host", "127.0.0.1"}}));
  // A failed request, another status, unparsable JSON or a missing count gives 0, so 0 can also
  // mean that no usable answer came.
  if (!answer || answer->status != 200) return 0;
  const auto stats = Json::parse(answer->body, nullptr, false);
  return stats.is_object() ? stats.value("completions", std::size_t{0}) : 0;
}

}  // namespace tolvane::testing
