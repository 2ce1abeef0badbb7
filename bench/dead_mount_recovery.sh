#!/usr/bin/env bash
# The time from the retry of a publish whose mount is dead to a readable target.
#
# The file system is served by the fault file system (tools/fault-fs) through the test mount
# helper, and the driver runs against the local cloud emulator at -v=2, as on a node. Each run
# kills the server (the published target then answers ENOTCONN), brings a new server up (as the
# mount helper's watchdog brings a tunnel back) and measures, from the moment the retried
# NodePublishVolume is sent, until a file is read through the target: the driver finds the
# dead mount, unmounts it and mounts again. For comparison, the same retry on a healthy
# target (the driver only looks and answers). Both include the start of the vellomir-csi
# client, one process per call. Needs root; installs the test mount helper as /sbin/mount.efs
# for the run and puts back what was there.
#
# Usage: bench/dead_mount_recovery.sh [BUILD_DIR]    (default: build)
#   RUNS (10), BUILD (1; 0 uses the executables in BUILD_DIR as they are)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "dead_mount_recovery.sh mounts file systems: run it as root" >&2
  exit 1
fi
build_dir=$(realpath "${1:-build}")
runs=${RUNS:-10}
fs_id=fs-0dead0dead

if [ "${BUILD:-1}" != 0 ]; then
  cmake --build "$build_dir" --target vellomir vellomir-cloud-emulator vellomir-csi vellomir-fault-fs
fi
fault_fs="$build_dir/tools/vellomir-fault-fs"
csi="$build_dir/tools/vellomir-csi"

work=$(mktemp -d /tmp/dead-mount-XXXXXX)
pids=()
servers=()
cleanup() {
  for pid in "${pids[@]}" "${servers[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Deepest first; a dead server's mount goes only detached.
  grep -oE " $work/[^ ]*" /proc/mounts | sort -r | while read -r m; do umount -l "$m" || true; done
  bash tools/local-efs/install.sh restore >/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

source tools/local-efs/local-node.sh
bash tools/local-efs/install.sh install >/dev/null
start_local_cloud "$fs_id"
mkdir -p "$work/backing" "$VELLOMIR_LOCAL_EFS_DIR/fs/$fs_id" "$work/pod"
echo hello >"$work/backing/hello"
fs_root="$VELLOMIR_LOCAL_EFS_DIR/fs/$fs_id"
target="$work/pod/mount"

# Starts a server on the file system's root and waits for it.
serve() {
  local before
  before=$(grep -c " $fs_root " /proc/mounts || true)
  # Not on the loop's output pipe, which would stay open as long as the server runs.
  "$fault_fs" -f -o "source=$work/backing" "$fs_root" >/dev/null 2>>"$work/fault-fs.log" &
  servers+=($!)
  for _ in $(seq 200); do
    [ "$(grep -c " $fs_root " /proc/mounts || true)" -gt "$before" ] && return 0
    sleep 0.01
  done
  echo "the fault file system did not mount" >&2
  return 1
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# Publishes until the target reads, and prints the microseconds it took.
publish_until_readable() {
  local start
  start=$(now_us)
  until "$csi" -endpoint "unix://$socket" publish "$fs_id" "$target" >/dev/null 2>&1 &&
    [ "$(cat "$target/hello" 2>/dev/null)" = hello ]; do
    sleep 0.01
  done
  echo $(($(now_us) - start))
}

summary() {
  sort -n | awk '{ v[NR] = $1 } END {
    printf "runs %d  median %.1f ms  min %.1f ms  max %.1f ms\n", NR, v[int((NR + 1) / 2)] / 1000,
      v[1] / 1000, v[NR] / 1000 }'
}

serve
start_local_driver -v=2
"$csi" -endpoint "unix://$socket" publish "$fs_id" "$target" >/dev/null

echo "== retry of a publish whose mount is healthy (the driver only looks)"
for _ in $(seq "$runs"); do publish_until_readable; done | summary

echo "== retry of a publish whose mount is dead (ENOTCONN), to a readable target"
for _ in $(seq "$runs"); do
  kill -9 "${servers[-1]}"
  for _ in $(seq 500); do stat "$target" >/dev/null 2>&1 || break; sleep 0.01; done
  ! stat "$target" >/dev/null 2>&1 || { echo "the mount did not die" >&2; exit 1; }
  umount -l "$fs_root"  # the server's own dead mount; the published target keeps its
  serve
  publish_until_readable
done | summary
grep -c "is dead" "$work/driver.log" | sed 's/^/dead mounts the driver reported: /'
