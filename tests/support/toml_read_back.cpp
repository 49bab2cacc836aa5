/*
 * Writes the text to a temporary file, has a python3 child load and print it as JSON, and parses
 * that output.
 */
#include "support/toml_read_back.hpp"

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "common/json_writer.hpp"

namespace tolvane::testing {

Json read_back_toml(std::string_view text) {
  TempDir dir("tolvane-tomllib");
  const auto path = dir.write_file("config.toml", text);
  // tomllib.load needs a file opened in binary mode; default=str covers dates, which json.dumps
  // would otherwise reject.
  const CommandResult read = run_command(
      {"python3", "-c",
       "import json, sys, tomllib\n"
       "with open(sys.argv[1], 'rb') as f:\n"
       "    print(json.dumps(tomllib.load(f), default=str))\n",
       path.string()});
  if (read.exit_code != 0) {
    ADD_FAILURE() << "tomllib could not read:\n" << text;
    return nullptr;
  }
  return Json::parse(read.output);
}

}  // namespace tolvane::testing
