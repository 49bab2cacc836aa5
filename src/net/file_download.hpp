#pragma once
// One HTTP GET streamed into a file on disk, for plain threads: the scoring-model downloads
// and the program's own update use it. First the answer's head (so the caller can decide by
// status and headers where the bytes go), then the body written piece by piece as it arrives:
// at most about half a megabyte of it is ever held in memory. Each download builds its own
// client, with its own connection and time limits.
//
//   FileDownload download(request);
//   if (auto failed = download.send()) ...          // client or connection failure
//   if (download.status() != 200) ...               // the caller's decision
//   if (auto failed = download.write_body(path, 0, options)) ...
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_headers.hpp"
#include "net/proxy_route.hpp"

namespace tolvane {

class HttpClient;
class UpstreamResponse;

struct FileDownloadRequest {
  std::string url;  // http:// or https:// only
  // Above 0: the request asks for the rest of the file with "Range: bytes={range_start}-".
  std::uint64_t range_start = 0;
  HeaderList headers;  // sent as well
  std::chrono::milliseconds connect_timeout{0};  // zero: the library's default
  // Longest wait for the head and for each further piece of the body; zero: none.
  std::chrono::milliseconds idle_timeout{0};
  // Limit on the whole exchange; zero: none (a body that keeps flowing is never cut).
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = true;  // at most 10, http and https only
  ProxyRoute proxy;              // direct by default: proxy environment variables ignored
  // Raised from any thread; checked before each piece is written and at the end of the body.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Where a download stopped.
enum class DownloadStep {
  client,      // the HTTP client could not be built
  request,     // no answer: connection, time-out before the head, refused URL
  open,        // the file could not be opened or created
  seek,        // the file could not be positioned at the start offset
  truncate,    // the file could not be cut to length 0 (or to the start offset)
  body,        // the body broke off: connection lost, idle time-out, transfer error
  write,       // a piece could not be written (or the file not flushed)
  short_body,  // the body ended cleanly before its expected length
  long_body,   // the body went past its expected length
  canceled,    // the cancel flag was raised
};

struct DownloadFailure {
  DownloadStep step;
  std::string detail;  // the library's or the system's error text; empty for `canceled`
};

struct BodyOptions {
  // Exact number of body bytes to expect; nothing: the answer's Content-Length when it has
  // one, else no check (the body ends when the server ends it).
  std::optional<std::uint64_t> expected_length;
  // Called with the body bytes written so far, at most once per `progress_interval` (the
  // first interval counts from the start of the body); not called at the end.
  std::function<void(std::uint64_t body_bytes)> on_progress;
  std::chrono::milliseconds progress_interval{200};
  // Sees every piece before it is written (a running digest, for example).
  std::function<void(std::string_view piece)> on_piece;
  bool sync_at_end = false;  // fsync the file after the last piece
};

class FileDownload {
 public:
  explicit FileDownload(FileDownloadRequest request);
  ~FileDownload();
  FileDownload(FileDownload&&) noexcept;
  FileDownload& operator=(FileDownload&&) noexcept;

  // Builds the client and sends the GET; returns once the head has come (any status), or
  // the failure (`client` or `request`).
  std::optional<DownloadFailure> send();

  // The head; valid after a successful send.
  std::uint16_t status() const;
  const HeaderList& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;
  // The stated body length (a valid Content-Length), when there is one.
  std::optional<std::uint64_t> content_length() const;

  // Streams the body into the file at `path` (created when missing, never truncated beyond
  // what follows): with `position` 0 the file is first cut to length 0; above 0 the file
  // keeps its first `position` bytes (anything after them is cut) and the body follows them.
  // Returns nothing on success; body_bytes() then tells how many bytes were written. On a
  // failure the bytes written so far stay in the file.
  std::optional<DownloadFailure> write_body(const std::filesystem::path& path,
                                            std::uint64_t position, const BodyOptions& options);

  std::uint64_t body_bytes() const { return body_bytes_; }

  // Drops the transfer (closes the connection) without reading the body.
  void abandon();

 private:
  FileDownloadRequest request_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<UpstreamResponse> response_;
  std::uint64_t body_bytes_ = 0;
};

// "bytes={start}-"
std::string range_header_value(std::uint64_t start);

// A Content-Length value: decimal digits only (surrounding blanks allowed), no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tolvane
