#pragma once
// The nine patterns shared by every compressor of the process, compiled once on first use.
#include <cstdint>

#include "common/regex.hpp"

namespace tolvane {

struct CompressorPatterns {
  Regex error_pattern;        // error words, on whole texts and single lines
  Regex progress_pattern;     // progress-bar and download lines
  Regex tool_output_pattern;  // lines typical of command output
  Regex code_line_pattern;    // source-code lines
  Regex csi_pattern;          // terminal control sequences
  Regex osc_pattern;          // operating-system commands of terminals
  Regex control_pattern;      // C0 controls except tab, LF, CR; and DEL
  Regex invisible_pattern;    // NBSP, zero-width and direction marks, BOM
  Regex newline_run_pattern;  // three or more line feeds
};

// Compiled on the first call from any thread (concurrent first callers wait for the one
// compilation), then returned by reference.
const CompressorPatterns& compile_compressor_patterns();

// How many times the shared patterns were compiled in this process (1 after first use).
std::uint64_t compressor_patterns_compile_count();

}  // namespace tolvane
