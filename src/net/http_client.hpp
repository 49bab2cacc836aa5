#pragma once
// The upstream HTTP client. Requests awaited from Asio coroutines run on the coroutine's own
// runtime (one connection pool per io_context, driven by its worker threads); the blocking
// form for plain threads has the client's own thread and pool. First the response head, then
// the body piece by piece, each delivered on the caller's executor. Only I/O code includes this header; decision code uses
// net/upstream_request.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "config/config.hpp"
#include "net/http_headers.hpp"
#include "net/proxy_route.hpp"
#include "net/upstream_request.hpp"

namespace tolvane {

struct CurlTransfer;
class CurlEngine;

// The answer of an upstream: its head at once, its body on demand. Move-only. Destroying
// it (or calling cancel) before the body has ended removes the transfer at once, which
// closes the upstream connection. Used by one consumer at a time.
class UpstreamResponse {
 public:
  UpstreamResponse(UpstreamResponse&& other) noexcept = default;
  UpstreamResponse& operator=(UpstreamResponse&& other) noexcept;
  ~UpstreamResponse();

  std::uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }

  // The next piece of the body; nothing once the body has ended; an error when the transfer
  // failed (pieces received before the failure come first), timed out or was cancelled.
  // Cancelling the awaiting coroutine cancels the transfer. While pieces wait unread, the
  // transfer is paused, so an idle consumer holds at most about half a megabyte.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
  // The same without waiting and without a coroutine of its own, for a reader that takes a
  // piece per arrival: what next_chunk would give now, or no value while the transfer has
  // nothing to say yet; then await chunk_ready() and try again.
  std::optional<Result<std::optional<std::string>>> try_next_chunk();
  // Completes once try_next_chunk has something to give. Cancelling it cancels the transfer.
  boost::asio::awaitable<void> chunk_ready();
  // The rest of the body in one text.
  boost::asio::awaitable<Result<std::string>> read_all();

  // The same for plain threads; they block the calling thread.
  Result<std::optional<std::string>> next_chunk_blocking();
  Result<std::string> read_all_blocking();

  // Stops the transfer now; later reads fail.
  void cancel();

 private:
  friend class HttpClient;
  UpstreamResponse(std::shared_ptr<CurlEngine> engine, std::shared_ptr<CurlTransfer> transfer,
                   std::uint16_t status, HeaderList headers);
  Result<std::optional<std::string>> take_chunk_locked(CurlTransfer& t);

  std::shared_ptr<CurlEngine> engine_;
  std::shared_ptr<CurlTransfer> transfer_;
  std::uint16_t status_ = 0;
  HeaderList headers_;
};

class HttpClient {
 public:
  // Use build_http_client; these are for it and for tests.
  HttpClient(std::shared_ptr<CurlEngine> engine, ProxyRoute route);
  explicit HttpClient(Error unusable);  // every send fails with this error
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes with the response head, or with the failure (refused
  // before sending, connection failure, time-out, cancellation). Redirects are not followed.
  boost::asio::awaitable<Result<UpstreamResponse>> send(UpstreamRequest request) const;
  Result<UpstreamResponse> send_blocking(UpstreamRequest request) const;

  const ProxyRoute& proxy_route() const { return route_; }

 private:
  Result<std::shared_ptr<CurlTransfer>> begin(UpstreamRequest request, CurlEngine& engine) const;
  static UpstreamResponse make_response(std::shared_ptr<CurlEngine> engine,
                                        std::shared_ptr<CurlTransfer> transfer);

  std::shared_ptr<CurlEngine> engine_;
  ProxyRoute route_;
  std::optional<Error> unusable_;
};

// Shared by every request; AppState swaps it whole when the proxy settings change.
using HttpClientHandle = std::shared_ptr<HttpClient>;

// The client for the proxy settings: direct (ignoring proxy environment variables) unless
// the proxy is enabled with a URL; an unusable URL logs a WARNING
//   "代理地址无效，按直连处理: {}"
// and gives a direct client. If the client cannot be built, a WARNING
//   "HTTP 客户端创建失败，改用默认客户端: {}"
// and a client with the library's defaults (environment proxies). Never null; if not even
// that can be built, a client whose every request fails with the reason.
HttpClientHandle build_http_client(const ProxyCfg& proxy);

// The same with the connection engine made by `make_engine` (tests inject failures here).
using EngineFactory = Result<std::shared_ptr<CurlEngine>> (*)();
HttpClientHandle build_http_client(const ProxyCfg& proxy, EngineFactory make_engine);

// Sets up the connection pool of the runtime behind `executor` (and with it the runtime's
// event loop) ahead of the first request, so that a worker's descriptors exist from the start
// and its first request pays nothing extra.
void prepare_runtime_pool(const boost::asio::any_io_executor& executor);

}  // namespace tolvane
