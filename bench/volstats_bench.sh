#!/usr/bin/env bash
# Figures for the node's volume health checks and usage walks (bench/volstats_bench.cc):
#  1. the background health checks of 100 and 1,000 published volumes: CPU a check and a
#     volume, memory a volume, threads. Each volume is a bind mount, made in a mount namespace
#     of the benchmark's own, so the host's mount table is never touched and nothing outlives
#     the run. Checks run every INTERVAL_MS (default 30000, the driver's) for STEADY_SECONDS (60).
#  2. 500 volumes of one file system whose 1 to 3 s waits end together, with the default limit
#     of 5 walks: how many have figures how soon after the waits, memory and threads.
#  3. a walk of FILES (default 200,000) files that each have a second hard link, then of as
#     many plain files: memory growth during the walk and what stays after it.
# Needs root (mounts). Runs in about four minutes; removes what it made however it ends.
#
# Usage: bench/volstats_bench.sh [BUILD_DIR]    (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
interval_ms=${INTERVAL_MS:-30000}
seconds=${STEADY_SECONDS:-60}
files=${FILES:-200000}

if [[ $(id -u) -ne 0 ]]; then
  echo "volstats_bench.sh: needs root to make the bind mounts of the health checks" >&2
  exit 1
fi
cmake --build "$build_dir" --target volstats_bench
bench=$(realpath "$build_dir")/bench/volstats_bench

work=$(mktemp -d /tmp/volstats-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

for n in 100 1000; do
  echo "== Health checks of $n volumes"
  mkdir -p "$work/probe-$n"
  # A private mount namespace: the bind mounts vanish with it.
  unshare --mount --propagation private bash -c '
    set -e
    dir=$1 n=$2
    for ((i = 0; i < n; i++)); do
      mkdir -p "$dir/v$i"
      mount --bind "$dir/v$i" "$dir/v$i"
    done
    exec "$3" probe "$dir" "$n" "$4" "$5"
  ' probe "$work/probe-$n" "$n" "$bench" "$interval_ms" "$seconds"
  echo
done

echo "== 500 volumes of one file system"
for ((i = 0; i < 500; i++)); do
  mkdir -p "$work/spread/v$i/sub"
  echo data >"$work/spread/v$i/sub/file"
done
"$bench" spread "$work/spread" 500 5
echo

echo "== Walk memory"
"$bench" walkmem "$work/walk" "$files"
