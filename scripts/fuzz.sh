#!/usr/bin/env bash
# Builds the libFuzzer targets (test/fuzz) and runs each of them for SECONDS (default 60) from
# a fresh copy of its seed corpus; prints one line per target with its executions and result.
# Exits non-zero when any target crashed, leaked, ran out of memory or timed out; the
# reproducer stays in the target's run directory, whose path the table shows.
#   scripts/fuzz.sh [SECONDS]
#   BUILD_DIR          fuzz build tree (default build-fuzz)
#   FUZZ_TARGETS       space-separated targets to run (default: all)
#   FUZZ_TIMEOUT       seconds one input may take before it counts as a hang (default 10)
#   FUZZ_RSS_LIMIT_MB  memory limit of a target (default 2048)
#   FUZZ_KEEP_GOING=1  go on after a finding (libFuzzer's fork mode) to collect every finding
# Runs as root: the endpoint target confines its writes with a private mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || {
  echo "usage: $0 [SECONDS]" >&2
  exit 2
}

./scripts/install-deps.sh --fuzz
build_dir=${BUILD_DIR:-build-fuzz}
# Every setting is passed on each run, so a reused tree never keeps an earlier choice.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DVELLOMIR_FUZZ=ON -DVELLOMIR_SANITIZE=
cmake --build "$build_dir" --target vellomir_fuzzers
build_dir=$(cd "$build_dir" && pwd)

read -r -a targets <<<"${FUZZ_TARGETS:-$(tr '\n' ' ' <"$build_dir/test/fuzz/fuzzers.txt")}"
runs="$build_dir/fuzz-runs"
mkdir -p "$runs"

# The sanitizers accept the symbolizer only under its real name, not through a symbolic link.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && symbolizer=$(readlink -f "$symbolizer")
export ASAN_OPTIONS="detect_leaks=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}"

mode=(-print_final_stats=1)
[[ ${FUZZ_KEEP_GOING:-0} == 1 ]] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

failed=0
summary=()
for target in "${targets[@]}"; do
  binary="$build_dir/test/fuzz/$target"
  [[ -x $binary ]] || {
    echo "no such fuzz target: $target" >&2
    exit 2
  }
  work="$runs/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  seeds="$root/test/fuzz/corpus/$target"
  [[ -d $seeds ]] && cp -R "$seeds/." "$work/corpus/"
  dict_args=()
  dict="$root/test/fuzz/dict/$target.dict"
  [[ -f $dict ]] && dict_args=(-dict="$dict")

  echo "== $target: ${seconds}s" >&2
  status=0
  # Relative paths only below: the endpoint target makes everything but its working
  # directory read-only.
  # libFuzzer's fork mode keeps its jobs' files in TMPDIR, which must be writable too.
  (cd "$work" && TMPDIR="$work/tmp" "$binary" "${mode[@]}" -max_total_time="$seconds" \
    -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb="${FUZZ_RSS_LIMIT_MB:-2048}" \
    -artifact_prefix=./ "${dict_args[@]}" corpus) >"$work/fuzz.log" 2>&1 || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -1)
  if [[ -z $execs ]]; then
    # Fork mode reports "#<executions>: cov: ..." lines; a crashed run its last "#N" line.
    execs=$(grep -oE '^#[0-9]+' "$work/fuzz.log" | tail -1 | tr -d '#')
  fi
  findings=$(cd "$work" && ls -1 crash-* leak-* timeout-* oom-* 2>/dev/null || true)
  result=ok
  if [[ -n $findings ]]; then
    result=$(echo "$findings" | sed 's/-.*//' | sort -u | paste -sd, -)
    failed=1
  elif ((status != 0)); then
    result="exit $status"
    failed=1
  fi
  summary+=("$(printf '%-28s %14s %8s  %s' "$target" "${execs:-?}" "${seconds}s" "$result")")
  if [[ $result != ok ]]; then
    echo "$target: $result; log $work/fuzz.log" >&2
    for f in $findings; do echo "  reproducer: $work/$f" >&2; done
    tail -40 "$work/fuzz.log" >&2
  fi
done

echo
printf '%-28s %14s %8s  %s\n' target executions time result
printf '%s\n' "${summary[@]}"
exit "$failed"
