// The program's entry. Until the embedded service exists it prints its usage.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "用法: tolvane [-c|--config <配置文件>] [-h|--help]\n"
    "  -c, --config <path>  使用指定的配置文件\n"
    "  -h, --help           显示本帮助\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stdout);
  return 0;
}
