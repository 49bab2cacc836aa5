#pragma once
// Internal to the upstream client: curl easy handles kept for the next request instead of
// being made and destroyed for each one (a handle is a large allocation with many parts).
// A handle whose transfer ended plainly keeps its options: the next transfer sets again every
// option a transfer may set (net/curl_transfer_setup.cpp), which costs less than curl's reset
// and setting the options that never change. Any other handle is reset to curl's defaults,
// which also clears what curl keeps per handle across transfers (its count of retries on dead
// connections among them).
#include <curl/curl.h>

namespace tolvane {

// A handle from the pool, or a new one; null when curl cannot make one. `configured` tells
// whether it keeps the options of a plainly ended transfer.
CURL* take_easy_handle(bool& configured);
// Keeps the handle, or destroys it when the pool is full. `plain`: its transfer was sent once
// and completed; otherwise the handle is reset first. Null is ignored.
void return_easy_handle(CURL* easy, bool plain = false);

}  // namespace tolvane
