#pragma once
// The omission notes written into request texts, byte for byte. "{}" is filled in order.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kOmissionNote =
    "\n... [省略 {} 行，规则 {}；需要完整内容请重跑命令或加过滤]";
inline constexpr std::string_view kBodyCapMarker = "... [同类内容已省略 {} 行]";
inline constexpr std::string_view kRepeatMarker = "    (... 重复 {} 次)";  // after the line
inline constexpr std::string_view kProgressMarker = "... [进度刷新已折叠 {} 行]";
inline constexpr std::string_view kListMarker = "... [中间 {} 行已省略]";
inline constexpr std::string_view kLongTextMarker = "... [长文本已压缩：中间 {} 行已省略]";
inline constexpr std::string_view kDedupMessageMarker = "[与 message #{} 内容完全相同，{} 字符已省略]";
inline constexpr std::string_view kDedupBlockMarker = "... [此 {} 行与前文 message #{} 重复，已省略]";

// Replaces each "{}" in turn with the next argument (numbers in decimal, texts as they are).
std::string fill_marker(std::string_view marker, std::uint64_t first);
std::string fill_marker(std::string_view marker, std::uint64_t first, std::uint64_t second);
std::string fill_marker(std::string_view marker, std::uint64_t first, std::string_view second);

}  // namespace tolvane
