#include "net/easy_handle_pool.hpp"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

// About the number of transfers that run at once on a busy gateway; beyond it handles go.
constexpr std::size_t kKeptHandles = 256;

struct Pool {
  std::mutex mutex;
  std::vector<std::pair<CURL*, bool>> handles;  // the handle, and whether it kept its options
};

Pool& pool() {
  // Never destroyed: transfers may end during static destruction.
  static auto* instance = new Pool();
  return *instance;
}

}  // namespace

CURL* take_easy_handle(bool& configured) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (!p.handles.empty()) {
      const auto [easy, kept] = p.handles.back();
      p.handles.pop_back();
      configured = kept;
      return easy;
    }
  }
  configured = false;
  return curl_easy_init();
}

void return_easy_handle(CURL* easy, bool plain) {
  if (easy == nullptr) return;
  if (!plain) curl_easy_reset(easy);
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.handles.size() < kKeptHandles) {
      p.handles.emplace_back(easy, plain);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace tolvane
