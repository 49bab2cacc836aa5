#pragma once
// JSON text a test wrote by hand, parsed; a typo in the text fails the test that wrote it.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.hpp"

namespace testing_support {

inline tolvane::Json parsed_json(const std::string& text) {
  auto value = tolvane::parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : tolvane::Json();
}

}  // namespace testing_support
