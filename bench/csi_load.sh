#!/usr/bin/env bash
# Unary CSI call figures for the driver as a node plugin, beside a bare gRPC server built on the
# same libraries (the limit of the stack): start-up to the first answered Probe, idle memory,
# calls per second, p50/p99 latency, server CPU per call and memory from 1, 4 and 16 callers over
# one connection, then quick calls while 50 NodePublishVolume calls are held in the test mount
# helper. The driver runs against the local cloud emulator (instance metadata on loopback) at
# -v=2, as on a node. Needs root (the held calls mount); installs the test mount helper as
# /sbin/mount.efs for the run and puts back what was there.
#
# Usage: bench/csi_load.sh [BUILD_DIR]    (default: build)
#   METHOD (GetPluginInfo), DURATION (5s), RUNS (3), HELD_MOUNTS (50; 0 skips that part),
#   DRIVER (another vellomir executable to measure, an older build say; default: the built one)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "csi_load.sh mounts file systems for the held calls: run it as root" >&2
  exit 1
fi
build_dir=$(realpath "${1:-build}")
method=${METHOD:-GetPluginInfo}
duration=${DURATION:-5s}
runs=${RUNS:-3}
held_mounts=${HELD_MOUNTS:-50}

cmake --build "$build_dir" --target vellomir vellomir-cloud-emulator csi_load bare_csi_server
load="$build_dir/bench/csi_load"

work=$(mktemp -d /tmp/csi-load-XXXXXX)
pids=()
helper_installed=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Held calls that a failure left mounted are undone before their directory goes.
  grep -oE " $work/[^ ]*" /proc/mounts | sort -r | while read -r m; do umount -l "$m" || true; done
  [ -n "$helper_installed" ] && bash tools/local-efs/install.sh restore >/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

driver_binary=${DRIVER:+$(realpath "$DRIVER")}
source tools/local-efs/local-node.sh
start_local_cloud fs-12345678
local_driver_command -v=2

echo "== bare gRPC server (gRPC's default server settings)"
"$load" -label bare -endpoint "unix://$work/bare.sock" -method "$method" -duration "$duration" \
  -runs "$runs" -server-log "$work/bare.log" -- "$build_dir/bench/bare_csi_server" \
  -endpoint "unix://$work/bare.sock"

echo
echo "== vellomir as a node plugin"
held=()
if [ "$held_mounts" -gt 0 ]; then
  helper_installed=yes
  bash tools/local-efs/install.sh install >/dev/null
  mkdir -p "$work/targets"
  held=(-held-mounts "$held_mounts" -held-target-dir "$work/targets"
        -hold-file "$VELLOMIR_LOCAL_EFS_DIR/hold" -volume-path "$work/targets")
fi
"$load" -label vellomir -endpoint "unix://$socket" -method "$method" -duration "$duration" \
  -runs "$runs" -server-log "$work/driver.log" "${held[@]}" -- "${driver_cmd[@]}"
