// The task text, the texts examined in a message, code recognition and the structural digest.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "compress/llm_extraction_plan.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

std::vector<Json> parse_list(const char* text) {
  Json j = Json::parse(text);
  return std::vector<Json>(j.begin(), j.end());
}

TEST(BuildTaskText, NewestUserTextsAndOneAssistantText) {
  struct Case {
    const char* label;
    const char* messages;
    std::string task;
    std::optional<std::size_t> user_index;
  };
  // The texts follow their position from the newest back, so a2 stands between u3 and u2; u1 and
  // a1 fall outside the three users and one assistant. user_index is the place of the newest user
  // message with a text of its own: 5 in the first case, 0 in the second, where the later user
  // message holds only a tool result.
  const std::vector<Case> cases = {
      {"newest first, three users and one assistant",
       R"([{"role":"user","content":"u1 first question here"},{"role":"assistant","content":"a1"},
           {"role":"user","content":"u2 second question here"},{"role":"assistant","content":"a2"},
           {"role":"user","content":"u3 third"},{"role":"user","content":"u4 fourth question"}])",
       "u4 fourth question\nu3 third\na2\nu2 second question here", 5},
      {"tool-result users are not the task",
       R"([{"role":"user","content":"fix the parser please now"},
           {"role":"user","content":[{"type":"tool_result","content":"output"}]}])",
       "fix the parser please now", 0},
      {"short task gets the first system text",
       R"([{"role":"system","content":"You are a helpful coding agent."},{"role":"user","content":"go"}])",
       "go\nYou are a helpful coding agent.", 1},
      {"blank texts are skipped", R"([{"role":"user","content":"  "},{"role":"assistant","content":[]}])", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TaskText task = build_task_text(parse_list(c.messages));
    EXPECT_EQ(task.text, c.task);
    // Empty when no user text was found, which is not the same as index 0.
    EXPECT_EQ(task.user_index, c.user_index);
  }
}

TEST(BuildTaskText, NeverAbove800Characters) {
  std::vector<Json> messages = {Json{{"role", "system"}, {"content", std::string(2000, 's')}},
                                Json{{"role", "user"}, {"content", std::string(900, 'u')}}};
  // The user text alone is over the limit, so 800 of its 900 characters remain and the system text
  // gets no room.
  EXPECT_EQ(char_count(build_task_text(messages).text), 800u);
  messages[1]["content"] = "short";
  // The system text has a limit of its own: 500 characters are added, 506 in all, although 800
  // would leave room for more.
  EXPECT_EQ(build_task_text(messages).text, "short\n" + std::string(500, 's'));
}

TEST(ExtractionTexts, PlacesOfTheTexts) {
  struct Case {
    const char* label;
    const char* message;
    std::vector<TextSlot> slots;
  };
  // Indices count places in the original array, including the ones skipped: the text behind the
  // image is part 2, not 1. The slot is used to write the cut text back, so a count of texts alone
  // would hit the wrong part.
  const std::vector<Case> cases = {
      {"tool message string", R"({"role":"tool","content":"out"})", {TextSlot::content()}},
      {"tool message parts", R"({"role":"tool","content":[{"type":"text","text":"a"},{"type":"image"}]})",
       {TextSlot::content_part(0)}},
      {"user with tool results: only the blocks",
       R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"tool_result","content":"r"},
           {"type":"tool_result","content":[{"type":"text","text":"p0"},{"type":"image"},{"type":"text","text":"p2"}]}]})",
       {TextSlot::block_content(1), TextSlot::block_part(2, 0), TextSlot::block_part(2, 2)}},
      {"responses output string", R"({"type":"function_call_output","output":"o"})", {TextSlot::output()}},
      {"responses output parts", R"({"type":"function_call_output","output":[{"text":"a"},{"x":1}]})",
       {TextSlot::output_part(0)}},
      {"a plain user message is not looked at", R"({"role":"user","content":"long"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<TextSlot> slots;
    // Only the places are compared here, not the texts found there.
    for (const ItemText& t : extraction_texts(Json::parse(c.message))) slots.push_back(t.slot);
    EXPECT_EQ(slots, c.slots);
  }
}

// Unlike lines of plain statements, with a declaration at 50, an error comment at 60 and an
// ordinary comment at 61. It takes more than 61 lines for all three to appear.
std::string source_file(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 50) {
      text += "fn handle_request(input: &str) -> Result<()> {\n";
    } else if (i == 60) {
      text += "    // panic: error when the input is empty\n";
    } else if (i == 61) {
      text += "    // an ordinary comment\n";
    } else {
      text += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
    }
  }
  return text;
}

TEST(StructuralDigest, KeepsHeadTailDeclarationsAndErrorComments) {
  const std::string text = source_file(100);
  const auto lines = split_lines(text);
  // The lines are views into text and carry no line break; the digest adds one to each.
  auto digest = structural_digest(lines);
  ASSERT_TRUE(digest);
  std::string expected;
  // Of 100 lines the first 30 and the last 15 stay. Between them 30 to 49 are 20 lines, 51 to 59
  // are 9 and 61 to 84 are 24. The ordinary comment at 61 falls into the last gap, so being a
  // comment is not enough to stay.
  for (std::size_t i = 0; i < 30; ++i) expected += std::string(lines[i]) + "\n";
  expected += "… [LLM 抽取：省略 20 行代码]\n";
  expected += std::string(lines[50]) + "\n";
  expected += "… [LLM 抽取：省略 9 行代码]\n";
  expected += std::string(lines[60]) + "\n";
  expected += "… [LLM 抽取：省略 24 行代码]\n";
  for (std::size_t i = 85; i < 100; ++i) expected += std::string(lines[i]) + "\n";
  EXPECT_EQ(*digest, expected);

  std::vector<std::string> declarations;
  // 45 lines are exactly 30 + 15, so head and tail already cover them. With no line to omit there
  // is no digest, and the caller keeps the text as it is.
  for (int i = 0; i < 45; ++i) declarations.push_back("pub fn f" + std::to_string(i) + "() {");
  std::vector<std::string_view> views(declarations.begin(), declarations.end());
  EXPECT_FALSE(structural_digest(views)) << "nothing left out";
}

TEST(DecideText, JsonCodeAndProse) {
  LlmCfg cfg;
  // Shared by all the calls below and large enough for them together, so no plan is refused for
  // lack of budget.
  ScanBudget budget{12000, 64};
  Json array = Json::array();
  // 25 elements, shortened like the items of an object: 8, a marker and 4, which makes 13.
  for (int i = 0; i < 25; ++i) array.push_back("element number " + std::to_string(i) + " with some padding text");
  const TextDecision json = decide_text(0, {TextSlot::content(), array.dump()}, cfg, "task", budget);
  EXPECT_TRUE(json.json);
  ASSERT_TRUE(json.replacement);
  EXPECT_EQ(Json::parse(*json.replacement).size(), 13u);

  const TextDecision flat = decide_text(0, {TextSlot::content(), R"({"a":1})"}, cfg, "task", budget);
  EXPECT_TRUE(flat.json);
  EXPECT_FALSE(flat.replacement) << "nothing to shrink stays byte for byte";

  const std::string code = source_file(100);
  const TextDecision structural = decide_text(0, {TextSlot::content(), code}, cfg, "task", budget);
  EXPECT_TRUE(structural.code);
  ASSERT_TRUE(structural.replacement);
  EXPECT_NE(structural.replacement->find("省略 20 行代码"), std::string::npos);

  // In this mode only equal neighbouring lines could be shortened, and the lines of source_file
  // all differ. The text is still reported as code, with neither a replacement nor a plan.
  cfg.code_mode = "protect";
  const TextDecision protect = decide_text(0, {TextSlot::content(), code}, cfg, "task", budget);
  EXPECT_TRUE(protect.code);
  EXPECT_FALSE(protect.replacement) << "no equal neighbouring lines";
  EXPECT_FALSE(protect.plan);

  // The same code now goes to chunk scoring: a plan in place of a finished replacement. Its 100
  // lines are well over 600 characters, so there is more than one chunk to choose from.
  cfg.code_mode = "scored";
  const TextDecision scored = decide_text(0, {TextSlot::content(), code}, cfg, "task", budget);
  EXPECT_TRUE(scored.code);
  EXPECT_TRUE(scored.plan);

  std::string prose;
  while (prose.size() < 5000) prose += "The quick brown fox jumps over the lazy dog near the river bank.\n";
  // Over 5000 characters need at least 9 chunks of 600. The index 3 is handed through to the plan,
  // which is how the scores find their message again.
  const TextDecision text = decide_text(3, {TextSlot::content(), prose}, cfg, "task", budget);
  EXPECT_FALSE(text.code);
  EXPECT_FALSE(text.json);
  ASSERT_TRUE(text.plan);
  EXPECT_EQ(text.plan->item_index, 3u);
}

TEST(IsCodeText, DiffsAndShortDenseCode) {
  // The diff has no code in its lines, so its headers and the @@ line have to be enough. The
  // second text is only three lines long: a short text can count as code if its lines look like
  // it.
  EXPECT_TRUE(is_code_text("--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-old\n+new\n"));
  EXPECT_TRUE(is_code_text("int main() {\n  return 0;\n}\n"));
  EXPECT_FALSE(is_code_text("Just a sentence.\nAnother sentence.\n"));
}

}  // namespace
}  // namespace tolvane
