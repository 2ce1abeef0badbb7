# Compiler settings of the fuzz build tree (-DVELLOMIR_FUZZ=ON). Included by the root
# CMakeLists before any target is defined, so every library of the project is instrumented for
# coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets
# themselves are defined in test/fuzz/CMakeLists.txt. scripts/fuzz.sh configures such a tree.
#
# Why clang 16: libFuzzer comes only with clang. Debian 12's default clang (14) cannot compile
# libstdc++ 12's <expected>, whose std::expected has destructors that are trivial only when
# the held types' are (conditionally trivial special members, P0848); clang implements that
# from version 16 on. Clang 16 still reports __cpp_concepts as 201907L, though, because it
# lacks unrelated parts of the final C++20 concepts wording, and <expected> (like the
# P0848-based parts of <optional> and <variant>) is only declared for 202002L. Raising the
# macro to the value the headers test is the one change needed: it switches on exactly the
# code paths that rely on P0848, which clang 16 compiles and runs correctly (the unit tests of
# the libraries pass when built this way). Clang 19 and later report 202002L themselves.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR
    "VELLOMIR_FUZZ needs clang 16 or later with libFuzzer (Debian: clang-16 and "
    "libclang-rt-16-dev; configure with -DCMAKE_CXX_COMPILER=clang++-16), not "
    "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(VELLOMIR_SANITIZE)
  message(FATAL_ERROR "VELLOMIR_FUZZ brings its own sanitizers: leave VELLOMIR_SANITIZE empty")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Every finding must stop the run: no sanitizer report may be merely printed and passed over.
# -O1 and line tables (enough for symbolised stack traces) keep the instrumented build quick
# to compile; they come after the build type's -O2 -g and so take their place.
set(VELLOMIR_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${VELLOMIR_FUZZ_SANITIZERS}
                    -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -gline-tables-only)
add_link_options(-fsanitize=${VELLOMIR_FUZZ_SANITIZERS})
