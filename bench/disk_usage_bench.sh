#!/usr/bin/env bash
# Figures for the disk usage walk, next to GNU du on the same trees:
#  1. local disk, warm cache: about 200,000 entries (20 x 10 directories of 1,000 files);
#  2. behind bench/latency_fs, which waits LATENCY_US (default 1000) in every metadata call
#     as a network file system pays a round trip: 10,000 files in 100 directories, and one
#     flat directory of 5,000 files. Smaller than the local tree, since at 1 ms a call the
#     sequential walk of 200,000 entries would take minutes.
#  3. peak memory of one walk, behind latency_fs in its synthetic mode (no delay): a flat
#     directory of 1,000,000 files, and one of 200,000 pairs of hard-linked names; each walk
#     must add at most 16 MiB to the process's peak (the figure is printed next to the bound).
#     SKIP_TIMING=1 runs this part alone.
# The sequential walk of each tree runs first, so the walks after it find the names in the
# kernel's cache, as a walk repeated every few minutes does; every attribute is still fetched
# again. Runs the benchmarks one at a time (a 2-core machine) in about two and a half minutes.
# Everything it makes is unmounted and removed however it ends.
#
# Usage: bench/disk_usage_bench.sh [BUILD_DIR]    (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
latency_us=${LATENCY_US:-1000}

cmake --build "$build_dir" --target disk_usage_bench latency_fs
bench=$(realpath "$build_dir")/bench/disk_usage_bench
latency_fs=$(realpath "$build_dir")/bench/latency_fs

work=$(mktemp -d /tmp/disk-usage-bench-XXXXXX)
mnt=$work/mnt
synthetic=$work/synthetic
fs_pid=
synthetic_pid=
child=
cleanup() {
  if [[ -n $child ]]; then
    kill "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true # gone before its file system is unmounted
  fi
  # /proc/mounts rather than mountpoint(1): a mount whose daemon died cannot even be stat'ed.
  for point in "$mnt" "$synthetic"; do
    if grep -qs " $point " /proc/mounts; then
      fusermount3 -u "$point" 2>/dev/null || umount -l "$point" || true
    fi
  done
  for pid in "$fs_pid" "$synthetic_pid"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# run COMMAND...: runs it as a child and waits, so that a signal stops it at once rather than
# after it ends (bash runs traps only between foreground commands).
run() {
  "$@" &
  child=$!
  wait "$child"
  child=
}

# make_tree DIR TOP SUB FILES: TOP directories of SUB directories of FILES files each. Every
# tenth file holds 4 KiB, the others are empty; each leaf also has a hard link and a symlink.
make_tree() {
  local dir=$1 top=$2 sub=$3 files=$4 t s leaf
  for ((t = 1; t <= top; t++)); do
    for ((s = 1; s <= sub; s++)); do
      leaf=$dir/t$t/s$s
      mkdir -p "$leaf"
      xargs -a <(seq -f "$leaf/f%g" "$files") touch
      xargs -a <(seq -f "$leaf/f%g" 1 10 "$files") tee <"$work/data" >/dev/null
      ln "$leaf/f1" "$leaf/hard-link"
      ln -s f1 "$leaf/symlink"
    done
  done
}

# run_du TREE: GNU du's total and wall-clock time.
run_du() {
  local start end total
  start=$(date +%s%N)
  run du -s -x -B1 "$1" >"$work/du.out"
  total=$(cut -f1 "$work/du.out")
  end=$(date +%s%N)
  printf 'du -s -x -B1 %-10s %12s bytes %9.1f ms\n' "$(basename "$1")" "$total" \
    "$(((end - start) / 1000))e-3"
}

# wait_mounted DIR: until a file system is mounted at DIR, at most 10 s.
wait_mounted() {
  for _ in $(seq 100); do
    mountpoint -q "$1" && return 0
    sleep 0.1
  done
  echo "latency_fs did not mount at $1" >&2
  exit 1
}

head -c 4096 /dev/urandom >"$work/data"

if [[ ${SKIP_TIMING:-0} != 1 ]]; then

echo "== Local disk (warm cache): building 20 x 10 x 1000 files"
make_tree "$work/local" 20 10 1000
du -s -x -B1 "$work/local" >/dev/null # warm the caches once
run "$bench" --workers=1,2,4,8,16 "$work/local"
for _ in 1 2 3; do run_du "$work/local"; done

echo
echo "== Behind latency_fs (${latency_us} us per metadata call): 10 x 10 x 100 files and 1 x 5000"
mkdir -p "$work/remote" "$mnt"
make_tree "$work/remote/nested" 10 10 100
make_tree "$work/remote/wide" 1 1 5000
"$latency_fs" -f -o "source=$work/remote,latency_us=$latency_us" "$mnt" &
fs_pid=$!
wait_mounted "$mnt"
run "$bench" --workers=2,4,8,16,32,64 "$mnt/nested" "$mnt/wide"
run_du "$mnt/nested"
run_du "$mnt/wide"
echo
fi

echo "== Peak memory of one walk: 1,000,000 files in one directory; 200,000 hard-linked pairs"
mkdir -p "$synthetic"
"$latency_fs" -f -o "files=1000000,linked_pairs=200000,latency_us=0" "$synthetic" &
synthetic_pid=$!
wait_mounted "$synthetic"
run "$bench" --peak_memory "$synthetic/files" "$synthetic/links"
