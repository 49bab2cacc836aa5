#include "compress/llm_scorer_state.hpp"

#include <algorithm>

namespace tolvane {

std::optional<float> ScoreMemory::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = scores_.find(key);
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

void ScoreMemory::store(const std::string& key, float score) {
  std::lock_guard lock(mutex_);
  auto it = scores_.find(key);
  if (it != scores_.end()) {
    it->second = score;
    return;
  }
  while (scores_.size() >= kCapacity && !order_.empty()) {
    scores_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  scores_.emplace(key, score);
}

std::size_t ScoreMemory::size() const {
  std::lock_guard lock(mutex_);
  return scores_.size();
}

std::optional<ExtractionMemory::Entries> ExtractionMemory::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ExtractionMemory::store(const std::string& key, Entries entries) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = std::move(entries);  // keeps its place in the arrival order
    return;
  }
  while (entries_.size() >= kCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, std::move(entries));
}

std::size_t ExtractionMemory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tolvane
