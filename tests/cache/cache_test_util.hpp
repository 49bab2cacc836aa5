#pragma once
// Helpers of the cache tests: a clock that tests move by hand, layers built from settings, and
// a collector of service-log lines.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache_layer.hpp"
#include "compress/compression_rule.hpp"
#include "compress/compressor.hpp"
#include "config/config.hpp"

namespace tolvane::testing {

// Monotonic time starts at an arbitrary point and moves only when a test says so.
class ManualClock {
 public:
  ManualClock() : state_(std::make_shared<State>()) {}

  void advance(std::chrono::seconds seconds) { state_->offset_ns += seconds.count() * 1000000000LL; }

  CacheClock clock() const {
    auto state = state_;
    return CacheClock{[state] {
                        return MonoTime(std::chrono::nanoseconds(1000000000000LL + state->offset_ns.load()));
                      },
                      [state] { return 1700000000 + state->offset_ns.load() / 1000000000LL; }};
  }

 private:
  struct State {
    std::atomic<long long> offset_ns{0};
  };
  std::shared_ptr<State> state_;
};

inline CompressorHandle make_compressor(const CompressorSettings& settings = {}) {
  return std::make_shared<const Compressor>(std::vector<CompressionRule>{}, settings);
}

// A layer over `settings` with a compressor without noise rules (lossless pass, generic
// folding and de-duplication only) and the manual clock.
inline CacheLayerHandle make_layer(const CacheCfg& settings, const ManualClock& clock,
                                   const CompressorSettings& compressor = {}) {
  return compile_cache_layer(settings, make_compressor(compressor), compressor.min_saved_chars,
                             clock.clock());
}

// Collects the service log's terminal copies while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
};

}  // namespace tolvane::testing
