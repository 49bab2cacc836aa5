// What the recorded coding-agent sessions cost against the prefix-cache upstream: each one
// replayed directly (the client alone) and through the real `tolvane` program in the same run,
// with default settings and with the settings that save most, printed side by side; then at
// compression level "llm" with lexical scores only and with the stand-in scoring server's.
//
// Usage: bench_agent_sessions [path-to-tolvane]  (default: ../tolvane beside this program)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "support/agent_session.hpp"
#include "support/child_process.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/stand_in_scorer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using testing::SessionFigures;
using testing::SessionSettings;

// Replays the session through a `tolvane` started for it; `llm`, when not empty, becomes
// "compression"."llm" of its configuration.
SessionFigures through(const std::string& program, const Json& fixture, const SessionSettings& settings,
                       const Json& llm = Json::object()) {
  // The upstream and its cache are made anew for each call, so no prefix cached in one replay can
  // be read in the next. Locals are destroyed in reverse order, so the gateway object goes first,
  // while its directory and the upstream it was pointed at still exist.
  TestUpstream up;
  testing::PrefixCacheUpstream cache(up, testing::PrefixCacheRules::provider);
  TempDir home("tolvane-bench-sessions");
  // Picked before the start because the program learns its port from the configuration file
  // written below.
  const int port = free_loopback_port();
  Json config = testing::session_gateway_config(fixture, up.url(), settings);
  config["server"] = {{"host", "127.0.0.1"}, {"port", port}};
  // Replaces the whole "llm" object rather than merging into it; an empty object leaves the
  // session's own configuration as it was built.
  if (!llm.empty()) config["compression"]["llm"] = llm;
  const auto config_path = home.write_file("config.json", write_json_pretty(config));
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()}, {"BRASQUEL_DATA_DIR", (home.path() / "data").string()}};
  ChildProcess gateway({program, "--config", config_path.string()}, options);
  // The replay needs a listening gateway. Nothing in main catches this exception, so a failed
  // start ends the whole run instead of leaving a row out.
  if (!wait_for_port(port, std::chrono::seconds(20))) throw std::runtime_error("tolvane did not start");
  return testing::replay_session(fixture, static_cast<std::uint16_t>(port), up, cache);
}

// The ratio divides by the reference's cost, so the row for the client alone, which is passed as
// its own reference, prints 1.00x.
void row(const char* label, const SessionFigures& f, const SessionFigures& reference) {
  std::printf("  %-44s %10llu %9.2f %% %12.0f %7.2fx %9llu / %-9llu %6llu\n", label,
              static_cast<unsigned long long>(f.input_tokens), f.read_share(), f.input_cost(),
              f.input_cost() / reference.input_cost(), static_cast<unsigned long long>(f.tool_output_removed),
              static_cast<unsigned long long>(f.tool_output_chars),
              static_cast<unsigned long long>(f.prefix_changed_turns));
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  const std::string program = tolvane_path(argc, argv);
  // One scorer serves both sessions, so its completion count keeps growing and has to be read as a
  // difference around each run.
  const testing::StandInScorer scorer(TOLVANE_STAND_IN_LLAMA, Json::object());
  const std::vector<std::pair<const char*, const char*>> sessions = {{"Claude Code (Anthropic messages)", "claude_code.json"},
                                                                     {"Codex (OpenAI responses)", "codex.json"}};
  // Collected here and printed after both sessions, so that the long per-turn tables do not break
  // up the summary rows.
  std::vector<std::string> turns;
  for (const auto& [title, file] : sessions) {
    const Json fixture = testing::load_session_fixture(file);
    // Measured once per session; every row below for that session is divided by these figures.
    const SessionFigures reference = testing::replay_session_alone(fixture);
    std::printf("\n%s, %s: %llu requests\n", title, fixture.value("client", std::string()).c_str(),
                static_cast<unsigned long long>(reference.requests));
    std::printf("  %-44s %10s %11s %12s %8s %21s %6s\n", "", "input tok", "read share", "input cost", "ratio",
                "tool chars removed", "prefix");
    row("client alone", reference, reference);
    for (const SessionSettings& settings :
         {testing::default_settings_5m(), testing::default_settings(), testing::saving_settings_5m(),
          testing::saving_settings(), testing::uncompressed_settings_5m(), testing::unshaped_text_settings_5m()}) {
      const SessionFigures f = through(program, fixture, settings);
      row(("tolvane: " + settings.name).c_str(), f, reference);
      turns.push_back("\n" + std::string(title) + ", tolvane: " + settings.name +
                      ", per turn (client alone | via tolvane | via tolvane minus alone):\n" +
                      testing::turn_table(reference, f));
      // Gives only the number and the first line, which keeps the table readable when many are
      // missing.
      if (!f.missing_error_lines.empty()) {
        std::printf("    %zu error lines of tool output not sent, first: %s\n", f.missing_error_lines.size(),
                    f.missing_error_lines.front().c_str());
      }
    }
    // Level "llm": extraction may cut the newest tool output, which the rule levels keep whole.
    const Json stand_in = {{"model_score", true}, {"endpoint", scorer.url()}};
    for (const SessionSettings& settings : {testing::default_settings_5m(), testing::default_settings()}) {
      // A copy, so that level and name can change while the TTL and the other settings stay those
      // of the default run.
      SessionSettings llm = settings;
      llm.level = "llm";
      // The empty object makes through() leave the configuration alone; the other entry turns
      // model scoring on and names the scorer's address.
      for (const auto& [scores, extra] : {std::pair<const char*, Json>{"lexical", Json::object()},
                                          std::pair<const char*, Json>{"stand-in", stand_in}}) {
        llm.name = std::string("llm ") + scores + (settings.anthropic_ttl == "5m" ? ", TTL 5m" : "");
        const std::size_t scored_before = scorer.completions();
        const SessionFigures f = through(program, fixture, llm, extra);
        row(("tolvane: " + llm.name).c_str(), f, reference);
        std::printf("    error lines of tool output not sent: %zu%s%s; chunks scored by the stand-in: %zu\n",
                    f.missing_error_lines.size(), f.missing_error_lines.empty() ? "" : ", first: ",
                    f.missing_error_lines.empty() ? "" : f.missing_error_lines.front().c_str(),
                    scorer.completions() - scored_before);
      }
    }
  }
  // Written with fputs because the tables are data: a percent sign in one would be taken as a
  // conversion by printf.
  for (const std::string& table : turns) std::fputs(table.c_str(), stdout);
  // By these weights, 1,000 tokens written once for 5 minutes and read in nine later turns cost
  // 1,250 + 900 = 2,150, against 10,000 when sent uncached ten times.
  std::printf("\ninput cost: uncached 1, cache read 0.1, cache write 1.25 (5 minutes) or 2 (1 hour) per token;\n"
              "prefix: turns whose prompt did not begin with the bytes of the turn before.\n");
  return 0;
}
