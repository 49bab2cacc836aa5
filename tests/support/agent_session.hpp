#pragma once
// Recorded coding-agent sessions: the model requests a real agent command line sent, kept
// compactly, rebuilt request by request, and replayed against the prefix-cache upstream
// (directly, or through the gateway) to measure what the session costs.
//
// A fixture keeps, per conversation, only its last request; each turn names its conversation,
// how many items of the conversation list ("messages" or "input") it held, and whatever
// differed from the last request (items at an index, top-level members), so every request
// is rebuilt byte for byte from a file a fraction of the session's size.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "prefix_cache_upstream.hpp"
#include "test_upstream.hpp"

namespace tolvane::testing {

struct SessionRequest {
  std::string target;  // path and query, as the client sent it
  Json body;
};

// The fixture of recorded requests (model requests only, in order). `client` names the
// command line and its version.
Json compact_session(const std::vector<SessionRequest>& requests, const std::string& client);

// Every request of a fixture, in the order sent.
std::vector<SessionRequest> expand_session(const Json& fixture);

// A fixture under tests/agents/sessions/.
Json load_session_fixture(const std::string& name);

// Gateway settings a session is replayed with.
struct SessionSettings {
  std::string name;                 // for reports
  std::string anthropic_ttl = "auto";
  std::string seal_policy = "on_idle";
  std::string level = "standard";   // compression level
  bool compress = true;             // false: compression off
  bool volatile_lines = true;       // false: volatile lines stay where the client put them
};

// The default settings, the default with the client's own five-minute TTL, and the settings
// that save most while keeping error lines.
SessionSettings default_settings();
SessionSettings default_settings_5m();
SessionSettings saving_settings();
SessionSettings saving_settings_5m();
// The client's own TTL without compression, and without volatile lines taken out as well: what
// the gateway's own bytes (markers, block forms) change.
SessionSettings uncompressed_settings_5m();
SessionSettings unshaped_text_settings_5m();

// A gateway configuration with one provider at `upstream_url` serving the session's models in
// the session's protocol.
Json session_gateway_config(const Json& fixture, const std::string& upstream_url,
                            const SessionSettings& settings);

// What one request cost, as the upstream billed it.
struct TurnFigures {
  std::uint64_t prompt = 0;  // all prompt tokens
  std::uint64_t read = 0;
  std::uint64_t written_5m = 0;
  std::uint64_t written_1h = 0;
  std::uint64_t tool_output_removed = 0;  // characters of the tool output this turn added

  std::uint64_t written() const { return written_5m + written_1h; }
  std::uint64_t uncached() const { return prompt - read - written(); }
};

// What a session cost, as the upstream billed it.
struct SessionFigures {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;  // all prompt tokens, read and written ones included
  std::uint64_t cache_read = 0;
  std::uint64_t written_5m = 0;
  std::uint64_t written_1h = 0;
  std::uint64_t tool_output_chars = 0;    // of the tool output each turn added
  std::uint64_t tool_output_removed = 0;  // of those, characters that did not reach the upstream
  std::uint64_t prefix_changed_turns = 0; // turns whose prompt did not begin with the one before
  std::uint64_t short_read_turns = 0;     // turns that read less than the turn before sent
  std::vector<std::string> missing_error_lines;  // error lines of tool output never sent
  std::vector<TurnFigures> turns;                // one per request, in order

  double read_share() const;
  // Priced as providers bill input: uncached 1, read 0.1, written 1.25 (5 minutes) or 2 (1 hour).
  double input_cost() const;
};

// Sends every request of the session to 127.0.0.1:`port` (the upstream itself, or the gateway
// in front of it) and measures it from what `upstream` received and `cache` reported. The
// upstream must answer nothing but this session.
SessionFigures replay_session(const Json& fixture, std::uint16_t port, const TestUpstream& upstream,
                              const PrefixCacheUpstream& cache);

// The session sent straight to a fresh prefix-cache upstream of the provider's rules: what the
// client alone costs, the reference for a replay through the gateway.
SessionFigures replay_session_alone(const Json& fixture);

// Two replays of one session turn by turn, side by side (read, written and uncached tokens of
// each), with the difference of the second's read and its uncached-plus-written tokens.
std::string turn_table(const SessionFigures& first, const SessionFigures& second);

}  // namespace tolvane::testing
