#pragma once
// RouteMemory: the provider first chosen for each conversation (route key), so that the turns
// of one conversation stay on one provider. Least recently used keys leave first.
// Thread-safe: every operation takes the memory's own mutex briefly and no other lock.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvane {

struct RememberedRoute {
  std::string provider;
};

class RouteMemory {
 public:
  static constexpr std::size_t kCapacity = 512;

  explicit RouteMemory(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // The remembered provider of `key`; a hit makes the key the most recently used.
  std::optional<std::string> lookup(const std::string& key);

  // Stores (or replaces) the provider of `key` as the most recently used entry, then drops
  // the least recently used entries beyond the capacity.
  void remember(const std::string& key, std::string provider);

  // Drops `key` (a remembered route that is no longer valid).
  void forget(const std::string& key);

  std::size_t size() const;
  bool contains(const std::string& key) const;

 private:
  struct Entry {
    RememberedRoute route;
    std::list<std::string>::iterator position;
  };

  const std::size_t capacity_;
  // State below is protected by mutex_. order_ holds the keys, least recently used first.
  mutable std::mutex mutex_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tolvane
