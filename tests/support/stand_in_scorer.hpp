#pragma once
// The stand-in scoring server started on its own (not by the gateway), for benchmarks and
// tests that point the extraction's `endpoint` at it: a free loopback port, a model file in a
// temporary folder holding its behaviour, the process ended with the object.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json_writer.hpp"

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {

class StandInScorer {
 public:
  // `program` is the stand-in's executable; `behaviour` its model file (see the stand-in).
  StandInScorer(const std::string& program, const Json& behaviour);
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Scoring requests answered so far.
  std::size_t completions() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tolvane::testing
