/*
 * Speaks HTTP/1.1 over a plain IPv4 socket, so a test chooses the exact bytes sent and sees how
 * the answer was framed. Received bytes gather in buffer_: fill() appends to it, and read_line()
 * and read_exact() take from its front. read_response() and read_chunk() are built on those two.
 * Bytes beyond one framed response stay buffered for the next call, so answers on a kept
 * connection come out in order. Socket failures and timeouts show as false, nullopt or a response
 * not marked complete.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace tolvane::testing {
namespace {

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which a plain char may hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Names match without regard to case, and the first of several equal headers wins.
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Minus one marks the connection as failed and keeps the destructor from closing the same
    // descriptor number twice.
    fd_ = -1;
    return;
  }
  // Without Nagle's delay, a request sent in small pieces goes out piece by piece.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::RawConnection(const std::string& address, std::uint16_t port,
                             const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  auto fail = [this] {
    ::close(fd_);
    fd_ = -1;
  };
  if (!source.empty()) {
    // The port stays zero, so the system picks one; only the source address is fixed, and that
    // must happen before connect.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      fail();
      return;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    fail();
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. One call may take only part of the bytes, hence the loop.
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Does one wait and one receive. False covers timeout, error and a closed peer alike, and callers
// that loop give each wait the full timeout.
bool RawConnection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[65536];
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Data that arrives while waiting is dropped, not added to buffer_, so read any wanted response
// first. A receive error, such as a reset, counts as closed too.
bool RawConnection::peer_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

std::optional<std::string> RawConnection::read_line(std::chrono::milliseconds timeout) {
  for (;;) {
    // An unfinished line stays in buffer_ after a timeout, so a later call can complete it.
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill(timeout)) return std::nullopt;
  }
}

bool RawConnection::read_exact(std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
  while (buffer_.size() < n) {
    if (!fill(timeout)) return false;
  }
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawConnection::read_response(bool head_only,
                                                        std::chrono::milliseconds timeout,
                                                        bool skip_interim) {
  RawResponse response;
  for (;;) {  // skips interim 1xx answers
    auto status_line = read_line(timeout);
    // The shortest usable line is like "HTTP/1.1 200": 12 characters, with the three-digit code at
    // offset 9.
    if (!status_line || status_line->size() < 12) return std::nullopt;
    response.status = std::stoi(status_line->substr(9, 3));
    response.headers.clear();
    for (;;) {
      auto line = read_line(timeout);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      const auto colon = line->find(':');
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers.emplace_back(line->substr(0, colon), value);
    }
    if (response.status >= 200) break;
    // Returning here lets the caller act on an interim answer such as 100; the final one is left
    // for the next call.
    if (!skip_interim) return response;
  }
  if (head_only || response.status == 204 || response.status == 304) {
    response.complete = response.status == 204 || response.status == 304;
    return response;
  }
  if (lower(response.header("transfer-encoding").value_or("")) == "chunked") {
    for (;;) {
      auto chunk = read_chunk(timeout);
      // A broken chunk stream still returns the body gathered so far, without marking it complete.
      if (!chunk) return response;
      if (chunk->empty()) break;
      response.body += *chunk;
    }
    response.complete = true;
  } else if (auto length = response.header("content-length")) {
    response.complete = read_exact(std::stoul(*length), response.body, timeout);
  } else {
    // With neither framing header the body runs until the peer closes. A timeout ends the loop the
    // same way, so complete is not set.
    while (fill(timeout)) {}
    response.body = std::move(buffer_);
    buffer_.clear();
  }
  return response;
}

std::optional<std::string> RawConnection::read_chunk(std::chrono::milliseconds timeout) {
  auto size_line = read_line(timeout);
  if (!size_line) return std::nullopt;
  // Parsing stops at the first non-hex character, so "1a;x=1" gives 26 and the extension is
  // ignored. Size 0 yields an empty string, which read_response() takes as the end.
  const std::size_t size = std::stoul(*size_line, nullptr, 16);
  std::string data;
  if (size > 0 && !read_exact(size, data, timeout)) return std::nullopt;
  if (!read_line(timeout)) return std::nullopt;  // CRLF after the data (or the trailer end)
  return data;
}

std::optional<RawResponse> raw_request(std::uint16_t port, const std::string& request_bytes) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request_bytes)) return std::nullopt;
  return connection.read_response();
}

// Given headers are written unchanged and in order, duplicates included, so a test can build
// unusual requests; with_length = false leaves the framing to the caller.
std::string make_request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, bool with_length) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") has_host = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_host) out += "Host: 127.0.0.1\r\n";
  // An empty POST gets "Content-Length: 0", while an empty GET gets no length at all.
  if (with_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace tolvane::testing
