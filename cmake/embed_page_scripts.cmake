# Writes a C++ file holding the scripts the desktop injects into its pages (run at build time by
# the command in src/CMakeLists.txt, so the files under assets/inject/ stay plain JavaScript).
# Inputs: OUTPUT, FOLDER and NAMES (file names under FOLDER without ".js", separated by "|").
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)

string(REPLACE "|" ";" NAMES "${NAMES}")
set(body "// Generated from assets/inject/ at build time; edit those files instead.\n")
string(APPEND body "#include \"shell/page_script_texts.hpp\"\n\nnamespace tolvane {\n\n")
foreach(name IN LISTS NAMES)
  file(READ "${FOLDER}/${name}.js" text)
  string(FIND "${text}" ")tvjs\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name}.js contains the raw-string delimiter")
  endif()
  string(APPEND body "const std::string_view k_${name}_js = R\"tvjs(${text})tvjs\";\n\n")
endforeach()
string(APPEND body "}  // namespace tolvane\n")
# Only a changed text is written, so unchanged scripts do not rebuild the library.
write_if_changed("${OUTPUT}" "${body}")
