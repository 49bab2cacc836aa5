/*
 * Builds one fixed chat conversation whose tool outputs and tool arguments are long enough to be
 * worth extracting from. The small builders each make one text of a known size,
 * needle_turn_messages puts them into an assistant turn with matching tool results, and
 * needle_turn_body wraps that as a request. Nothing is random, so each run gives the same bytes.
 */
#include "support/extraction_turn.hpp"

namespace tolvane::testing {

namespace {

using json = Json;

// Words of no task: filler prose must never look relevant to a scorer.
const char* const kFiller[] = {"clouds", "drift", "over", "quiet", "hills", "while", "birds", "sing",
                               "near", "rivers", "and", "farmers", "gather", "apples", "before", "winter"};

// Picks words by stepping k to k * 7 + 3 and taking it modulo 16. Seed 0 visits 0, 3, 8, 11 and
// then 0 again: "clouds quiet near farmers clouds". Seeds equal modulo 16 give the same line.
std::string filler_line(std::size_t seed) {
  std::string line;
  std::size_t k = seed;
  while (line.size() < 99) {
    if (!line.empty()) line += ' ';
    line += kFiller[k % 16];
    k = k * 7 + 3;
  }
  line.resize(99);
  // The cut at 99 can fall just after a word; the full stop keeps the line from ending in a blank.
  if (line.back() == ' ') line.back() = '.';
  return line;
}

// Fills up with full stops to the 99 characters of a filler line, and would cut a longer text.
std::string padded(std::string line) {
  line.resize(99, '.');
  return line;
}

}  // namespace

// Each line is 99 characters and a line break, so the default 50 lines make 5,000 characters. A
// `first_hit` at or past `lines` leaves filler only.
std::string needle_prose(std::size_t lines, std::size_t first_hit) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    if (i == first_hit) {
      text += padded("Note: the parser rejects the needle setting because its key is spelled NEEDLE_SETING ");
    } else if (i == first_hit + 1) {
      text += padded("The needle setting must be spelled NEEDLE_SETTING for the parser to accept it ");
    } else if (i == first_hit + 2) {
      text += padded("Renaming the needle key in config.toml makes the parser accept the setting ");
    } else {
      text += filler_line(i);
    }
    text += '\n';
  }
  return text;
}

std::string long_json_output() {
  json items = json::array();
  for (int i = 0; i < 25; ++i) items.push_back({{"id", i}, {"name", "package-" + std::to_string(i)}, {"ok", true}});
  return json{{"items", items}}.dump();
}

std::string source_file_100_lines() {
  std::string text = "#include <cstdio>\n\nnamespace demo {\n\n";
  int line = 4;
  // The line count starts at 4 for the header. Eight rounds of ten lines bring it to 84; a ninth
  // writes no statements, only its first line and the return, and ends at 86. The tail adds 13
  // lines up to 99, and the namespace's closing line is the 100th.
  for (int f = 0; line < 85; ++f) {
    text += "static int step_" + std::to_string(f) + "(int value) {\n";
    ++line;
    for (int k = 0; k < 8 && line < 84; ++k, ++line) {
      text += "  value = value * " + std::to_string(k + 2) + " + " + std::to_string(f) + ";\n";
    }
    text += "  return value;\n";
    ++line;
  }
  while (line < 99) {
    text += "int tail_" + std::to_string(line) + " = " + std::to_string(line) + ";\n";
    ++line;
  }
  text += "}  // namespace demo\n";
  return text;
}

std::string long_write_arguments() {
  std::string content;
  for (int i = 0; content.size() < 10000; ++i) content += "row " + std::to_string(i) + " of the notes file\n";
  // The 10,000 characters are those of the decoded string; in the dumped JSON each line break
  // takes two, as an escape.
  content.resize(10000);
  return json{{"content", content}, {"path", "notes.md"}}.dump();
}

json needle_turn_messages() {
  auto call = [](const char* id, const char* name, const std::string& arguments) {
    return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  };
  auto tool = [](const char* id, const std::string& content) {
    return json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
  };
  // The order is fixed by the index constants in the header, and each tool message must carry the
  // id of its call.
  return json::array(
      {{{"role", "system"}, {"content", "You are a coding agent."}},
       {{"role", "user"}, {"content", "Look into the parser failure."}},
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", json::array({call("call_1", "read_log", R"({"path":"build.log"})"),
                                    call("call_2", "list_packages", "{}"),
                                    call("call_3", "read_file", R"({"path":"src/demo.cpp"})"),
                                    call("call_4", "write_file", long_write_arguments())})}},
       tool("call_1", needle_prose()),
       tool("call_2", long_json_output()),
       tool("call_3", source_file_100_lines()),
       tool("call_4", "written"),
       {{"role", "assistant"}, {"content", "The log names the setting; the notes are written."}},
       {{"role", "user"}, {"content", kNeedleQuestion}}});
}

json needle_turn_body(const std::string& model, bool stream) {
  return {{"model", model}, {"stream", stream}, {"messages", needle_turn_messages()}};
}

}  // namespace tolvane::testing
