/*
 * Gives the store tests an isolated home and a view of the service log. An environment registered
 * during static initialisation sets the process variables before the first test and drops the
 * folder after the last. LogCapture installs a free function as the terminal sink; it fills one
 * mutex-guarded list, which raw() copies, lines() splits and messages() filters by level.
 */
#include "store_test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "config/terminal_sink.hpp"

namespace tolvane::testing_support {
namespace {

std::mutex g_capture_lock;
std::vector<std::string> g_captured;

void capture_sink(std::string_view source, std::string_view text) {
  // Other sources are dropped here, so even raw() holds vesk lines only.
  if (source != "vesk") return;
  std::lock_guard<std::mutex> hold(g_capture_lock);
  // Stores a copy, as the viewed text need not outlive the call.
  g_captured.emplace_back(text);
}

// Every test of this binary runs with a temporary home and data folder and without the
// variables that would point the store elsewhere, so the user's files are never touched.
class PrivateHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempFolder>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("BRASQUEL_DATA_DIR", (home_->path() / "data").c_str(), 1);
    for (const char* name :
         {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_ICON", "BRASQUEL_CONFIG_KEY"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempFolder> home_;
};

// googletest takes ownership of the environment, hence the bare new; the variable exists only to
// run the registration.
[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace

TempFolder::TempFolder() : dir_("tolvane-test") {}

TempFolder::~TempFolder() {
  // Tests may leave the folder read-only; give it back before TempDir removes it.
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder is already gone.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
}

// The list is shared, so a second capture would empty the first one's lines, and whichever ended
// first would unhook the sink.
LogCapture::LogCapture() {
  std::lock_guard<std::mutex> hold(g_capture_lock);
  g_captured.clear();
  set_terminal_sink(&capture_sink);
}

LogCapture::~LogCapture() { set_terminal_sink(nullptr); }

std::vector<std::string> LogCapture::raw() const {
  std::lock_guard<std::mutex> hold(g_capture_lock);
  return g_captured;
}

std::vector<std::pair<std::string, std::string>> LogCapture::lines() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& text : raw()) {
    // "{time} | vesk | {level} | {message}"
    const std::size_t level_at = text.find(" | vesk | ");
    if (level_at == std::string::npos) continue;
    // 10 is the length of " | vesk | ". The level ends at the next separator and later ones stay
    // in the message: "t | vesk | INFO | a | b" gives ("INFO", "a | b").
    const std::size_t start = level_at + 10;
    const std::size_t end = text.find(" | ", start);
    if (end == std::string::npos) continue;
    out.emplace_back(text.substr(start, end - start), text.substr(end + 3));
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (auto& [l, m] : lines()) {
    if (l == level) out.push_back(m);
  }
  return out;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tolvane::testing_support
