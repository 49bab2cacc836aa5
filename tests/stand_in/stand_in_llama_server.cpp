// A stand-in for llama-server, built from its public server documentation, for tests and
// benchmarks: it takes the real command line, records it, answers GET "/health" with 503
// while "loading" and 200 after, and POST "/completion" with a deterministic relevance digit
// (9 when the chunk holds a word of the task, else 1) in "completion_probabilities".
//
// Its behaviour is read from the model file (JSON) at every request, so a test can change it
// while the server runs: {"load_ms": 0, "mode": "ok"|"slow"|"500"|"hang"|"crash",
// "delay_ms": 0, "shape": "top_logprobs"|"probs", "summary": "..."}. Every start appends
// {"pid", "args"} as one line to "<model>.runs". GET "/stand-in/stats" reports its counts.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_upstream.hpp"
#include "common/json_writer.hpp"

namespace {

using Json = tolvane::Json;
using Clock = std::chrono::steady_clock;
using tolvane::RecordedRequest;
using tolvane::ScriptedResponse;

// These defaults hold for the whole set when the model file is not a JSON object, and for a single
// member when just its key is absent.
struct Behaviour {
  long load_ms = 0;
  std::string mode = "ok";
  long delay_ms = 0;
  std::string shape = "top_logprobs";
  std::string summary = "被省略的是与任务无关的日志";
};

Behaviour read_behaviour(const std::string& model) {
  Behaviour b;
  std::ifstream in(model);
  std::stringstream text;
  text << in.rdbuf();
  // Exceptions are off here, so an empty or half-written file gives a discarded value that is not
  // an object, and the request is answered with the defaults. A member that is present with the
  // wrong type still throws in value().
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return b;
  b.load_ms = j.value("load_ms", 0L);
  b.mode = j.value("mode", std::string("ok"));
  b.delay_ms = j.value("delay_ms", 0L);
  b.shape = j.value("shape", std::string("top_logprobs"));
  b.summary = j.value("summary", b.summary);
  return b;
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return "";
  const auto from = a + open.size();
  // The search starts behind the opening marker, so an earlier closing marker does not count.
  // Without a closing marker the rest of the text is returned.
  const auto b = text.find(close, from);
  return text.substr(from, b == std::string::npos ? std::string::npos : b - from);
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of the Chinese text can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// 9 when the chunk holds a word (4 or more ASCII letters or digits) of the task, else 1.
int relevance_digit(const std::string& prompt) {
  // The marker that ends the task also begins the chunk. A prompt without these markers gives
  // empty strings and so the digit 1. Example: for the task "Fix Parser" and the chunk
  // "parser.cpp", "fix" is too short, but "parser" is found and gives 9.
  const std::string task = lower(between(prompt, "当前任务：", "\n\n片段：\n"));
  const std::string chunk = lower(between(prompt, "\n\n片段：\n", "\n\n相关性："));
  std::string word;
  // This is a substring match, not a whole-word one: "port" in the task also hits "report" in the
  // chunk.
  auto hit = [&] { return word.size() >= 4 && chunk.find(word) != std::string::npos; };
  for (char c : task) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
      continue;
    }
    if (hit()) return 9;
    word.clear();
  }
  // The loop tests a word only at the separator after it, so a word that ends the task is tested
  // here.
  return hit() ? 9 : 1;
}

// Both shapes carry about the same probabilities: exp(-0.03) is about 0.97 and exp(-4.0) about
// 0.02. The other digit is present as the unlikely alternative, so a reader that weighs both still
// leans clearly to the chosen one.
Json digit_position(int digit, const std::string& shape) {
  const int other = digit == 9 ? 1 : 9;
  if (shape == "probs") {
    return {{"content", std::to_string(digit)},
            {"probs", Json::array({{{"tok_str", std::to_string(digit)}, {"prob", 0.97}},
                                   {{"tok_str", std::to_string(other)}, {"prob", 0.02}}})}};
  }
  return {{"token", std::to_string(digit)},
          {"logprob", -0.03},
          {"top_logprobs", Json::array({{{"token", std::to_string(digit)}, {"logprob", -0.03}},
                                        {{"token", std::to_string(other)}, {"logprob", -4.0}}})}};
}

// A certain blank, probability 1 or logprob 0, placed before the digit. A reader has to look past
// the first position to find the digit.
Json blank_position(const std::string& shape) {
  if (shape == "probs") return {{"content", " "}, {"probs", Json::array({{{"tok_str", " "}, {"prob", 1.0}}})}};
  return {{"token", " "}, {"logprob", 0.0}, {"top_logprobs", Json::array({{{"token", " "}, {"logprob", 0.0}}})}};
}

// The model path is set before requests arrive and is read without the lock. The loading time
// reported by the health answer counts from the construction of this object.
struct Server {
  std::string model;
  Clock::time_point started = Clock::now();
  std::mutex mutex;
  // State below is protected by mutex.
  std::deque<Clock::time_point> busy_until;  // scoring answers still being prepared
  std::size_t completions = 0;
  std::size_t warmups = 0;
  std::size_t summaries = 0;
  std::size_t health = 0;
  std::size_t max_in_flight = 0;
  std::vector<std::string> prompts;

  ScriptedResponse answer(const RecordedRequest& request) {
    // One snapshot serves the whole request, so an edit of the model file midway cannot mix two
    // behaviours in one answer.
    const Behaviour b = read_behaviour(model);
    // Stats and health are answered before the mode is looked at, so a test can still query them
    // in mode "hang" or "500".
    if (request.path == "/stand-in/stats") return stats();
    if (request.path == "/health") return health_answer(b);
    if (request.path != "/completion" || request.method != "POST") {
      return ScriptedResponse::json(404, R"({"error":{"code":404,"message":"File Not Found"}})");
    }
    Json body = Json::parse(request.body, nullptr, false);
    // A body that is not a JSON object counts as an empty prompt: it is still recorded as a
    // scoring request.
    const std::string prompt = body.is_object() ? body.value("prompt", std::string()) : std::string();
    // A warmup returns before the mode applies, so "crash" or "hang" strikes only at a later
    // prompt.
    if (prompt == "warmup") {
      std::lock_guard lock(mutex);
      ++warmups;
      return ScriptedResponse::json(200, R"({"content":"ok"})");
    }
    // The process ends at once with status 3, without destructors and without an answer to this
    // request.
    if (b.mode == "crash") std::_Exit(3);
    // Nothing but this n_predict value tells a summary request from a scoring one, so it has to
    // match what the client sends.
    const bool summary = body.is_object() && body.value("n_predict", 0) == 96;
    const auto delay = std::chrono::milliseconds(b.mode == "slow" || b.mode == "ok" ? b.delay_ms : 0);
    // Recorded before the answer is chosen, so failed and hanging requests are counted too. The 24
    // hours keep a hanging request in flight for the length of a test.
    note_scoring(prompt, summary, b.mode == "hang" ? std::chrono::hours(24) : delay);
    if (b.mode == "500") return ScriptedResponse::json(500, R"({"error":{"code":500,"message":"boom"}})");
    if (b.mode == "hang") return ScriptedResponse::with_ending(tolvane::Ending::stall_before_head);
    ScriptedResponse r;
    if (summary) {
      r = ScriptedResponse::json(200, Json{{"content", b.summary}}.dump());
    } else {
      const int digit = relevance_digit(prompt);
      // The content and the positions agree: a blank first, then the digit, as in " 9".
      Json answer = {{"content", " " + std::to_string(digit)},
                     {"completion_probabilities", Json::array({blank_position(b.shape), digit_position(digit, b.shape)})}};
      r = ScriptedResponse::json(200, answer.dump());
    }
    // The delay travels with the response instead of being slept here. It is the same value that
    // note_scoring used for the due time.
    r.head_delay = delay;
    return r;
  }

  ScriptedResponse health_answer(const Behaviour& b) {
    {
      std::lock_guard lock(mutex);
      ++health;
    }
    // The start time is never reset, so raising load_ms on a running server can bring the 503
    // back: with 5000 set after 3 seconds, it reports loading for 2 more.
    if (Clock::now() - started < std::chrono::milliseconds(b.load_ms)) {
      return ScriptedResponse::json(503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    }
    return ScriptedResponse::json(200, R"({"status":"ok"})");
  }

  // Requests in flight are estimated from due times. With a delay of 100 ms and requests at 0, 30
  // and 120 ms, the second finds the first pending, which makes 2; at 120 the first is dropped and
  // the second, due at 130, still counts, so the maximum stays 2. Summaries return early and enter
  // neither this estimate nor the prompts.
  void note_scoring(const std::string& prompt, bool summary, Clock::duration delay) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (summary) {
      ++summaries;
      return;
    }
    ++completions;
    prompts.push_back(prompt);
    // Finished entries go before the new one is added. As an entry due exactly now is dropped too,
    // requests without delay never raise the maximum above 1.
    busy_until.erase(std::remove_if(busy_until.begin(), busy_until.end(), [&](auto t) { return t <= now; }),
                     busy_until.end());
    busy_until.push_back(now + delay);
    max_in_flight = std::max(max_in_flight, busy_until.size());
  }

  ScriptedResponse stats() {
    std::lock_guard lock(mutex);
    Json j = {{"completions", completions}, {"warmups", warmups},         {"summaries", summaries},
              {"health", health},           {"max_in_flight", max_in_flight}, {"prompts", prompts}};
    return ScriptedResponse::json(200, j.dump());
  }
};

int usage(const std::string& why) {
  std::cerr << "stand_in_llama_server: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string model;
  int port = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The one option without a value; the others are read in pairs.
    if (a == "--no-webui") continue;
    if (i + 1 >= args.size()) return usage("missing value of " + a);
    if (a == "--model") model = args[i + 1];
    else if (a == "--port") port = std::stoi(args[i + 1]);
    else if (a != "--host" && a != "--ctx-size" && a != "--parallel" && a != "--threads") return usage("unknown " + a);
    ++i;
  }
  if (model.empty() || !std::filesystem::is_regular_file(model)) return usage("no model file");
  {
    // The block closes the file before the server starts, so a test that gets an answer finds the
    // line of this run already written.
    std::ofstream runs(model + ".runs", std::ios::app);
    runs << Json{{"pid", static_cast<long>(getpid())}, {"args", args}}.dump() << "\n";
  }
  // Serves until a signal ends it; blocked before the server thread starts, which inherits it.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  // Declared before the upstream and therefore destroyed after it, because the fallback keeps a
  // reference to it.
  Server server;
  server.model = model;
  tolvane::TestUpstream upstream(static_cast<std::uint16_t>(port));
  upstream.set_fallback([&server](const RecordedRequest& r) { return server.answer(r); });
  int signal_number = 0;
  sigwait(&wanted, &signal_number);
  return 0;
}
