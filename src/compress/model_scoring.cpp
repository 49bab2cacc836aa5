/*
 * Scores text chunks with a model until a deadline, and asks a model for a summary of omitted
 * text. Scoring moves to a strand, takes what it can from the score memory, then keeps a bounded
 * number of request tasks running and collects their results through a channel. The result has one
 * entry per chunk in input order, and a chunk that got no score stays NaN, which callers must
 * expect. The summary is a single request without a deadline of its own.
 */
#include "compress/model_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sha256.hpp"
#include "compress/scoring_requests.hpp"
#include "net/http_client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxConcurrency = 8;
// Errors come back as a tuple element instead of an exception, so the loop can handle them as
// plain values.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using ResultChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, std::optional<float>)>;

// What the chunk tasks of one call share with it; it outlives the call while cut-off tasks
// are still winding down.
struct ScoringRound {
  // The channel has room for one result per asked chunk, and each task sends at most one, so a
  // send never finds it full. A deque builds the signals in place, as they cannot be copied or
  // moved.
  ScoringRound(asio::any_io_executor executor, std::size_t n) : results(executor, n), signals(n) {}
  ResultChannel results;
  std::deque<asio::cancellation_signal> signals;
};

// `index` is the place in the chunk list, while a slot is the place in the list of items to ask.
// With chunks 0 and 2 of four already known, slot 0 is chunk 1 and slot 1 is chunk 3.
struct AskItem {
  std::size_t index = 0;
  std::string key;
};

bool success(const Result<UpstreamResponse>& answer) {
  return answer && answer->status() >= 200 && answer->status() <= 299;
}

// Arguments are taken by value because the task can outlive the call that started it. A failed
// send, a status outside 2xx or an unreadable body sends an empty score, so the collector can
// still count the chunk as finished.
asio::awaitable<void> ask_one(std::shared_ptr<HttpClient> client, UpstreamRequest request, bool api_form,
                              std::size_t slot, std::shared_ptr<ScoringRound> round) {
  std::optional<float> score;
  auto answer = co_await client->send(std::move(request));
  if (success(answer)) {
    auto body = co_await answer->read_all();
    if (body) score = read_chunk_score(api_form, *body);
  }
  round->results.try_send(boost::system::error_code{}, slot, score);
}

}  // namespace

// The separators keep task "ab" with chunk "c" apart from task "a" with chunk "bc". Changing the
// prefix makes every key stored under the old one miss.
std::string score_memory_key(std::string_view task, std::string_view chunk) {
  std::string text = "v3";
  text += '\x01';
  text += task;
  text += '\x01';
  text += chunk;
  return sha256_hex(text);
}

namespace {

// Runs on one strand with every request it starts, so that cutting them off at the deadline
// never races a request that is ending on another worker (a cancellation slot must be used
// and cleared in one place at a time).
asio::awaitable<std::vector<float>> score_on_strand(std::chrono::steady_clock::time_point deadline,
                                                    std::shared_ptr<LlmScorerState> state, std::string base,
                                                    LlmCfg cfg, std::shared_ptr<HttpClient> client,
                                                    std::string task, std::vector<std::string> chunks) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<float> scores(chunks.size(), std::numeric_limits<float>::quiet_NaN());
  std::vector<AskItem> to_ask;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::string key = score_memory_key(task, chunks[i]);
    if (auto known = state->score_memory.find(key)) {
      scores[i] = *known;
    } else {
      to_ask.push_back({i, std::move(key)});
    }
  }
  // Chunks that are all known need no request, so they are answered even when the deadline has
  // passed.
  if (to_ask.empty()) co_return scores;

  // A setting of 0 becomes 1 and 20 becomes 8. The lower bound matters: with a limit of 0 the loop
  // would end before asking anything.
  const std::size_t limit = std::min(std::max<std::size_t>(cfg.concurrency, 1), kMaxConcurrency);
  const bool api_form = uses_api_form(cfg);
  auto executor = co_await asio::this_coro::executor;
  auto round = std::make_shared<ScoringRound>(executor, to_ask.size());
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);

  std::size_t started = 0;
  std::size_t in_flight = 0;
  std::size_t finished = 0;
  auto finish = [&](std::size_t slot, std::optional<float> score) {
    ++finished;
    // A failure is counted but not stored, so the same chunk is asked again in a later call.
    if (!score) {
      state->fallbacks.fetch_add(1);
      return;
    }
    scores[to_ask[slot].index] = *score;
    state->score_memory.store(to_ask[slot].key, *score);
    state->model_calls.fetch_add(1);
    state->scored_chunks.fetch_add(1);
  };
  for (;;) {
    // Tested on every pass, so that no new request starts after the deadline even while results
    // keep arriving.
    if (std::chrono::steady_clock::now() >= deadline) break;
    while (in_flight < limit && started < to_ask.size()) {
      const std::size_t slot = started++;
      auto request = chunk_score_request(cfg, base, scoring_prompt(task, chunks[to_ask[slot].index]));
      if (!request) {
        finish(slot, std::nullopt);  // no model name: fails without a request
        continue;
      }
      ++in_flight;
      // The tasks run on this strand too. The empty handler swallows the exception a task may end
      // with when it is cut off.
      asio::co_spawn(executor, ask_one(client, std::move(*request), api_form, slot, round),
                     asio::bind_cancellation_slot(round->signals[slot].slot(), [](std::exception_ptr) {}));
    }
    // The limit is at least 1, so nothing in flight at this point means that every chunk has been
    // started and finished.
    if (in_flight == 0) break;
    // The side that loses is canceled, so the timer is waited on afresh in each pass; its expiry
    // stays at the deadline.
    auto outcome = co_await (round->results.async_receive(kNoThrow) || timer.async_wait(kNoThrow));
    if (outcome.index() == 1) break;  // the deadline
    auto [ec, slot, score] = std::get<0>(std::move(outcome));
    if (ec) break;
    --in_flight;
    finish(slot, score);
  }
  // Requests still running are cut off: their connections close and their results are lost.
  for (std::size_t slot = 0; slot < started; ++slot) round->signals[slot].emit(asio::cancellation_type::terminal);
  round->results.close();
  // Counts once per call, however many chunks were left without an answer.
  if (finished < to_ask.size()) state->timeouts.fetch_add(1);
  co_return scores;
}

}  // namespace

asio::awaitable<std::vector<float>> score_chunks_with_model(std::chrono::steady_clock::time_point deadline,
                                                            std::shared_ptr<LlmScorerState> state, std::string base,
                                                            LlmCfg cfg, std::shared_ptr<HttpClient> client,
                                                            std::string task, std::vector<std::string> chunks) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Everything is moved in, so the coroutine on the strand owns its inputs and does not depend on
  // this frame's arguments.
  auto pending = asio::co_spawn(strand,
                                score_on_strand(deadline, std::move(state), std::move(base), std::move(cfg),
                                                std::move(client), std::move(task), std::move(chunks)),
                                asio::use_awaitable);
  std::vector<float> scores = co_await std::move(pending);
  co_return scores;
}

// `cfg` is a reference that is read again after the waits, so the caller must keep it alive until
// the coroutine ends; the other arguments are held by value.
asio::awaitable<std::optional<std::string>> summarize_omitted(const LlmCfg& cfg, std::string base,
                                                              std::shared_ptr<HttpClient> client,
                                                              std::string omitted) {
  auto request = summary_request(cfg, base, omitted);
  if (!request) co_return std::nullopt;
  auto answer = co_await client->send(std::move(*request));
  if (!answer) co_return std::nullopt;
  auto body = co_await answer->read_all();
  if (!body) co_return std::nullopt;
  co_return read_summary(uses_api_form(cfg), *body);
}

}  // namespace tolvane
