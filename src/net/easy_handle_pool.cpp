#include "net/easy_handle_pool.hpp"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

// About the number of transfers that run at once on a busy gateway; beyond it handles go.
constexpr std::size_t kKeptHandles = 256;

struct KeptHandle {
  CURL* easy;
  std::unique_ptr<HandleOptions> options;
};

struct Pool {
  std::mutex mutex;
  std::vector<KeptHandle> handles;
};

Pool& pool() {
  // Never destroyed: transfers may end during static destruction.
  static auto* instance = new Pool();
  return *instance;
}

}  // namespace

CURL* take_easy_handle(std::unique_ptr<HandleOptions>& options) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (!p.handles.empty()) {
      KeptHandle kept = std::move(p.handles.back());
      p.handles.pop_back();
      options = std::move(kept.options);
      return kept.easy;
    }
  }
  options = std::make_unique<HandleOptions>();
  return curl_easy_init();
}

void return_easy_handle(CURL* easy, std::unique_ptr<HandleOptions> options, bool plain) {
  if (easy == nullptr) return;
  if (!plain) curl_easy_reset(easy);
  if (!plain || !options) {
    if (options) {
      *options = HandleOptions{};
    } else {
      options = std::make_unique<HandleOptions>();
    }
  }
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.handles.size() < kKeptHandles) {
      p.handles.push_back({easy, std::move(options)});
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace tolvane
