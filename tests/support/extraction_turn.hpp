#pragma once
// One agent turn built for model-assisted extraction: a chat request whose newest user message
// asks about the "needle" setting, after tool outputs of every kind the extraction treats
// differently (5,000 characters of prose with the relevant lines in the middle, a JSON output
// with a long array, a 100-line source file) and a tool call whose arguments hold a
// 10,000-character string. Everything is plain ASCII and deterministic.
#include <cstddef>
#include <string>

#include "common/json_writer.hpp"

namespace tolvane::testing {

// `lines` lines of 99 characters and a line break; lines `first_hit`..`first_hit`+2 explain
// the needle, every other line holds words that appear in no task.
std::string needle_prose(std::size_t lines = 50, std::size_t first_hit = 24);
// {"items":[25 objects]}, compact, more than 800 characters.
std::string long_json_output();
// A 100-line C++ source file: declarations and a body of plain statements.
std::string source_file_100_lines();
// {"path":"notes.md","content":<10,000 characters>} as compact JSON.
std::string long_write_arguments();

// The newest user message of the turn.
inline constexpr const char* kNeedleQuestion = "Why does the parser reject the NEEDLE setting? Fix it.";

// The turn's "messages": system, user, assistant with four tool calls, the four tool outputs
// (prose, JSON, source, a short confirmation), an assistant note and the newest user message.
Json needle_turn_messages();
// Index of each text in needle_turn_messages().
inline constexpr std::size_t kCallsAt = 2, kProseAt = 3, kJsonAt = 4, kSourceAt = 5, kNewestUserAt = 8;

// A chat-completions body of the turn for `model`.
Json needle_turn_body(const std::string& model, bool stream = false);

}  // namespace tolvane::testing
