#include "compress/compressor.hpp"

#include <mutex>
#include <utility>

#include "compress/compression_rule.hpp"

namespace tolvane {

Compressor::Compressor(std::vector<CompressionRule> rules, CompressorSettings settings)
    : rules_(std::move(rules)), settings_(std::move(settings)) {}

Compressor::~Compressor() = default;

CompressorSettings Compressor::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void Compressor::replace_settings(CompressorSettings settings) const {
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

CompressorSettings read_compressor_settings(const Compressor& compressor) {
  return compressor.settings();
}

CompressorSettings compressor_settings_from_config(const CompressionCfg&) {
  return CompressorSettings{};
}

CompressorHandle build_compressor(const Config&) {
  return std::make_shared<const Compressor>(std::vector<CompressionRule>{}, CompressorSettings{});
}

const std::array<CompressionLevelInfo, 5>& compression_levels() {
  static const std::array<CompressionLevelInfo, 5> kLevels = {{
      {"off", "关闭", "不做任何压缩，token 消耗最高；准确率完全不受影响。", false},
      {"lossless", "无损",
       "只删除重复片段与格式噪音（ANSI、回车覆盖、空白），不改变语义，不影响回答准确率。", false},
      {"standard", "标准",
       "对超长工具输出做保守折叠（合并重复/进度行、长列表只保留头尾）。通常不影响语义，但超长日志的"
       "中间细节会被省略，可能影响准确率。",
       true},
      {"aggressive", "激进",
       "触发阈值更低、保留窗口更小，会省略更多上下文细节，存在影响回答准确率的风险，请谨慎使用。",
       true},
      {"llm", "LLM 抽取",
       "本地小模型逐块判断相关性后删除无关块（抽取式，不改写保留内容）。比规则档更精准，但需要本地"
       "推理，首个请求会慢数秒；漏判可能丢失细节。",
       true},
  }};
  return kLevels;
}

std::vector<std::string> list_compression_level_ids() {
  std::vector<std::string> ids;
  for (const auto& level : compression_levels()) ids.emplace_back(level.id);
  return ids;
}

}  // namespace tolvane
