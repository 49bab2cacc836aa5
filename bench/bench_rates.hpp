#pragma once
// The rates a benchmark program measured, kept per name across its repetitions, and their
// median: the programs print ratios of medians measured in the same run.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tolvane::bench {

// Every rate measured, per name (one per repetition).
inline std::map<std::string, std::vector<double>>& rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

// The middle value (for an even count, the mean of the two middle ones); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tolvane::bench
