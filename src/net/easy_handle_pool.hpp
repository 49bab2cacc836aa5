#pragma once
// Internal to the upstream client: curl easy handles kept for the next request instead of
// being made and destroyed for each one (a handle is a large allocation with many parts).
// A returned handle is reset to curl's defaults; it keeps nothing of its last request but
// curl's caches.
#include <curl/curl.h>

namespace tolvane {

// A handle from the pool, or a new one; null when curl cannot make one.
CURL* take_easy_handle();
// Resets the handle and keeps it, or destroys it when the pool is full. Null is ignored.
void return_easy_handle(CURL* easy);

}  // namespace tolvane
