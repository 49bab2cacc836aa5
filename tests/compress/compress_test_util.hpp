#pragma once
// Small builders shared by the compressor tests.
#include <functional>
#include <string>
#include <vector>

#include "compress/compressor.hpp"
#include "config/config.hpp"

namespace tolvane::test {

// A compressor from the default configuration, changed by `edit` first.
inline CompressorHandle make_compressor(const std::function<void(Config&)>& edit = {}) {
  Config config;
  if (edit) edit(config);
  return build_compressor(config);
}

inline std::string join(const std::vector<std::string>& lines, const std::string& sep = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// n lines produced by `line(i)` joined with line feeds.
inline std::string make_lines(std::size_t n, const std::function<std::string(std::size_t)>& line) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) lines.push_back(line(i));
  return join(lines);
}

inline std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace tolvane::test
