# Shared helpers for the project's targets.

# Strict warnings for code we write (generated code is compiled without them).
function(vellomir_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vellomir_library(NAME SOURCES a.cc b.cc DEPS x y)
# A static library rooted at the repository so includes read "pkg/util/error.h".
function(vellomir_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vellomir_strict(${name})
endfunction()

# vellomir_test(NAME SOURCES a_test.cc DEPS lib)
# One executable per test file group; every test case becomes its own ctest entry.
include(GoogleTest)
function(vellomir_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vellomir_strict(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
