#include "net/easy_handle_pool.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvane {
namespace {

// About the number of transfers that run at once on a busy gateway; beyond it handles go.
constexpr std::size_t kKeptHandles = 256;

struct Pool {
  std::mutex mutex;
  std::vector<CURL*> handles;
};

Pool& pool() {
  // Never destroyed: transfers may end during static destruction.
  static auto* instance = new Pool();
  return *instance;
}

}  // namespace

CURL* take_easy_handle() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (!p.handles.empty()) {
      CURL* easy = p.handles.back();
      p.handles.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void return_easy_handle(CURL* easy) {
  if (easy == nullptr) return;
  curl_easy_reset(easy);
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.handles.size() < kKeptHandles) {
      p.handles.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace tolvane
