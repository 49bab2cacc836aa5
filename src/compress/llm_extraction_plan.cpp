/*
 * Turns messages into the inputs and decisions of the extraction pass. build_task_text condenses
 * the conversation into the text that chunks are scored against, extraction_texts lists the tool
 * outputs with the slot each came from, and decide_text picks a treatment for one of them. It
 * tries JSON first, then code, and leaves the rest to a chunk plan. The code tests are heuristics
 * over lines and characters. Nothing is kept between calls; the scan budget belongs to the caller
 * and is drawn down as plans are made.
 */
#include "compress/llm_extraction_plan.hpp"

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "compress/llm_modes.hpp"
#include "compress/llm_text_utils.hpp"
#include "compress/lossy.hpp"
#include "config/config.hpp"

namespace tolvane {

namespace {

constexpr std::size_t kTaskUserTexts = 3;
constexpr std::size_t kTaskMinChars = 20;
constexpr std::size_t kTaskSystemChars = 500;
constexpr std::size_t kTaskChars = 800;
// Diff headers that first appear after this many lines are not seen.
constexpr std::size_t kDiffScanLines = 400;
constexpr std::size_t kDigestHead = 30;
constexpr std::size_t kDigestTail = 15;
constexpr std::size_t kDigestMinLines = 40;

// Compared with the start of a line whose indentation is removed. The trailing space in most
// entries demands a whole word, so "use " does not match "user".
constexpr std::array<std::string_view, 21> kDeclarationPrefixes = {
    "fn ",     "pub fn",     "async fn", "def ",   "class ", "struct ", "enum ",
    "impl ",   "trait ",     "interface ", "export ", "import ", "from ", "use ",
    "include", "package ",   "func ",    "const ", "static ", "type ",  "public "};

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

// A message that is no object, or whose role is absent or not a string, yields "", which matches
// none of the role tests.
std::string role_of(const Json& message) {
  if (!message.is_object()) return "";
  auto role = message.find("role");
  return role != message.end() && role->is_string() ? role->get<std::string>() : "";
}

// Expects a line trimmed at both ends, since the endings are tested. One hit is weak evidence, as
// prose can end in ";" too, so is_dense_short_code asks for several.
bool line_looks_like_code(std::string_view trimmed) {
  return trimmed.ends_with(";") || trimmed.ends_with("{") || trimmed.ends_with("}") ||
         contains_any(trimmed, {"fn ", "def ", "func "}) ||
         starts_with_any(trimmed, {"class ", "impl ", "struct ", "import ", "use ", "#include", "package ", "let ",
                                   "const ", "return ", "//"}) ||
         contains_any(trimmed, {"=>", "->", "println!", "console.log"});
}

// Both a hunk header and a file header are required, because a line such as "--- " alone also
// occurs in ordinary text.
bool is_unified_diff(const std::vector<std::string_view>& lines) {
  bool hunk = false;
  bool file = false;
  for (std::size_t i = 0; i < lines.size() && i < kDiffScanLines; ++i) {
    if (lines[i].starts_with("@@ ")) hunk = true;
    if (lines[i].starts_with("+++ ") || lines[i].starts_with("--- ")) file = true;
  }
  return hunk && file;
}

// Accepts snippets of up to 7 non-blank lines with at least two code lines, two braces or
// semicolons, and half of the lines being code. Two code lines among 4 pass (4 >= 4); two among 5
// do not (4 < 5).
bool is_dense_short_code(std::string_view text, const std::vector<std::string_view>& lines) {
  std::size_t non_blank = 0;
  std::size_t code = 0;
  for (std::string_view line : lines) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    ++non_blank;
    if (line_looks_like_code(trimmed)) ++code;
  }
  const auto punctuation = std::count_if(text.begin(), text.end(), [](char c) { return c == '{' || c == '}' || c == ';'; });
  return non_blank >= 1 && non_blank <= 7 && code >= 2 && punctuation >= 2 && code * 2 >= non_blank;
}

// Blank lines count as comments here, so the digest may drop them. Other "#" lines count as well,
// except "#include".
bool is_comment(std::string_view stripped) {
  return stripped.empty() || stripped.starts_with("//") ||
         (stripped.starts_with("#") && !stripped.starts_with("#include"));
}

// The "{" ending also catches openings such as "if (x) {", so block structure survives in the
// digest.
bool is_declaration(std::string_view stripped) {
  return std::any_of(kDeclarationPrefixes.begin(), kDeclarationPrefixes.end(),
                     [&](std::string_view p) { return stripped.starts_with(p); }) ||
         stripped.ends_with("{");
}

void add_string(std::vector<ItemText>& out, const Json& value, TextSlot slot) {
  if (value.is_string()) out.push_back({slot, value.get<std::string>()});
}

// The pointer refers into `object` and is valid only while that is not modified; null means the
// member is absent.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

TaskText build_task_text(const std::vector<Json>& messages) {
  TaskText task;
  std::vector<std::string> collected;
  std::size_t users = 0;
  bool assistant = false;
  // Walks from newest to oldest, so the collected texts are newest first and the final cut to 800
  // characters sheds the oldest.
  for (std::size_t i = messages.size(); i-- > 0;) {
    // Stops early only when both quotas are full: three user texts and one assistant text.
    if (users >= kTaskUserTexts && assistant) break;
    const Json& message = messages[i];
    const std::string role = role_of(message);
    if (role == "assistant" && !assistant) {
      auto text = content_text(message);
      // A blank text does not use up the quota, so an older assistant text can still be taken.
      if (text && !is_blank(*text)) {
        collected.push_back(std::move(*text));
        assistant = true;
      }
    } else if (role == "user" && users < kTaskUserTexts && !has_tool_result_blocks(message)) {
      auto text = content_text(message);
      if (text && !is_blank(*text)) {
        collected.push_back(std::move(*text));
        // Only the first user text found, the newest, sets the index that examine_messages skips.
        if (users == 0) task.user_index = i;
        ++users;
      }
    }
  }
  std::string joined = join_texts(collected, "\n");
  // With too little to go on, such as "fix it", up to 500 characters of the first system message
  // are added. If the result is still empty, llm_compress_request returns the messages unchanged.
  if (char_count(joined) < kTaskMinChars) {
    for (const Json& message : messages) {
      if (role_of(message) != "system") continue;
      if (auto system = content_text(message)) joined += "\n" + truncate_chars(*system, kTaskSystemChars);
      break;
    }
  }
  task.text = truncate_chars(joined, kTaskChars);
  return task;
}

std::vector<ItemText> extraction_texts(const Json& message) {
  std::vector<ItemText> out;
  if (!message.is_object()) return out;
  const std::string role = role_of(message);
  const bool output_item = block_type(message) == "function_call_output";
  // When the message itself is a tool output, its plain texts are eligible. Otherwise only its
  // tool_result blocks are, so a user's own words beside such a block are not offered for cutting.
  const bool whole = role == "tool" || role == "function" || output_item;
  if (!whole && !has_tool_result_blocks(message)) return out;
  if (const Json* content = member(message, "content")) {
    if (content->is_string() && whole) add_string(out, *content, TextSlot::content());
    if (content->is_array()) {
      // Slots record positions in the original array, counting skipped blocks too, so that the
      // replacement lands in the right block.
      for (std::size_t b = 0; b < content->size(); ++b) {
        const Json& block = (*content)[b];
        const std::string type = block_type(block);
        if (type == "tool_result") {
          const Json* inner = member(block, "content");
          if (inner != nullptr && inner->is_string()) add_string(out, *inner, TextSlot::block_content(b));
          if (inner != nullptr && inner->is_array()) {
            for (std::size_t p = 0; p < inner->size(); ++p) {
              const Json& part = (*inner)[p];
              if (const Json* text = part.is_object() ? member(part, "text") : nullptr) {
                add_string(out, *text, TextSlot::block_part(b, p));
              }
            }
          }
        } else if (type == "text" && whole) {
          if (const Json* text = member(block, "text")) add_string(out, *text, TextSlot::content_part(b));
        }
      }
    }
  }
  // An output item can contribute texts from both "content" and "output".
  if (output_item) {
    if (const Json* output = member(message, "output")) {
      if (output->is_string()) add_string(out, *output, TextSlot::output());
      if (output->is_array()) {
        for (std::size_t p = 0; p < output->size(); ++p) {
          const Json& part = (*output)[p];
          if (const Json* text = part.is_object() ? member(part, "text") : nullptr) {
            add_string(out, *text, TextSlot::output_part(p));
          }
        }
      }
    }
  }
  return out;
}

bool is_code_text(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  return is_unified_diff(lines) || looks_like_code(text) || is_dense_short_code(text, lines);
}

// Gives nothing when no line was dropped, so the caller can fall back to collapsing repeated
// lines.
std::optional<std::string> structural_digest(const std::vector<std::string_view>& lines) {
  const std::size_t n = lines.size();
  std::string out;
  std::size_t skipped = 0;
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view line = lines[i];
    // The first 30 and last 15 lines always stay. Of 50 lines, only indexes 30 to 34 are tested by
    // content.
    bool stays = i < kDigestHead || i + kDigestTail >= n;
    if (!stays) {
      const std::string_view stripped = trim_start(line);
      // The comment test comes first, so a commented-out declaration is dropped. An error marker
      // keeps a line of either sort.
      stays = is_comment(stripped) ? has_error_marker(line) : is_declaration(stripped) || has_error_marker(line);
    }
    if (!stays) {
      ++skipped;
      continue;
    }
    // The run of dropped lines is settled before the next kept line is written, so its notice
    // stands where the lines were.
    append_pending_text(out, skipped, changed);
    out += line;
    out += "\n";
  }
  append_pending_text(out, skipped, changed);
  if (!changed) return std::nullopt;
  return out;
}

TextDecision decide_text(std::size_t item_index, const ItemText& item, const LlmCfg& cfg, std::string_view task,
                         ScanBudget& budget) {
  TextDecision decision;
  const std::string_view text = item.text;
  const std::string_view lead = trim_start(text);
  if (lead.starts_with("{") || lead.starts_with("[")) {
    // The leading bracket is only a hint that avoids needless parsing. A log line starting with
    // "[info]" fails to parse and goes on to the code and prose tests.
    if (auto parsed = parse_json(text)) {
      decision.json = true;
      bool changed = false;
      shrink_json_value(*parsed, changed);
      // Valid JSON ends here even if nothing could be shrunk; it is then left as it is and never
      // cut into chunks.
      if (changed) decision.replacement = write_json_in_order(*parsed);
      return decision;
    }
  }
  if (is_code_text(text)) {
    decision.code = true;
    const CodeMode mode = code_mode_of(cfg);
    // Protected code loses no lines to the digest or to chunk selection; only repeated lines are
    // collapsed.
    if (mode == CodeMode::protect) {
      decision.replacement = collapse_repeated_lines(text);
      return decision;
    }
    // Scored code skips this block and is planned in chunks like prose, with `code` still set for
    // the caller's counter.
    if (mode != CodeMode::scored) {
      const std::vector<std::string_view> lines = split_lines(text);
      if (lines.size() >= kDigestMinLines) {
        if (auto digest = structural_digest(lines)) {
          decision.replacement = std::move(digest);
          return decision;
        }
      }
      // Reached by code that is under 40 lines or gave no digest.
      decision.replacement = collapse_repeated_lines(text);
      return decision;
    }
  }
  // The plan is absent when the text yields fewer than 2 chunks or exceeds the remaining budget;
  // the text then stays whole.
  decision.plan = plan_item_chunks(item_index, item.slot, text, task, budget);
  return decision;
}

}  // namespace tolvane
