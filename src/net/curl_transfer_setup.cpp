// Turning an UpstreamRequest into a configured curl easy handle.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "net/curl_engine.hpp"
#include "net/easy_handle_pool.hpp"

namespace tolvane {

struct SharedHeaderLines {
  SharedHeaderLines() = default;
  SharedHeaderLines(const SharedHeaderLines&) = delete;
  SharedHeaderLines& operator=(const SharedHeaderLines&) = delete;
  ~SharedHeaderLines() {
    if (list != nullptr) curl_slist_free_all(list);
  }
  HeaderList source;  // the request headers the lines were made from
  bool refuses_expect = false;  // with the line that keeps curl from adding "Expect"
  curl_slist* list = nullptr;
};

struct SharedUrl {
  SharedUrl() = default;
  SharedUrl(const SharedUrl&) = delete;
  SharedUrl& operator=(const SharedUrl&) = delete;
  ~SharedUrl() {
    if (handle != nullptr) curl_url_cleanup(handle);
  }
  std::string text;
  CURLU* handle = nullptr;
  // The URL as curl writes it back from the handle; empty when curl could not.
  std::string written;
};

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && header_name_equals(text.substr(0, prefix.size()), prefix);
}

long clamp_to_long(std::chrono::milliseconds value) {
  return static_cast<long>(std::min<std::int64_t>(value.count(), std::numeric_limits<long>::max()));
}

Result<void> check_request(const UpstreamRequest& request) {
  if (request.build_error) return Error{*request.build_error};
  // Only web upstreams: a configured base URL must never make the client read files or
  // speak other protocols.
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
    const std::size_t colon = request.url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : request.url.substr(0, colon);
    return Error{"unsupported URL scheme \"" + scheme + "\": only http and https are allowed"};
  }
  if (!is_valid_header_value(request.url) || request.url.find(' ') != std::string::npos) {
    return Error{"invalid URL"};
  }
  if (!is_http_token(request.method)) return Error{"invalid HTTP method"};
  return {};
}

Result<void> check_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) return Error{"invalid header name \"" + name + "\""};
    if (!is_valid_header_value(value)) return Error{"invalid value for header \"" + name + "\""};
  }
  return {};
}

// The last few parts built on this thread. A provider's requests carry the same header
// lines and go to the same endpoint, so most requests find theirs here and curl is spared
// building a list and parsing the URL again.
template <class Part>
class RecentParts {
 public:
  template <class Matches>
  std::shared_ptr<const Part> find(Matches matches) const {
    for (const auto& part : parts_) {
      if (part && matches(*part)) return part;
    }
    return nullptr;
  }
  void keep(std::shared_ptr<const Part> part) {
    parts_[next_] = std::move(part);
    next_ = (next_ + 1) % parts_.size();
  }

 private:
  std::array<std::shared_ptr<const Part>, 8> parts_;
  std::size_t next_ = 0;
};

void set_method_and_body(CURL* easy, CurlTransfer& t, const std::string& method,
                         HandleOptions& given) {
  const bool sends_body = !t.body.empty() || method == "POST" || method == "PUT" ||
                          method == "PATCH";
  if (given.method == method && given.sent_body == sends_body) {
    // The handle still has this method; only the body is new. Setting the body fields again
    // leaves the method as it is.
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    }
    return;
  }
  given.method = method;
  given.sent_body = sends_body;
  // Back to curl's defaults first (a kept handle holds its last transfer's): no body, no
  // custom method, a GET (which also clears a HEAD's no-body). The order matters: setting
  // the body fields makes the method POST.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return;
  }
  if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// curl asks for "Expect: 100-continue" (one more round trip) only for bodies above a size:
// 1 MiB in the libcurl in use, 1 KiB in older ones. Below both, the line that refuses it is
// left out: one line less for curl to go through each time it looks for a header of its own.
constexpr std::size_t kSmallestExpectingBody = 1024;

bool may_expect_continue(const UpstreamRequest& request) {
  return request.body.size() > kSmallestExpectingBody;
}

Result<std::shared_ptr<const SharedHeaderLines>> build_header_lines(const HeaderList& headers,
                                                                    bool refuse_expect) {
  if (auto checked = check_headers(headers); !checked) return checked.error();
  auto lines = std::make_shared<SharedHeaderLines>();
  lines->source = headers;
  lines->refuses_expect = refuse_expect;
  auto append = [&lines](const std::string& line) {
    curl_slist* next = curl_slist_append(lines->list, line.c_str());
    if (next == nullptr) return false;
    lines->list = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would add "Expect: 100-continue" to large bodies (one more round trip) and a form
  // content type to every body; the gateway sends neither unless asked.
  if (refuse_expect) ok = ok && append("Expect:");
  if (!find_header(headers, "content-type")) ok = ok && append("Content-Type:");
  if (!ok) return Error{"out of memory while building the request headers"};
  return std::shared_ptr<const SharedHeaderLines>(std::move(lines));
}

Result<std::shared_ptr<const SharedHeaderLines>> header_lines_for(const HeaderList& headers,
                                                                  bool refuse_expect) {
  thread_local RecentParts<SharedHeaderLines> recent;
  if (auto found = recent.find([&](const SharedHeaderLines& l) {
        return l.refuses_expect == refuse_expect && l.source == headers;
      })) {
    return found;  // checked when it was built
  }
  auto built = build_header_lines(headers, refuse_expect);
  if (built) recent.keep(built.value());
  return built;
}

// The URL parsed by curl's own parser, as curl parses a URL text; null when curl refuses it,
// so that the text goes to curl and the transfer fails there with curl's own reason.
std::shared_ptr<const SharedUrl> parsed_url_for(const std::string& text) {
  thread_local RecentParts<SharedUrl> recent;
  if (auto found = recent.find([&](const SharedUrl& u) { return u.text == text; })) return found;
  auto url = std::make_shared<SharedUrl>();
  url->text = text;
  url->handle = curl_url();
  if (url->handle == nullptr ||
      curl_url_set(url->handle, CURLUPART_URL, text.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  char* written = nullptr;
  if (curl_url_get(url->handle, CURLUPART_URL, &written, 0) == CURLUE_OK && written != nullptr) {
    url->written = written;
  }
  curl_free(written);
  recent.keep(url);
  return url;
}

bool same_route(const ProxyRoute& a, const ProxyRoute& b) {
  return a.mode == b.mode && a.url == b.url && a.no_proxy == b.no_proxy;
}

void set_proxy(CURL* easy, const ProxyRoute& route, HandleOptions& given) {
  if (given.proxy && same_route(*given.proxy, route)) return;
  given.proxy = route;
  switch (route.mode) {
    case ProxyRoute::Mode::direct:
      // An empty proxy disables the environment's http_proxy/https_proxy/all_proxy.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      return;
    case ProxyRoute::Mode::proxy:
      curl_easy_setopt(easy, CURLOPT_PROXY, route.url.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, route.no_proxy.c_str());
      return;
    case ProxyRoute::Mode::system:
      // curl's default: the environment's proxy variables.
      curl_easy_setopt(easy, CURLOPT_PROXY, static_cast<const char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_NOPROXY, static_cast<const char*>(nullptr));
      return;
  }
}

// The options no transfer changes, set once on a handle that does not keep them.
bool set_lasting_options(CURL* easy) {
  if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) return false;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_curl_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_curl_body);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_curl_send);
  return true;
}

// Sets a long option unless the handle already has that value.
void set_long(CURL* easy, CURLoption option, long value, std::optional<long>& given) {
  if (given == value) return;
  given = value;
  curl_easy_setopt(easy, option, value);
}

void set_url(CURL* easy, CurlTransfer& t, const std::string& text, HandleOptions& given) {
  // A parsed URL spares curl parsing the text for every request. Given the text it would
  // write back from the handle as well, curl also skips writing it out again before each
  // transfer (it keeps the text for messages and a retry; the request is built from the
  // handle either way).
  if (t.url) {
    if (given.url == t.url) return;
    given.url = t.url;
    curl_easy_setopt(easy, CURLOPT_CURLU, t.url->handle);
    curl_easy_setopt(easy, CURLOPT_URL,
                     t.url->written.empty() ? nullptr : t.url->written.c_str());
    return;
  }
  given.url = nullptr;
  curl_easy_setopt(easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_URL, text.c_str());
}

void set_redirects(CURL* easy, bool follow, HandleOptions& given) {
  if (given.follow_redirects == follow) return;
  given.follow_redirects = follow;
  if (follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
}

void set_header_lines(CURL* easy, CurlTransfer& t, HandleOptions& given) {
  if (given.header_lines == t.header_lines) return;
  given.header_lines = t.header_lines;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_lines->list);
}

}  // namespace

void use_close_callback(CurlTransfer& t, curl_closesocket_callback callback, void* owner) {
  if (t.options->close_socket_owner == owner) return;
  t.options->close_socket_owner = owner;
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, callback);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, owner);
}

Result<std::shared_ptr<CurlTransfer>> prepare_transfer(UpstreamRequest request,
                                                       const ProxyRoute& route) {
  if (auto checked = check_request(request); !checked) return checked.error();
  auto header_lines = header_lines_for(request.headers, may_expect_continue(request));
  if (!header_lines) return header_lines.error();
  auto transfer = std::make_shared<CurlTransfer>();
  CurlTransfer& t = *transfer;
  t.easy = take_easy_handle(t.options);
  if (t.easy == nullptr) return Error{"curl_easy_init failed"};
  CURL* easy = t.easy;
  HandleOptions& given = *t.options;
  if (!given.lasting_set) {
    if (!set_lasting_options(easy)) return Error{"the HTTP library cannot restrict protocols"};
    given.lasting_set = true;
  }
  // Every option below is set on each transfer, to its value or to curl's default, unless
  // the handle's record says it has that value already: a kept handle holds the last
  // transfer's.
  t.body = std::move(request.body);
  t.header_lines = std::move(header_lines.value());
  t.url = parsed_url_for(request.url);
  set_url(easy, t, request.url, given);
  set_redirects(easy, request.follow_redirects, given);
  // Several requests to one HTTP/2 upstream share its connection instead of opening more.
  // Only https can become HTTP/2 here: over plain HTTP/1.1 the wait would hold a request
  // behind a slow answer on the busy connection instead of opening another.
  set_long(easy, CURLOPT_PIPEWAIT, starts_with_nocase(request.url, "https://") ? 1L : 0L,
           given.pipe_wait);
  // These point into this transfer.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // No limit is 0 for both; curl's own connect limit then applies.
  set_long(easy, CURLOPT_TIMEOUT_MS,
           request.timeout.count() > 0 ? clamp_to_long(request.timeout) : 0L, given.timeout_ms);
  set_long(easy, CURLOPT_CONNECTTIMEOUT_MS,
           request.connect_timeout.count() > 0 ? clamp_to_long(request.connect_timeout) : 0L,
           given.connect_timeout_ms);
  if (request.receive_buffer > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
    // curl refuses a new size while it holds a receive buffer, which it keeps between
    // transfers: only a reset takes the handle back to the usual size.
    t.keeps_options = false;
  }
  t.idle_timeout = request.idle_timeout;  // watched by the engine thread
  t.follow_redirects = request.follow_redirects;
  set_proxy(easy, route, given);
  set_method_and_body(easy, t, request.method, given);
  set_header_lines(easy, t, given);
  return transfer;
}

}  // namespace tolvane
