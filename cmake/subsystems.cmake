# One static library per subsystem folder, built from every .cpp file in it, so that adding
# a file never means editing this list. `tolvane_subsystem(name DEPS ...)` declares one.
# GCC 12 misreports coroutine frames allocated by Asio as mismatched new/delete.
set(TOLVANE_WARNINGS -Wall -Wextra -Wno-mismatched-new-delete)

function(tolvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    add_library(tolvane_${name} INTERFACE)
    target_link_libraries(tolvane_${name} INTERFACE ${ARG_DEPS})
    target_include_directories(tolvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    return()
  endif()
  add_library(tolvane_${name} STATIC ${sources})
  target_include_directories(tolvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvane_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(tolvane_${name} PRIVATE ${TOLVANE_WARNINGS})
endfunction()

# Tests: tests/<name>/*.cpp become one GoogleTest binary `test_<name>`, linked to the
# subsystem's library and the shared test support.
function(tolvane_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${TOLVANE_WARNINGS})
  target_compile_definitions(test_${name} PRIVATE
    TOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVANE_BINARY="$<TARGET_FILE:tolvane>")
  target_precompile_headers(test_${name} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <string> <vector>)
  # Suites that start the real program need it built first; the others do not wait for it.
  if(name STREQUAL "e2e" OR name STREQUAL "shell" OR name STREQUAL "desktop")
    add_dependencies(test_${name} tolvane)
  endif()
  # Parameterised cases are listed by their own names, never by a dump of their bytes.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
endfunction()
