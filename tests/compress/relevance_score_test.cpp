// The lexical score, the digit score of token candidates and the reading of scoring answers.
#include <gtest/gtest.h>

#include <cmath>

#include "common/json_writer.hpp"
#include "compress/lexical_score.hpp"
#include "compress/scoring_requests.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

// Checks the functions around chunk scoring that need no server. task_keywords reduces a task to
// stems, and lexical_overlap_score rates a chunk by how many of them it contains. On the model
// side, chunk_score_request wraps the text from scoring_prompt for either server form, and
// read_chunk_score turns the answer into a score, with expected_digit_score weighing the digit
// candidates. A missing score is NaN in expected_digit_score and an empty optional in
// read_chunk_score.
TEST(TaskKeywords, StemsPairsAndStopWords) {
  struct Case {
    const char* label;
    std::string task;
    std::vector<std::string> keywords;
  };
  // Keywords come out lower-cased, cut to five characters and in byte order, not in task order.
  // Six CJK characters give five overlapping pairs, listed here from 分析 to 错误, the reverse of
  // their order in the task.
  const std::vector<Case> cases = {
      {"short words only", "how do I fix it", {}},
      {"stem of five characters", "Compression", {"compr"}},
      {"stop words out, edges trimmed", "please explain ./src/main.cpp-- with these", {"src/m"}},
      {"six CJK characters give pairs", "错误日志分析", {"分析", "志分", "日志", "误日", "错误"}},
      {"a CJK stop word", "为什么", {}},
      {"two to four CJK characters whole", "日志 一个", {"日志"}},
      {"underscore stays inside a word", "fix parse_config now", {"parse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(task_keywords(c.task), c.keywords);
  }
}

TEST(TaskKeywords, KeepsTheFirst32InByteOrder) {
  std::string task;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Builds 40 distinct words of exactly five characters, kwa0z to kwd9z, so stemming changes
    // none of them and cannot merge two. The 32 that remain end at kwd1z.
    const std::string word = "kw" + std::string(1, static_cast<char>('a' + i / 10)) + std::to_string(i % 10) + "z";
    task += word + " ";
    expected.push_back(word.substr(0, 5));
  }
  std::sort(expected.begin(), expected.end());
  expected.resize(32);
  EXPECT_EQ(task_keywords(task), expected);
}

TEST(LexicalOverlapScore, ShareOfKeywordsFound) {
  struct Case {
    const char* label;
    std::string task;
    std::string chunk;
    float score;
  };
  // The score is 9 times the share of keywords found: database migration has the stems datab and
  // migra, and one hit gives 4.5. One of five CJK pairs gives 1.8. Without keywords there is no
  // share to compute, so a fixed 4 is returned.
  const std::vector<Case> cases = {
      {"no keyword gives 4", "how do I fix it", "anything", 4.0f},
      {"stem matches upper case", "Compression", "it was COMPRESSED", 9.0f},
      {"half found", "database migration", "the database is fine", 4.5f},
      {"none found", "database migration", "weather report", 0.0f},
      {"CJK pairs", "错误日志分析", "查看日志", 9.0f / 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FLOAT_EQ(lexical_overlap_score(c.task, c.chunk), c.score);
  }
}

TEST(ExpectedDigitScore, WeighsDigitTokensByProbability) {
  // The tokens 7 and, after trimming, 8 count. The word, the two-digit 10 and the entry that is
  // not an object are passed over.
  const Json candidates = Json::parse(R"([{"token":"7","logprob":-0.1},{"token":" 8","logprob":-2.5},
                                          {"token":"the","logprob":-0.5},{"token":"10","logprob":-0.2},"junk"])");
  // Dividing by the digit mass alone keeps the other tokens from pulling the score down: (7 x
  // 0.905 + 8 x 0.082) / 0.987 is about 7.08.
  const double expected = (7 * std::exp(-0.1) + 8 * std::exp(-2.5)) / (std::exp(-0.1) + std::exp(-2.5));
  EXPECT_NEAR(expected_digit_score(candidates), expected, 1e-5);
  EXPECT_NEAR(expected_digit_score(candidates), 7.08, 0.01);

  EXPECT_FLOAT_EQ(expected_digit_score(Json::parse(R"([{"tok_str":"3","prob":0.5},{"tok_str":"5","prob":0.5}])")), 4.0f);
  // exp(-4) is about 0.018, too little probability on digits to trust the 9.
  EXPECT_TRUE(std::isnan(expected_digit_score(Json::parse(R"([{"token":"9","logprob":-4}])"))))
      << "digit mass below 0.05";
  EXPECT_TRUE(std::isnan(expected_digit_score(Json::parse(R"([{"token":"9"}])")))) << "no probability";
  EXPECT_TRUE(std::isnan(expected_digit_score(Json::object())));
}

TEST(ReadChunkScore, BothLocalShapesAndTheApiForm) {
  struct Case {
    const char* label;
    bool api;
    std::string body;
    std::optional<float> score;
  };
  // A logprob of 0 is probability 1, so those candidates pass the minimum digit mass. The first
  // row must give 8 and not 2, because the second generated token is preferred; with one element,
  // as in the next row, that element is used. In the API form the log-probabilities win over the
  // message text, 9 over 1, and the text is searched for a digit when they are missing.
  const std::vector<Case> cases = {
      {"local: element 1 before element 0", false,
       R"({"completion_probabilities":[{"top_logprobs":[{"token":"2","logprob":0}]},
                                       {"top_logprobs":[{"token":"8","logprob":0}]}]})",
       8.0f},
      {"local: older probs shape", false,
       R"({"completion_probabilities":[{"probs":[{"tok_str":"6","prob":1.0}]}]})", 6.0f},
      {"local: no digits", false, R"({"completion_probabilities":[{"probs":[{"tok_str":"x","prob":1.0}]}]})",
       std::nullopt},
      {"local: not JSON", false, "oops", std::nullopt},
      {"api: log-probabilities", true,
       R"({"choices":[{"logprobs":{"content":[{"top_logprobs":[{"token":"9","logprob":0}]}]},"message":{"content":"1"}}]})",
       9.0f},
      {"api: content digit without log-probabilities", true, R"({"choices":[{"message":{"content":"Relevance: 7"}}]})",
       7.0f},
      {"api: content without a digit", true, R"({"choices":[{"message":{"content":"relevant"}}]})", std::nullopt},
      {"api: choices of the wrong kind", true, R"({"choices":"none"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_chunk_score(c.api, c.body), c.score);
  }
}

TEST(ChunkScoreRequest, BodiesOfBothForms) {
  LlmCfg cfg;
  const std::string prompt = scoring_prompt("task", "chunk");
  // The task stands before the chunk, so prompts for the same task differ only from the chunk on,
  // and cache_prompt lets llama-server reuse the common start.
  EXPECT_EQ(prompt,
            "你是代码代理的上下文筛选器。判断片段对完成当前任务的相关性，只输出一个 0-9 的数字（9=必需，0=无关）。"
            "\n\n当前任务：task\n\n片段：\nchunk\n\n相关性：");
  auto local = chunk_score_request(cfg, "http://127.0.0.1:8931", prompt);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->url, "http://127.0.0.1:8931/completion");
  // Compared as a string, so key order and number format count too.
  EXPECT_EQ(local->body, write_json(Json{{"cache_prompt", true}, {"n_predict", 2}, {"n_probs", 14},
                                         {"prompt", prompt}, {"seed", 1234}, {"temperature", 0}}));
  EXPECT_EQ(local->timeout, std::chrono::milliseconds(30000));

  cfg.source = "api";
  cfg.api_model = "  scorer  ";
  cfg.resolved_api_key = "  sk-1  ";
  cfg.timeout_ms = 10;
  auto api = chunk_score_request(cfg, "http://h/v1/", prompt);
  ASSERT_TRUE(api);
  // A timeout_ms of 10 is raised to the minimum of 2000.
  EXPECT_EQ(api->timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(api->header("Authorization"), std::optional<std::string_view>("Bearer sk-1"));
  const Json body = Json::parse(api->body);
  EXPECT_EQ(body["model"], "scorer");
  EXPECT_EQ(body["max_tokens"], 4);
  EXPECT_EQ(body["top_logprobs"], 10);
  EXPECT_EQ(body["logprobs"], true);
  EXPECT_EQ(body["stream"], false);

  cfg.api_model = " ";
  cfg.model = "";
  EXPECT_FALSE(chunk_score_request(cfg, "http://h", prompt)) << "no model name, no request";
}

// A summary is asked only for at least 200 omitted characters (characters, not bytes), and
// the prompt carries at most the first 2,000 of them.
TEST(SummaryRequest, AskedFrom200OmittedCharactersOn) {
  struct Case {
    std::string name;
    std::string omitted;
    bool asked;
  };
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += piece;
    return text;
  };
  const std::vector<Case> cases = {
      {"dropped part of 150 characters", std::string(150, 'x'), false},
      {"199 characters", std::string(199, 'x'), false},
      {"150 CJK characters are 450 bytes", repeat("天", 150), false},
      {"200 characters", std::string(200, 'x'), true},
      {"5,000 characters", std::string(5000, 'x'), true},
  };
  const std::string head = "把下面被省略的内容压成一句不超过 60 字的摘要，只输出摘要：\n\n";
  for (const auto& source : {"local", "api"}) {
    LlmCfg cfg;
    cfg.source = source;
    cfg.api_model = "scorer";
    for (const Case& c : cases) {
      const auto request = summary_request(cfg, "http://127.0.0.1:8931", c.omitted);
      ASSERT_EQ(request.has_value(), c.asked) << source << ": " << c.name;
      if (!request) continue;
      const Json body = Json::parse(request->body);
      // source is a const char*, so it is wrapped in std::string to compare the characters and not
      // the pointers.
      const std::string prompt =
          std::string(source) == "api" ? body["messages"][0]["content"].get<std::string>() : body["prompt"].get<std::string>();
      // substr counts bytes, which works here because the cases that get a request are plain
      // ASCII. The 5,000 characters are cut to 2,000, the 200 go in whole.
      EXPECT_EQ(prompt, head + c.omitted.substr(0, 2000)) << source << ": " << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane
