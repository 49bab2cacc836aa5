#pragma once
// The omission markers of model-assisted extraction, byte for byte. Every one starts with the
// prefix, which is also how an already extracted text is recognised.
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kLlmMarkerPrefix = "… [LLM 抽取";
inline constexpr std::string_view kLlmRunMarker = "：省略 {} 段无关内容（约 {} token）]\n";
inline constexpr std::string_view kLlmCutMarker = "：省略 {} 字符，原文共 {} 字符]\n";
inline constexpr std::string_view kLlmItemsMarker = "：省略 {} 项]";
inline constexpr std::string_view kLlmCodeMarker = "：省略 {} 行代码]\n";
inline constexpr std::string_view kLlmSummaryMarker = "：省略内容摘要] ";

}  // namespace tolvane
