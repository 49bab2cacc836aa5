#pragma once
// The fake upstream every test talks to: a real HTTP/1.1 server on 127.0.0.1 (port 0) with
// its own thread. Tests script what it answers (per path, or queued in order) and read back
// what it received. Nothing of it outlives the object.
//
//   TestUpstream up;
//   up.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));
//   ... send to up.url() + "/v1/chat/completions" ...
//   EXPECT_EQ(up.requests().at(0).path, "/v1/chat/completions");
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.hpp"

namespace tolvane {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  HeaderList headers;
  std::string body;
  std::uint64_t connection = 0;  // numbers the connections from 1; equal means reused

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// How an exchange ends.
enum class Ending {
  complete,         // the whole answer, then the connection stays open for the next request
  close,            // the whole answer, then the connection is closed
  drop_before_head, // the connection is closed without any answer
  stall_before_head,// nothing is ever sent; the connection stays open until the client leaves
  drop_mid_body,    // head and the listed chunks, then the connection closes (body cut short)
  stall_mid_body,   // head and the listed chunks, then silence until the client leaves
};

struct ScriptedResponse {
  std::uint16_t status = 200;
  HeaderList headers;
  // A whole body sent with Content-Length, unless `chunks` or `repeat` is set: then the body
  // goes out with chunked transfer encoding, one write per chunk.
  std::string body;
  std::vector<std::string> chunks;
  // `repeat_unit` written `repeat` times, generated on the fly (large bodies without memory).
  std::string repeat_unit;
  std::size_t repeat = 0;
  // A body read from a file on disk piece by piece (large bodies without memory), in place
  // of `body`: `length` bytes from `offset`, with `chunk_delay` before each piece. It goes
  // out with Content-Length unless `state_length` is false; then without any framing, and
  // the connection's close ends it. With drop_mid_body or stall_mid_body the body stops
  // after `cut_after` bytes (the stated length stays that of the whole).
  struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool state_length = true;
    std::uint64_t cut_after = 0;
    std::size_t piece = 256 * 1024;
  };
  std::optional<FileBody> file;
  std::chrono::milliseconds head_delay{0};   // before the status line
  std::chrono::milliseconds chunk_delay{0};  // before every chunk
  Ending ending = Ending::complete;

  static ScriptedResponse json(std::uint16_t status, std::string body);
  static ScriptedResponse text(std::uint16_t status, std::string content_type, std::string body);
  // "text/event-stream", one chunk per event text, `gap` before each.
  static ScriptedResponse sse(std::vector<std::string> events, std::chrono::milliseconds gap);
  static ScriptedResponse with_ending(Ending ending);
};

// How `TestUpstream::serve_file` answers the requests of one path with a file's bytes.
struct StaticFile {
  std::string path;           // the file on disk; its size is read at each request
  bool honour_range = true;   // false: always 200 with the whole file, whatever the Range
  bool state_length = true;   // false: no Content-Length, the body ends with the connection
  // drop_mid_body or stall_mid_body: the body stops after `cut_after` bytes of it.
  Ending ending = Ending::complete;
  std::uint64_t cut_after = 0;
  std::chrono::milliseconds piece_delay{0};  // before each piece
  std::size_t piece = 256 * 1024;
};

// The answer to one request for a static file: "Range: bytes=S-" or "bytes=S-E" with S below
// the file's size N gives 206 with "Content-Range: bytes S-E/N" and those bytes; S at or past
// N gives 416 with "Content-Range: bytes */N"; no range (or one it does not read) gives 200
// with the whole file. A missing file gives 404.
ScriptedResponse static_file_answer(const RecordedRequest& request, const StaticFile& file);

// Computes the answer for a request; runs on the upstream's thread.
using UpstreamHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class TestUpstream {
 public:
  TestUpstream();
  // On a fixed port of 127.0.0.1 (stand-ins of servers whose port is configured); throws when
  // the port is taken.
  explicit TestUpstream(std::uint16_t port);
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"

  // Answers, in order, to requests whose path has no handler.
  void enqueue(ScriptedResponse response);
  // Answers every request whose path (without query) equals `path`.
  void on(std::string path, UpstreamHandler handler);
  // Serves a file's bytes on `path` (see static_file_answer).
  void serve_file(std::string path, StaticFile file);
  // Answer when neither a handler nor a queued answer applies (default: 404 JSON).
  void set_fallback(UpstreamHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  std::size_t connections_opened() const;
  std::size_t connections_closed() const;  // closed by either side
  bool wait_for_connections_closed(std::size_t count, std::chrono::milliseconds limit) const;
  // Closes noticed while an answer was being sent or withheld (the client left mid-answer),
  // with the time each was noticed.
  std::vector<std::chrono::steady_clock::time_point> client_aborts() const;
  bool wait_for_client_aborts(std::size_t count, std::chrono::milliseconds limit) const;
  // Body bytes written so far over all answers.
  std::uint64_t body_bytes_sent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane
