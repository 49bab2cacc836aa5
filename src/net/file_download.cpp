/*
 * Streams the body of one GET from a blocking HTTP client into a file. send() builds a client on
 * its own engine and keeps the response once the head is in; the head readers look at that
 * response, and write_body() then pulls pieces from it, checks them against the expected length
 * and writes them at the wanted offset. The response is the state they share: without it
 * write_body() refuses and status() gives 0. While the body runs, a second thread polls the cancel
 * flag, and it must be joined before the response is released.
 */
#include "net/file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "net/curl_engine.hpp"
#include "net/http_client.hpp"

namespace tolvane {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor on every way out.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  // Closes now; a failing close may mean lost data on some file systems.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed, so that the destructor does not close the number again
    // after another open may have been given it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One write may take only part of the data: if 4 of 10 bytes go out, the next turn writes the
// other 6. The error number goes out through `error` because the caller stops the transfer before
// it builds the text, and those calls may change errno.
bool write_all(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool raised(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// While the body is read, watches the cancel flag and stops the transfer once it is raised,
// so that a cancel does not wait for a stalled server's next piece (or its idle limit).
class CancelWatch {
 public:
  CancelWatch(std::shared_ptr<const std::atomic<bool>> flag, UpstreamResponse& response) {
    // Without a flag no thread starts, and the destructor has nothing to join.
    if (!flag) return;
    thread_ = std::thread([this, flag = std::move(flag), &response] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (flag->load(std::memory_order_acquire)) {
          response.cancel();  // wakes the reader with an error; it then sees the flag
          return;
        }
        // Raising the flag notifies nobody, so it is polled every 50 ms. The condition variable
        // serves only the destructor, which can thus end the wait early.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
      }
    });
  }
  ~CancelWatch() {
    if (!thread_.joinable()) return;
    {
      // Set under the lock, so the change cannot fall between the thread's test of done_ and its
      // wait, where the notification would be missed.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::string range_header_value(std::uint64_t start) {
  return "bytes=" + std::to_string(start) + "-";
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_header_blanks(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a next digit 5
    // passes and gives the 64-bit maximum; a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

FileDownload::FileDownload(FileDownloadRequest request) : request_(std::move(request)) {}
// Defined here because the header only declares UpstreamResponse, and unique_ptr needs the whole
// type to delete it.
FileDownload::~FileDownload() { abandon(); }
FileDownload::FileDownload(FileDownload&&) noexcept = default;
// Needs no abandon(): replacing response_ destroys the old response, whose destructor cancels its
// transfer.
FileDownload& FileDownload::operator=(FileDownload&&) noexcept = default;

std::optional<DownloadFailure> FileDownload::send() {
  auto engine = CurlEngine::create();
  if (!engine) return DownloadFailure{DownloadStep::client, engine.error_message()};
  client_ = std::make_shared<HttpClient>(std::move(engine.value()), request_.proxy);

  UpstreamRequest get;
  get.method = "GET";
  get.url = request_.url;
  get.headers = request_.headers;
  if (request_.range_start > 0) get.add_header("Range", range_header_value(request_.range_start));
  get.timeout = request_.timeout;
  get.connect_timeout = request_.connect_timeout;
  get.idle_timeout = request_.idle_timeout;
  get.follow_redirects = request_.follow_redirects;
  get.receive_buffer = 256 * 1024;
  auto answer = client_->send_blocking(std::move(get));
  if (!answer) return DownloadFailure{DownloadStep::request, answer.error_message()};
  response_ = std::make_unique<UpstreamResponse>(std::move(answer.value()));
  return std::nullopt;
}

std::uint16_t FileDownload::status() const { return response_ ? response_->status() : 0; }

// The reference lasts only as long as the response; after abandon() or a fully read body the
// shared empty list is returned instead.
const HeaderList& FileDownload::headers() const {
  static const HeaderList kNone;
  return response_ ? response_->headers() : kNone;
}

std::optional<std::string_view> FileDownload::header(std::string_view name) const {
  return find_header(headers(), name);
}

std::optional<std::uint64_t> FileDownload::content_length() const {
  // A body with a transfer coding has no stated length, whatever else the head says.
  if (header("transfer-encoding")) return std::nullopt;
  const auto value = header("content-length");
  if (!value) return std::nullopt;
  return parse_content_length(*value);
}

void FileDownload::abandon() {
  if (response_) response_->cancel();
  response_.reset();
}

std::optional<DownloadFailure> FileDownload::write_body(const std::filesystem::path& path,
                                                        std::uint64_t position,
                                                        const BodyOptions& options) {
  // Counts this body only, not the bytes kept before it: resuming at 600 with a body of 400 ends
  // at 400.
  body_bytes_ = 0;
  if (!response_) return DownloadFailure{DownloadStep::request, "no answer to read"};

  // Opened without O_TRUNC, since `position` decides what is kept. Failures up to the read loop
  // leave the response in place, so the body can still be read by another call.
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (file.get() < 0) return DownloadFailure{DownloadStep::open, errno_text(errno)};
  if (position == 0) {
    if (::ftruncate(file.get(), 0) != 0) {
      return DownloadFailure{DownloadStep::truncate, errno_text(errno)};
    }
  } else {
    // Bytes past the resume point would otherwise stay behind a shorter body.
    struct stat info {};
    // The size test also protects the cast: a position below st_size fits in off_t. A file of 1000
    // bytes resumed at 600 is cut to 600.
    if (::fstat(file.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > position &&
        ::ftruncate(file.get(), static_cast<off_t>(position)) != 0) {
      return DownloadFailure{DownloadStep::truncate, errno_text(errno)};
    }
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(file.get(), static_cast<off_t>(position), SEEK_SET) < 0) {
      return DownloadFailure{DownloadStep::seek, errno_text(errno)};
    }
  }

  const std::optional<std::uint64_t> expected =
      options.expected_length ? options.expected_length : content_length();
  using Clock = std::chrono::steady_clock;
  auto last_report = Clock::now();
  // Ends (joining its thread) before the response is let go on every way out.
  std::optional<CancelWatch> watch;
  watch.emplace(request_.cancel, *response_);
  for (;;) {
    auto piece = response_->next_chunk_blocking();
    // Tested before the piece's own error, because the watch's cancel makes the read fail and that
    // should be reported as `canceled`, not `body`. A piece that did arrive is dropped unwritten.
    if (raised(request_.cancel)) {
      watch.reset();
      abandon();
      return DownloadFailure{DownloadStep::canceled, {}};
    }
    if (!piece) {
      // The watch thread holds a reference to the response, so it is joined before abandon()
      // destroys it; the other exits keep the same order.
      watch.reset();
      abandon();
      return DownloadFailure{DownloadStep::body, piece.error_message()};
    }
    if (!piece.value()) break;
    const std::string& data = *piece.value();
    // Keeps body_bytes_ at or below *expected, so the subtraction cannot wrap. With 100 expected
    // and 90 written, a piece of 20 exceeds the remaining 10 and is refused whole, before on_piece
    // or the file sees it.
    if (expected && data.size() > *expected - body_bytes_) {
      watch.reset();
      abandon();
      return DownloadFailure{DownloadStep::long_body,
                             "the body is longer than its stated " + std::to_string(*expected) +
                                 " bytes"};
    }
    if (options.on_piece) options.on_piece(data);
    int error = 0;
    if (!write_all(file.get(), data, error)) {
      watch.reset();
      abandon();
      return DownloadFailure{DownloadStep::write, errno_text(error)};
    }
    body_bytes_ += data.size();
    if (options.on_progress) {
      const auto now = Clock::now();
      if (now - last_report >= options.progress_interval) {
        last_report = now;
        options.on_progress(body_bytes_);
      }
    }
  }
  watch.reset();
  response_.reset();
  // Catches a flag raised after the last piece was checked: the result is then `canceled` even
  // though the whole body is in the file.
  if (raised(request_.cancel)) return DownloadFailure{DownloadStep::canceled, {}};
  if (expected && body_bytes_ < *expected) {
    return DownloadFailure{DownloadStep::short_body,
                           "the body ended after " + std::to_string(body_bytes_) + " of " +
                               std::to_string(*expected) + " bytes"};
  }
  if (options.sync_at_end && ::fsync(file.get()) != 0) {
    return DownloadFailure{DownloadStep::write, errno_text(errno)};
  }
  // Closed explicitly because the destructor ignores the result of its close, and a late write
  // error would be lost.
  if (file.close() != 0) return DownloadFailure{DownloadStep::write, errno_text(errno)};
  return std::nullopt;
}

}  // namespace tolvane
