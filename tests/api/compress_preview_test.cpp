// POST "/internal/compress" as a function: body in, answer out.
#include <gtest/gtest.h>

#include "api/compress_preview.hpp"
#include "common/json_writer.hpp"
#include "compress/compressor.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

CompressorHandle default_compressor() { return build_compressor(Config{}); }

// Checks the status and parses the body for the tests that expect success. It uses EXPECT because
// gtest's ASSERT macros need a function returning void; after a failed parse it returns a null
// Json, so the test goes on.
Json answer_of(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200);
  auto parsed = parse_json(answer.body);
  EXPECT_TRUE(parsed.ok()) << answer.body;
  return parsed.ok() ? *parsed : Json();
}

// Joins n copies with newlines between them and none at the end, so 100 copies hold 99 newlines
// and n = 0 gives an empty string.
std::string many_lines(std::size_t n, const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + line;
  return out;
}

TEST(PreviewCompression, EmptyText) {
  auto answer = preview_compression(default_compressor(), Json{{"text", ""}});
  // The whole body is compared as text, which pins the key order and the absence of blanks as well
  // as the values.
  EXPECT_EQ(answer.body,
            "{\"after_chars\":0,\"before_chars\":0,\"compressed\":false,\"rule\":\"\","
            "\"saved_chars\":0,\"skipped\":\"empty\",\"text\":\"\"}");
  EXPECT_EQ(answer.status, 200);
}

TEST(PreviewCompression, LosslessPath) {
  auto compressor = default_compressor();
  struct Case {
    const char* label;
    Json body;
    std::string text;
    std::string rule;
    std::uint64_t saved;
  };
  // Counted in characters this is 5 for the colour code, 2 for the word, 4 for the reset, 30
  // blanks, 1 newline and 4 for "next", 46 in all. The result keeps 2 + 1 + 4 = 7, hence the 39
  // saved below.
  const std::string noisy = "\x1b[31m红色\x1b[0m" + std::string(30, ' ') + "\nnext";
  // Only the exact spelling "lossy" selects the other path, so "Lossy" and " lossy" are handled
  // like a missing or null level and are not refused.
  const std::vector<Case> cases = {
      {"default is lossless", {{"text", noisy}}, "红色\nnext", "lossless_normalize", 39},
      {"level null", {{"text", noisy}, {"level", nullptr}}, "红色\nnext", "lossless_normalize", 39},
      {"capital Lossy", {{"text", noisy}, {"level", "Lossy"}}, "红色\nnext", "lossless_normalize",
       39},
      {"lossy with blanks", {{"text", noisy}, {"level", " lossy"}}, "红色\nnext",
       "lossless_normalize", 39},
      {"blanks only are not empty", {{"text", "   "}}, "   ", "no_gain", 0},
      {"nothing to gain", {{"text", "plain"}, {"model", "ignored"}}, "plain", "no_gain", 0},
  };
  for (const auto& c : cases) {
    Json answer = answer_of(preview_compression(compressor, c.body));
    EXPECT_EQ(answer["text"], c.text) << c.label;
    EXPECT_EQ(answer["rule"], c.rule) << c.label;
    EXPECT_EQ(answer["saved_chars"], c.saved) << c.label;
    EXPECT_EQ(answer["compressed"], c.saved > 0) << c.label;
    EXPECT_EQ(answer["skipped"], "") << c.label;
    EXPECT_EQ(answer["before_chars"].get<std::uint64_t>() - answer["after_chars"].get<std::uint64_t>(),
              c.saved)
        << c.label;
    // Seven is the number of keys checked above, so an extra one, such as an echoed model, would
    // fail here.
    EXPECT_EQ(answer.size(), 7u) << c.label;
  }
}

TEST(PreviewCompression, LossyPath) {
  auto compressor = default_compressor();
  // Text under the threshold comes back unchanged, with the reason in rule; the request itself
  // still succeeds with 200.
  Json short_answer =
      answer_of(preview_compression(compressor, Json{{"text", "short"}, {"level", "lossy"}}));
  EXPECT_EQ(short_answer["rule"], "skipped:below_threshold");
  EXPECT_EQ(short_answer["saved_chars"], 0);
  EXPECT_EQ(short_answer["compressed"], false);
  EXPECT_EQ(short_answer["text"], "short");

  // Not tool output, and too few command lines to count as such: outside the scope.
  const std::string repeats = many_lines(100, "same line");
  Json scoped = answer_of(preview_compression(compressor, Json{{"text", repeats}, {"level", "lossy"}}));
  EXPECT_EQ(scoped["rule"], "skipped:scope");
  EXPECT_EQ(scoped["text"], repeats);

  // Command output: folded by the generic pass, characters counted as scalar values.
  const std::string output = "npm install\nnpm run build\nnpm test\n" + many_lines(100, "编译中 same");
  // The three npm lines in front are what sets this input apart from the bare repeats above, which
  // were left alone as out of scope.
  Json folded = answer_of(preview_compression(compressor, Json{{"text", output}, {"level", "lossy"}}));
  EXPECT_EQ(folded["rule"], "generic");
  EXPECT_TRUE(folded["compressed"].get<bool>());
  // The npm lines count 12, 14 and 9 with their newlines; each repeated line has 3 + 1 + 4 = 8
  // characters, joined by 99 newlines. That makes 934, whereas counting UTF-8 bytes would give
  // 1534.
  EXPECT_EQ(folded["before_chars"], 12u + 14 + 9 + 100 * 8 + 99);  // scalar values, not bytes
  EXPECT_EQ(folded["saved_chars"].get<std::uint64_t>(),
            folded["before_chars"].get<std::uint64_t>() - folded["after_chars"].get<std::uint64_t>());
  // The run is folded into one copy of the line followed by a note of how often it occurred.
  EXPECT_NE(folded["text"].get<std::string>().find("编译中 same    (... 重复 100 次)"), std::string::npos);

  // The lossless pass does not run first on this path.
  const std::string coloured = "\x1b[1mbold\x1b[0m";
  Json raw = answer_of(preview_compression(compressor, Json{{"text", coloured}, {"level", "lossy"}}));
  // The lossless path strips such codes, as the noisy text shows, so their survival here proves
  // that it was not run.
  EXPECT_EQ(raw["text"], coloured);
}

TEST(PreviewCompression, BodiesThatDoNotFitAreRefused) {
  auto compressor = default_compressor();
  struct Case {
    const char* label;
    Json body;
    std::string message;
  };
  // The plain values use parentheses because braces around a single value can build a one-element
  // array instead. An error inside a field carries the field's name in front, as in "text: ",
  // while an error about the body as a whole has no such prefix.
  const std::vector<Case> cases = {
      {"missing text", Json{{"level", "lossy"}}, "missing field `text`"},
      {"text not a string", Json{{"text", 5}}, "text: invalid type: integer `5`, expected a string"},
      {"a string body", Json("hello"),
       "invalid type: string \"hello\", expected struct InternalCompressReq"},
      {"a number body", Json(3), "invalid type: integer `3`, expected struct InternalCompressReq"},
      {"null body", Json(nullptr), "invalid type: null, expected struct InternalCompressReq"},
      {"boolean body", Json(true), "invalid type: boolean `true`, expected struct InternalCompressReq"},
  };
  for (const auto& c : cases) {
    auto answer = preview_compression(compressor, c.body);
    EXPECT_EQ(answer.status, 422) << c.label;
    // The refusal is plain text and not JSON, so it is compared directly and does not go through
    // answer_of.
    EXPECT_EQ(answer.body, "Failed to deserialize the JSON body into the target type: " + c.message)
        << c.label;
  }
}

TEST(PreviewCompression, FinishesOnTheCompressorItTook) {
  auto compressor = default_compressor();
  // The copy stands for a request already under way: assigning a new compressor to the other
  // handle must not change what this one does.
  auto held = compressor;
  compressor = build_compressor([] {
    Config c;
    c.compression.lossless = false;
    return c;
  }());
  const std::string noisy = "x" + std::string(40, ' ') + "\ny";
  // The held handle still drops the 40 blanks, while the replacement, built with lossless off,
  // returns the same text as it came.
  EXPECT_EQ(answer_of(preview_compression(held, Json{{"text", noisy}}))["text"], "x\ny");
  EXPECT_EQ(answer_of(preview_compression(compressor, Json{{"text", noisy}}))["text"], noisy);
}

}  // namespace
}  // namespace tolvane
