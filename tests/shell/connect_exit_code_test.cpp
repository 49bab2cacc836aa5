// The connect command's exit code comes from the result's "ok" alone, and only the JSON value
// true counts: a script testing the code never sees success for a result that is not one.
#include <gtest/gtest.h>

#include <string>

#include "shell/connect_command.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

struct ExitCodeCase {
  std::string label;
  std::string result;  // JSON text
  int exit_code;
};

class ConnectExitCode : public ::testing::TestWithParam<ExitCodeCase> {};

TEST_P(ConnectExitCode, OnlyOkTrueIsSuccess) {
  EXPECT_EQ(connect_exit_code(Json::parse(GetParam().result)), GetParam().exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectExitCode,
    ::testing::Values(ExitCodeCase{"ok true", R"({"ok":true,"status":"connected"})", 0},
                      ExitCodeCase{"ok false", R"({"ok":false,"status":"failed"})", 1},
                      ExitCodeCase{"no ok member", R"({"status":"connected"})", 1},
                      ExitCodeCase{"ok the string true", R"({"ok":"true"})", 1},
                      ExitCodeCase{"ok the number one", R"({"ok":1})", 1},
                      ExitCodeCase{"ok null", R"({"ok":null})", 1},
                      ExitCodeCase{"an array holding ok", R"([{"ok":true}])", 1},
                      ExitCodeCase{"the value true alone", "true", 1}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
