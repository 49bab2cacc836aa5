#pragma once
// A small blocking HTTP/1.1 client over a raw loopback socket, for tests that must see the
// exact bytes, header order and timing of what the service sends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // de-chunked
  bool complete = false;  // ended by Content-Length or the last chunk (not by a cut)

  std::optional<std::string> header(const std::string& name) const;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  // To an IPv4 address, from `source` when it is not empty (an address of this host).
  RawConnection(const std::string& address, std::uint16_t port, const std::string& source = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one response; `head_only` stops after the head (the body stays unread). Interim
  // 1xx answers are skipped unless `skip_interim` is false (then one is returned, bodiless).
  std::optional<RawResponse> read_response(bool head_only = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                           bool skip_interim = true);
  // For a chunked body after read_response(head_only): the next chunk's data, "" at the
  // last chunk, nothing on a cut or a time-out.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closed the connection (reads 0 bytes) within the time-out.
  bool peer_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close();

 private:
  bool fill(std::chrono::milliseconds timeout);
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool read_exact(std::size_t n, std::string& out, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<RawResponse> raw_request(std::uint16_t port, const std::string& request_bytes);

std::string make_request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "", bool with_length = true);

}  // namespace tolvane::testing
