/*
 * Builds the shared set of regular expressions once and hands out one constant instance. The first
 * call to the accessor runs the builder, which raises the counter and then compiles the patterns
 * in turn; later calls return the same object without compiling. The initialisers are positional,
 * so their order must follow the field order of the struct.
 */
#include "compress/compressor_patterns.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tolvane {
namespace {

// Relaxed ordering is enough for both accesses, because the number is only reported and no other
// data is published through it.
std::atomic<std::uint64_t> compile_count{0};

// The texts are constants known to compile; a failure here is a programming error.
Regex must_compile(std::string_view pattern) {
  auto compiled = compile_regex(pattern, false);
  // Must come before value(), which is only meaningful on a successful result.
  if (!compiled) std::abort();
  return std::move(compiled).value();
}

CompressorPatterns compile_all() {
  compile_count.fetch_add(1, std::memory_order_relaxed);
  return CompressorPatterns{
      must_compile("(?i)(traceback|error|exception|failed|failure|fatal|denied|no such file|"
                   "not found|cannot|undefined|assert|警告|错误|失败|异常|不可用)"),
      must_compile("(?i)(\\d{1,3}%\\|)|(\\|\\s*#+\\s*\\|)|(eta\\s)|(elapsed)|"
                   "(downloading\\b.*(mb|kb)/s)|([▁-█]{4,})"),
      must_compile("(?i)(traceback \\(most recent call last\\)|^\\s*at .+\\(.+:\\d+:\\d+\\)|"
                   "exit code|stdout|stderr|\\[exit \\d+\\]|^(collecting|downloading|installing|"
                   "compiling|building|running|npm |cargo |docker |make|gcc|clang|python|pip |"
                   "git |apt-get))"),
      must_compile("(?m)^\\s*(def |class |import |from [\\w.]+ import |function |const |let |"
                   "var |public |private |protected |static |#include|package |namespace |"
                   "interface |func |fn |struct |impl |enum |return |if \\(|for \\(|while \\(|"
                   "}\\s*$)"),
      must_compile("\\x1b\\[[0-9;?]*[A-Za-z]"),
      must_compile("\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)"),
      must_compile("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]"),
      must_compile("[\u00A0\u200B-\u200F\u202A-\u202E\uFEFF]"),
      must_compile("\\n{3,}"),
  };
}

}  // namespace

const CompressorPatterns& compile_compressor_patterns() {
  // A function-local static: the language guarantees one initialisation, concurrent first
  // callers block until it is done.
  static const CompressorPatterns patterns = compile_all();
  return patterns;
}

// Asking for the count does not trigger compilation, so it reads 0 until the patterns are first
// requested.
std::uint64_t compressor_patterns_compile_count() {
  return compile_count.load(std::memory_order_relaxed);
}

}  // namespace tolvane
