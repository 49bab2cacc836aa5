#include <gtest/gtest.h>

#include "net/upstream_url.hpp"

namespace tolvane {
namespace {

struct JoinCase {
  std::string base;
  std::string path;
  std::string expected;
};

TEST(JoinUrl, Table) {
  const std::vector<JoinCase> cases = {
      {"https://h/v1/", "/v1/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/api/v3", "/v1/messages", "https://h/api/v3/messages"},
      {"https://h", "/v1/messages", "https://h/v1/messages"},
      {"https://h/version", "/v1/x", "https://h/version/v1/x"},
      {"https://h/v1", "v1", "https://h/v1/v1"},
      {"https://h/v1///", "/", "https://h/v1"},
      {"https://h", "", "https://h"},
      {"https://h/V2", "/v1/responses", "https://h/V2/responses"},
      {"https://h/v", "/v1/x", "https://h/v/v1/x"},        // "v" alone is no version
      {"https://h/v1beta", "/v1/x", "https://h/v1beta/v1/x"},
      {"https://h/v1", "/v1/", "https://h/v1/"},  // "v1/" dropped, the joining slash stays
      {"https://h/v1", "//v2/models", "https://h/v1/v2/models"},
      {"https://h/v1", "/v1/messages/count_tokens?beta=true",
       "https://h/v1/messages/count_tokens?beta=true"},
      {"https://h/openai/v1", "/v1/chat/completions", "https://h/openai/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_url(c.base, c.path), c.expected) << c.base << " + " << c.path;
  }
}

TEST(MaskSecret, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "***"},
      {"abcdefghijkl", "***"},                        // 12 characters
      {"abcdefghijklm", "abcdef...jklm"},             // 13 characters
      {"sk-1234567890abcdef", "sk-123...cdef"},
      {"密钥密钥密钥密钥密钥密钥", "***"},               // 12 scalar values, 36 bytes
      {"密钥密钥密钥密钥密钥密钥x", "密钥密钥密钥...钥密钥x"},  // 13 scalar values
      {"ab😀cdefghijk😀", "ab😀cde...ijk😀"},
  };
  for (const auto& [secret, expected] : cases) {
    EXPECT_EQ(mask_secret(secret), expected) << secret;
  }
}

}  // namespace
}  // namespace tolvane
