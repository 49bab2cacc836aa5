#include "pipeline/stream_back.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_error.hpp"
#include "common/unicode.hpp"
#include "config/log_exception.hpp"
#include "config/service_log.hpp"
#include "net/cache_diagnosis_headers.hpp"
#include "net/http_client.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/request_stats_guard.hpp"
#include "pipeline/sse.hpp"
#include "pipeline/wait_clock.hpp"

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUnfinishedStreamMessage = "上游流式响应未正常结束";

using ChunkResult = Result<std::optional<std::string>>;

// The next upstream chunk in a default-constructible wrapper, so that it can race a timer.
asio::awaitable<std::optional<ChunkResult>> next_chunk_wrapped(UpstreamResponse& upstream) {
  co_return co_await upstream.next_chunk();
}

// The next chunk, or nothing when the deadline passes first (the read is then cancelled).
asio::awaitable<std::optional<ChunkResult>> next_chunk_until(UpstreamResponse& upstream,
                                                             const WaitClock& clock,
                                                             WaitClock::TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto left = std::max(WaitClock::Duration::zero(),
                             std::chrono::ceil<WaitClock::Duration>(deadline - clock.now()));
  auto winner = co_await (next_chunk_wrapped(upstream) || clock.sleep(left));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

// Closes the channel if the task ends without having ended the body (an exception, or the
// runtime shutting down), so the connection never waits for a sender that is gone.
struct SenderRelease {
  std::shared_ptr<ChunkChannel> sender;
  bool ended = false;
  ~SenderRelease() {
    if (!ended) sender->close();
  }
};

// A whole JSON answer where a stream was asked for.
bool is_whole_json(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string type = ascii_lower(*content_type);
  return type.find("json") != std::string::npos && type.find("event-stream") == std::string::npos;
}

// The Anthropic events of a whole chat answer; a body that is not a JSON object ends the
// stream with an error event instead.
std::string stream_events_of_whole_answer(const std::string& body, const std::string& model) {
  auto parsed = parse_json(body);
  if (!parsed.ok() || !parsed->is_object()) {
    AnthropicStreamState state;
    return anthropic_stream_error(state, "上游流式响应未正常结束");
  }
  return anthropic_events_for_message(convert_chat_answer_to_anthropic(*parsed, model));
}

ClientResponse unreadable_upstream_answer(const std::string& error) {
  log_warning("读取上游响应失败: " + error);
  return ClientResponse(respond_json_error(502, "读取上游响应失败"));
}

// A whole answer's size and usage go to its statistics row.
template <class Guard>
void record_whole_answer(Guard& guard, const std::string& body, bool read_usage) {
  std::optional<UsageRecord> usage;
  if (read_usage) usage = normalize_upstream_usage(extract_usage(body, false));
  guard.add_answer_bytes(body.size());
  guard.finish(usage);
}

CacheDiagnosis diagnosis_of(const CachePlan& plan) {
  return CacheDiagnosis{plan.cache_enabled, plan.cause, std::string(plan.relation_text()),
                        plan.prefix_share_pct};
}

}  // namespace

// A coroutine parked on a channel: its completion, and the work that keeps its context running
// while it waits. Parking happens once per chunk on a busy stream, so the completion is kept
// in place (no allocation) when it fits, and a coroutine of the io_context running here is
// resumed directly rather than through a type-erased dispatch.
class ChunkChannel::Waiter {
 public:
  Waiter() = default;
  Waiter(Waiter&& other) noexcept { take_from(other); }
  Waiter& operator=(Waiter&& other) noexcept {
    if (this != &other) {
      reset();
      take_from(other);
    }
    return *this;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { reset(); }

  template <class Handler>
  static Waiter of(Handler handler) {
    Waiter waiter;
    const auto executor = asio::get_associated_executor(handler);
    const IoExecutor* io = nullptr;
    if constexpr (std::is_same_v<std::decay_t<decltype(executor)>, asio::any_io_executor>) {
      io = executor.template target<IoExecutor>();
    }
    if (io != nullptr) {
      waiter.io_work_.emplace(asio::require(*io, asio::execution::outstanding_work.tracked));
    } else {
      waiter.work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    }
    if constexpr (kFitsInPlace<Handler>) {
      ::new (static_cast<void*>(waiter.storage_)) Handler(std::move(handler));
      waiter.ops_ = &kInPlaceOps<Handler>;
    } else {
      ::new (static_cast<void*>(waiter.storage_)) Handler*(new Handler(std::move(handler)));
      waiter.ops_ = &kHeldOps<Handler>;
    }
    return waiter;
  }

  explicit operator bool() const { return ops_ != nullptr; }

  // Resumes the waiter on this stack when its executor runs here, else through its executor.
  void wake_at_once() {
    if (io_work_ && io_work_->running_in_this_thread()) {
      run();
      return;
    }
    hand_to_executor(/*at_once=*/true);
  }
  void wake_later() { hand_to_executor(/*at_once=*/false); }

 private:
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIo = std::decay_t<decltype(asio::require(
      std::declval<const IoExecutor&>(), asio::execution::outstanding_work.tracked))>;

  static constexpr std::size_t kInPlaceSize = 4 * sizeof(void*);
  template <class Handler>
  static constexpr bool kFitsInPlace = sizeof(Handler) <= kInPlaceSize &&
                                       alignof(Handler) <= alignof(std::max_align_t) &&
                                       std::is_nothrow_move_constructible_v<Handler>;

  struct Ops {
    void (*run)(void* storage);                // moves the completion out, then invokes it
    void (*move)(void* from, void* to);        // leaves `from` empty
    void (*destroy)(void* storage);
  };
  template <class Handler>
  static constexpr Ops kInPlaceOps{
      [](void* storage) {
        Handler& held = *static_cast<Handler*>(storage);
        Handler handler(std::move(held));
        held.~Handler();
        std::move(handler)();
      },
      [](void* from, void* to) {
        Handler& held = *static_cast<Handler*>(from);
        ::new (to) Handler(std::move(held));
        held.~Handler();
      },
      [](void* storage) { static_cast<Handler*>(storage)->~Handler(); }};
  template <class Handler>
  static constexpr Ops kHeldOps{
      [](void* storage) {
        std::unique_ptr<Handler> held(*static_cast<Handler**>(storage));
        Handler handler(std::move(*held));
        held.reset();
        std::move(handler)();
      },
      [](void* from, void* to) { ::new (to) Handler*(*static_cast<Handler**>(from)); },
      [](void* storage) { delete *static_cast<Handler**>(storage); }};

  // Invokes the completion once; the work is let go of first, as a completed operation does.
  void run() {
    const Ops* ops = std::exchange(ops_, nullptr);
    io_work_.reset();
    work_ = nullptr;
    ops->run(storage_);
  }

  // The executor is copied before the waiter moves into the function object.
  void hand_to_executor(bool at_once) {
    if (io_work_) {
      const TrackedIo executor = *io_work_;
      hand_to(executor, at_once);
    } else {
      const asio::any_io_executor executor = work_;
      hand_to(executor, at_once);
    }
  }
  template <class Executor>
  void hand_to(const Executor& executor, bool at_once) {
    auto resume = [waiter = std::move(*this)]() mutable { waiter.run(); };
    if (at_once) {
      asio::dispatch(executor, std::move(resume));
    } else {
      asio::post(executor, std::move(resume));
    }
  }

  void reset() {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    io_work_.reset();
    work_ = nullptr;
  }

  void take_from(Waiter& other) {
    io_work_ = std::move(other.io_work_);
    other.io_work_.reset();
    work_ = std::move(other.work_);
    other.work_ = nullptr;
    if (other.ops_ != nullptr) {
      ops_ = std::exchange(other.ops_, nullptr);
      ops_->move(other.storage_, storage_);
    }
  }

  std::optional<TrackedIo> io_work_;
  asio::any_io_executor work_;
  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInPlaceSize];
};

struct ChunkChannel::State {
  std::mutex mutex;
  std::vector<std::string> queue;
  bool finished = false;  // the sender ended the body
  bool complete = false;
  bool closed = false;  // the receiver left, or the sender ended without finishing
  Waiter receiver;
  Waiter sender;
  // Membership in the context's list of channels, for its shutdown.
  Waits* waits = nullptr;
  State* previous = nullptr;
  State* next = nullptr;
};

// A context shutting down destroys the coroutines still parked on its channels (they would
// never run again, and each holds its channel), as it destroys its queued handlers.
struct ChunkChannel::Waits : asio::execution_context::service {
  using key_type = Waits;
  static inline asio::execution_context::id id;
  explicit Waits(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(State& state) {
    std::lock_guard lock(mutex);
    state.waits = this;
    state.next = first;
    if (first != nullptr) first->previous = &state;
    first = &state;
  }
  void remove(State& state) {
    std::lock_guard lock(mutex);
    if (state.previous != nullptr) state.previous->next = state.next;
    if (state.next != nullptr) state.next->previous = state.previous;
    if (first == &state) first = state.next;
  }

  void shutdown() override {
    std::vector<Waiter> parked;
    {
      std::lock_guard lock(mutex);
      // The channels may outlive the context (held by whoever holds a response): they are
      // let go of the list here.
      for (State* state = first; state != nullptr; state = state->next) {
        std::lock_guard channel_lock(state->mutex);
        if (state->receiver) parked.push_back(std::move(state->receiver));
        if (state->sender) parked.push_back(std::move(state->sender));
        state->waits = nullptr;
      }
      first = nullptr;
    }
    // Destroyed outside the locks: a coroutine's frame may hold the last owner of a channel.
    parked.clear();
  }

  std::mutex mutex;
  State* first = nullptr;
};

ChunkChannel::ChunkChannel(const asio::any_io_executor& executor)
    : state_(std::make_unique<State>()) {
  state_->queue.reserve(kCapacity);
  asio::use_service<Waits>(asio::query(executor, asio::execution::context)).add(*state_);
}

ChunkChannel::~ChunkChannel() {
  if (state_->waits != nullptr) state_->waits->remove(*state_);
}

ChunkChannel::Offer ChunkChannel::offer(std::string& chunk, bool wake) {
  Waiter receiver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return Offer::kGone;
    if (state_->queue.size() >= kCapacity) return Offer::kFull;
    state_->queue.push_back(std::move(chunk));
    if (wake) receiver = std::move(state_->receiver);
  }
  // The client gets the chunk now: the connection writes it before the sender goes on.
  if (receiver) receiver.wake_at_once();
  return Offer::kQueued;
}

asio::awaitable<bool> ChunkChannel::send(std::string chunk) {
  for (;;) {
    const Offer offered = offer(chunk);
    if (offered == Offer::kQueued) co_return true;
    if (offered == Offer::kGone) co_return false;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          Waiter waiter = Waiter::of(std::move(handler));
          {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed && state_->queue.size() >= kCapacity) {
              state_->sender = std::move(waiter);
              return;
            }
          }
          waiter.wake_later();  // room came (or the receiver left) meanwhile
        },
        asio::use_awaitable);
  }
}

asio::awaitable<void> ChunkChannel::finish(bool complete) {
  Waiter receiver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->finished) co_return;
    state_->finished = true;
    state_->complete = complete;
    receiver = std::move(state_->receiver);
  }
  // Posted: the connection goes on to its next request on its own turn, not on this task's
  // stack.
  if (receiver) receiver.wake_later();
}

std::optional<ChunkChannel::Received::Kind> ChunkChannel::take(std::vector<std::string>& out,
                                                               bool through_end) {
  using Kind = Received::Kind;
  Waiter sender;
  std::optional<Kind> kind;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return Kind::kAborted;
    if (!state_->queue.empty()) {
      if (out.empty()) {
        out.swap(state_->queue);
      } else {
        for (auto& chunk : state_->queue) out.push_back(std::move(chunk));
        state_->queue.clear();
      }
      if (state_->queue.capacity() < kCapacity) state_->queue.reserve(kCapacity);
      sender = std::move(state_->sender);
      kind = Kind::kChunk;
      if (through_end && state_->finished) kind = state_->complete ? Kind::kEnd : Kind::kAborted;
    } else if (state_->finished) {
      kind = state_->complete ? Kind::kEnd : Kind::kAborted;
    }
  }
  // The sender waited for room: it goes on on its own turn.
  if (sender) sender.wake_later();
  return kind;
}

// Not a coroutine of its own: the receiver parks once per chunk on a busy stream, and the
// initiation's awaitable is all it needs.
asio::awaitable<void> ChunkChannel::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        Waiter waiter = Waiter::of(std::move(handler));
        {
          std::lock_guard lock(state_->mutex);
          if (!state_->closed && !state_->finished && state_->queue.empty()) {
            state_->receiver = std::move(waiter);
            return;
          }
        }
        waiter.wake_later();  // something came meanwhile
      },
      asio::use_awaitable);
}

asio::awaitable<ChunkChannel::Received> ChunkChannel::receive() {
  std::vector<std::string> taken;
  for (;;) {
    // One chunk at a time: the rest goes back to the front of the queue.
    const std::optional<Received::Kind> kind = take(taken);
    if (kind) {
      Received received;
      received.kind = *kind;
      if (*kind == Received::Kind::kChunk) {
        received.bytes = std::move(taken.front());
        std::lock_guard lock(state_->mutex);
        state_->queue.insert(state_->queue.begin(), std::make_move_iterator(taken.begin() + 1),
                             std::make_move_iterator(taken.end()));
      }
      co_return received;
    }
    co_await wait();
  }
}

void ChunkChannel::close() {
  Waiter receiver;
  Waiter sender;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
    receiver = std::move(state_->receiver);
    sender = std::move(state_->sender);
  }
  // A sender waiting for room wakes to find the receiver gone; a receiver, the abort.
  if (receiver) receiver.wake_later();
  if (sender) sender.wake_later();
}

asio::awaitable<void> stream_back_sse(UpstreamResponse upstream, std::string model,
                                      RequestStatsGuard guard, std::shared_ptr<ChunkChannel> sender,
                                      bool translate, bool read_usage,
                                      std::shared_ptr<const WaitClock> clock) {
  SenderRelease release{sender};
  StreamWatcher watcher;
  AnthropicStreamState state;
  if (translate) state.id = new_converted_message_id();  // only a converted stream shows it
  state.model = std::move(model);
  bool connected = true;
  bool recorded = false;
  bool cut = false;
  std::optional<WaitClock::TimePoint> deadline;

  const auto record = [&] {
    if (recorded) return;
    recorded = true;
    std::optional<UsageRecord> usage;
    if (read_usage) usage = normalize_upstream_usage(extract_usage(watcher.usage_lines(), true));
    finish_stream_stats(guard, usage);
  };

  for (;;) {
    std::optional<ChunkResult> next;
    if (deadline) {
      next = co_await next_chunk_until(upstream, *clock, *deadline);
      if (!next) {
        log_warning("客户端已断开，等待 usage 超时，结束上游读取");
        break;
      }
    } else {
      // A piece that is there already is taken without a coroutine of its own; otherwise the
      // task waits for the transfer to say something, then takes it.
      next = upstream.try_next_chunk();
      if (!next) {
        co_await upstream.chunk_ready();
        continue;
      }
    }
    if (!next->ok()) {
      log_warning("流式读取中断: " + next->error_message());
      cut = true;
      break;
    }
    if (!next->value().has_value()) break;  // the body ended
    std::string chunk = std::move(*next->value());
    guard.add_answer_bytes(chunk.size());
    const bool end_marker = watcher.feed(chunk);
    // Recorded before the chunk holding the end goes out: the client's last byte follows the
    // statistics write.
    if (end_marker) record();
    std::string out = translate ? translate_chat_chunk(state, chunk) : std::move(chunk);
    // An upstream error line ends the translated stream with its error event.
    if (state.failed) record();
    // The last chunk of the body goes out with the end, in one write, just below: nothing
    // waits in between.
    const bool last = end_marker || state.failed || state.line_too_long;
    // Plain statements around co_await: GCC 12 miscompiles co_await inside && and ?:.
    if (connected && !out.empty()) {
      ChunkChannel::Offer offered = sender->offer(out, !last);
      if (offered == ChunkChannel::Offer::kFull) {
        const bool sent = co_await sender->send(std::move(out));
        offered = sent ? ChunkChannel::Offer::kQueued : ChunkChannel::Offer::kGone;
      }
      if (offered == ChunkChannel::Offer::kGone) {
        connected = false;
        deadline = clock->now() + kUsageWait;
      }
    }
    if (state.line_too_long) {
      // The error event went out in place of the rest of the answer.
      log_warning("上游流式响应的单行超过 " + std::to_string(kMaxTranslatedLine) +
                  " 字节，已中止转换并向客户端发送错误事件");
      break;
    }
    if (end_marker || state.failed) break;
  }

  // The closing events only follow an upstream that really finished; a stream that stopped
  // without a finish reason or "[DONE]" (cut, or simply ended) ends with an error event, so
  // a broken answer never looks complete.
  if (translate && !state.finished) {
    std::string closing = state.upstream_finished
                              ? anthropic_stream_finish(state)
                              : anthropic_stream_error(state, kUnfinishedStreamMessage);
    if (connected && !closing.empty()) {
      ChunkChannel::Offer offered = sender->offer(closing, false);
      if (offered == ChunkChannel::Offer::kFull) {
        const bool sent = co_await sender->send(std::move(closing));
        offered = sent ? ChunkChannel::Offer::kQueued : ChunkChannel::Offer::kGone;
      }
      connected = offered == ChunkChannel::Offer::kQueued;
    }
  }
  record();
  upstream.cancel();
  if (connected) co_await sender->finish(!cut);
  release.ended = true;
}

asio::awaitable<ClientResponse> build_client_response(UpstreamResponse upstream,
                                                      RequestStatsGuard guard,
                                                      std::shared_ptr<AppState> state,
                                                      std::string inbound, std::string style,
                                                      bool stream, bool read_usage) {
  std::optional<std::string> content_type;
  if (auto value = upstream.header("content-type")) content_type = std::string(*value);
  const std::uint16_t status = upstream.status();
  // Only the Anthropic client answered by a chat upstream is converted.
  const bool translate = inbound != style;
  const CacheDiagnosis diagnosis = diagnosis_of(guard.plan());

  // Converted pair, read whole and answered whole: an error (in Anthropic's shape), or a chat
  // upstream that ignored "stream" and sent a whole JSON answer (sent as the Anthropic events).
  if (translate && (status >= 400 || (stream && is_whole_json(content_type)))) {
    auto body = co_await upstream.read_all();
    if (!body.ok()) co_return unreadable_upstream_answer(body.error_message());
    record_whole_answer(guard, *body, read_usage);
    if (status >= 400) {
      std::string out = whole_answer_body(std::move(body.value()), status, true, guard.model());
      co_return ClientResponse(add_cache_diagnosis_headers(status, "application/json", &diagnosis,
                                                           std::move(out)));
    }
    co_return ClientResponse(add_cache_diagnosis_headers(
        status, "text/event-stream", &diagnosis, stream_events_of_whole_answer(*body, guard.model())));
  }

  if (stream) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<ChunkChannel>(executor);
    std::string model = guard.model();
    asio::co_spawn(executor,
                   stream_back_sse(std::move(upstream), std::move(model), std::move(guard),
                                   channel, translate, read_usage, state->wait_clock),
                   [](std::exception_ptr error) { log_escaped_exception(error, "流式转发任务异常"); });
    ClientResponse response(add_cache_diagnosis_headers(status, content_type, &diagnosis, {}));
    if (!response.answer.body.empty()) {
      channel->close();  // the head could not be built: the error answer goes out whole
      co_return response;
    }
    response.stream = std::move(channel);
    co_return response;
  }

  auto body = co_await upstream.read_all();
  if (!body.ok()) co_return unreadable_upstream_answer(body.error_message());
  record_whole_answer(guard, *body, read_usage);
  std::string out = whole_answer_body(std::move(body.value()), status, translate, guard.model());
  co_return ClientResponse(
      add_cache_diagnosis_headers(status, content_type, &diagnosis, std::move(out)));
}

}  // namespace tolvane
