#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: install, configure, build, ctest.
# Extra arguments go to ctest (for example -R Identity).
#   BUILD_DIR          build tree (default build)
#   BUILD_TYPE         CMake build type (default RelWithDebInfo)
#   VELLOMIR_SANITIZE  address, undefined or thread; empty (the default) builds without one.
#                      Passed on every run, so a reused tree never keeps an earlier choice.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DVELLOMIR_SANITIZE="${VELLOMIR_SANITIZE:-}"
cmake --build "$build_dir"
# gRPC and abseil come uninstrumented from Debian; see scripts/tsan.supp.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"
