#pragma once
// Helpers shared by the savings tests: golden files, the statistics columns the forwarding
// harness does not read, and configurations with compression and cache settings.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace tolvane::savings {

// A file under tests/compress/golden/.
std::string golden(const std::string& name);

// A configuration for one provider at `base_url` serving `models`, with the compression
// level and cache switch given.
Json config_with(const std::string& base_url, const std::vector<std::string>& models,
                 const std::string& protocol, const std::string& level,
                 bool cache_enabled);

struct SavingsRow {
  std::string model;
  std::string style;
  std::int64_t prompt_tokens = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::int64_t cache_miss = 0;
  std::int64_t comp_saved = 0;
  std::string cause;
};

// request_log of "vesk_stats.db" in the data folder, oldest first.
std::vector<SavingsRow> read_savings_rows(const std::filesystem::path& data_dir);

// The body the upstream received, parsed.
Json parsed(const std::string& text);

}  // namespace tolvane::savings
