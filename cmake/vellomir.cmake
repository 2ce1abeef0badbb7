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

# vellomir_test(NAME SOURCES a_test.cc DEPS lib [FIXTURES fixture])
# One executable per test file group; every test case becomes its own ctest entry. FIXTURES
# names the ctest fixture every case requires (its setup runs first, its cleanup after).
include(GoogleTest)
function(vellomir_test name)
  cmake_parse_arguments(ARG "" "FIXTURES" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vellomir_strict(${name})
  set(properties TIMEOUT 300)
  if(ARG_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED ${ARG_FIXTURES})
  endif()
  # Cases are listed when ctest starts, not at build time: building never runs a test binary,
  # and the listing runs with the same environment (sanitizer options) as the tests.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# vellomir_use_fault_fs(TARGET)
# Gives a test the fault file system of tools/fault-fs (a FUSE file system tests kill and hang)
# as VELLOMIR_FAULT_FS, empty without libfuse3 so the cases that need it skip, and builds it
# first. tools/ is added after the tests' folders, so libfuse3 is looked for here.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VELLOMIR_FAULT_FS_FUSE3 QUIET fuse3)
endif()
function(vellomir_use_fault_fs target)
  target_compile_definitions(${target} PRIVATE
    VELLOMIR_FAULT_FS="$<$<TARGET_EXISTS:vellomir-fault-fs>:$<TARGET_FILE:vellomir-fault-fs>>")
  if(VELLOMIR_FAULT_FS_FUSE3_FOUND)
    add_dependencies(${target} vellomir-fault-fs)  # defined in tools/
  endif()
endfunction()

# cpp-httplib, for test servers and fakes only (never linked into the driver). Debian ships
# declarations in the header and the code in a shared library built with OpenSSL, zlib and
# brotli support; every file that includes the header must see the same definitions, or class
# layouts differ.
find_library(VELLOMIR_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(vellomir_httplib INTERFACE)
target_link_libraries(vellomir_httplib INTERFACE ${VELLOMIR_HTTPLIB_LIBRARY} OpenSSL::SSL
                      OpenSSL::Crypto Threads::Threads)
target_compile_definitions(vellomir_httplib INTERFACE
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
