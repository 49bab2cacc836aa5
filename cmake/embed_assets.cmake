# Writes a C++ file holding the console's files as byte arrays (run at build time by the
# command in src/CMakeLists.txt, so the files under assets/ stay editable as they are).
# Inputs: OUTPUT, FOLDER and NAMES (file names under FOLDER, separated by "|").
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)

string(REPLACE "|" ";" NAMES "${NAMES}")
set(body "// Generated from the files under assets/ at build time; edit those files instead.\n")
string(APPEND body "#include \"api/console_assets.hpp\"\n\nnamespace tolvane {\nnamespace {\n\n")
set(index 0)
set(table "")
foreach(name IN LISTS NAMES)
  file(READ "${FOLDER}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kAsset${index}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kAsset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::optional<std::string_view> console_asset_bytes(std::string_view name) {\n")
string(APPEND body "  static const std::pair<std::string_view, std::string_view> kFiles[] = {\n${table}  };\n")
string(APPEND body "  for (const auto& [file, bytes] : kFiles) {\n    if (file == name) return bytes;\n  }\n  return std::nullopt;\n}\n\n}  // namespace tolvane\n")
# Only a changed text is written, so an unchanged console does not rebuild the library.
write_if_changed("${OUTPUT}" "${body}")
