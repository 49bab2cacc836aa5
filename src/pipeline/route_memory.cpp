/*
 * Keeps a bounded map from key to provider in order of use. Each map entry holds an iterator to
 * its key's node in order_, so a hit moves to the back in constant time. Both containers change
 * together under mutex_, which keeps one node per entry.
 */
#include "pipeline/route_memory.hpp"

namespace tolvane {

std::optional<std::string> RouteMemory::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // splice relinks the node without invalidating the stored iterator, so position needs no update.
  order_.splice(order_.end(), order_, it->second.position);
  return it->second.route.provider;
}

void RouteMemory::remember(const std::string& key, std::string provider) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.route.provider = std::move(provider);
    order_.splice(order_.end(), order_, it->second.position);
  } else {
    order_.push_back(key);
    entries_.emplace(key, Entry{RememberedRoute{std::move(provider)}, std::prev(order_.end())});
  }
  while (order_.size() > capacity_) {
    // The map entry goes first, because its key is read from the list node removed next.
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

void RouteMemory::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second.position);
  entries_.erase(it);
}

std::size_t RouteMemory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool RouteMemory::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

}  // namespace tolvane
