#!/usr/bin/env bash
# Unary CSI call figures for the driver as a node plugin, beside a bare gRPC server built on the
# same libraries (the limit of the stack) in each way it can serve: start-up to the first
# answered Probe, idle memory and memory after 100,000 calls, calls per second, p50/p99 latency
# and server CPU per call from 1, 4, 16 and 64 callers over one connection, for a quick call and
# for NodeGetVolumeStats of 500 cached volumes, at -v=0 and -v=2; then quick calls from 16
# callers while NodePublishVolume calls hang in the test mount helper. The driver runs against
# the local cloud emulator (instance metadata on loopback). The report heads with the machine and
# its load: on a machine other work shares, compare figures of one run only. Needs root (the
# held calls mount); installs the test mount helper as /sbin/mount.efs for the run and puts back
# what was there.
#
# Usage: bench/csi_load.sh [BUILD_DIR]    (default: build)
#   METHOD (GetPluginInfo), DURATION (5s), RUNS (3), CALLERS (1,4,16,64),
#   MODELS (the bare server's: "sync callback hybrid"), VERBOSITIES ("0 2"; either empty skips
#   that part),
#   ROUNDS (1: how often the bare servers and the driver are measured in turn, so that
#   both meet the same phases of a machine that others share),
#   RSS_CALLS (100000: the calls before the memory is read again; 0 skips them),
#   STATS_VOLUMES (500; 0 skips NodeGetVolumeStats), HELD_MOUNTS (9: one hung call and 8 more
#   blocked; 0 skips that part), QUICK_CALLERS (16),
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
callers=${CALLERS:-1,4,16,64}
models=${MODELS-sync callback hybrid}
verbosities=${VERBOSITIES-0 2}
stats_volumes=${STATS_VOLUMES:-500}
held_mounts=${HELD_MOUNTS:-9}
quick_callers=${QUICK_CALLERS:-16}
rss_calls=${RSS_CALLS:-100000}
rounds=${ROUNDS:-1}

cmake --build "$build_dir" --target vellomir vellomir-cloud-emulator csi_load bare_csi_server
load="$build_dir/bench/csi_load"

work=$(mktemp -d /tmp/csi-load-XXXXXX)
pids=()
helper_installed=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Held calls that a failure left mounted are undone before their directory goes.
  { grep -oE " $work/[^ ]*" /proc/mounts || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  [ -n "$helper_installed" ] && bash tools/local-efs/install.sh restore >/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

driver_binary=${DRIVER:+$(realpath "$DRIVER")}
source tools/local-efs/local-node.sh
start_local_cloud fs-12345678

common=(-duration "$duration" -runs "$runs" -callers "$callers")

if [ "$held_mounts" -gt 0 ]; then
  helper_installed=yes
  bash tools/local-efs/install.sh install >/dev/null
fi
mkdir -p "$work/targets" "$work/volumes"

for round in $(seq "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "#### round $round of $rounds"
  for model in $models; do
    echo "== bare gRPC server, $model model (gRPC's default server settings)"
    "$load" -label "bare $model" -endpoint "unix://$work/bare.sock" -method "$method" \
      "${common[@]}" -server-log "$work/bare.log" -- "$build_dir/bench/bare_csi_server" \
      -endpoint "unix://$work/bare.sock" -model "$model"
    echo
  done

  for v in $verbosities; do
    local_driver_command "-v=$v"
    echo "== vellomir as a node plugin, -v=$v, $method"
    "$load" -label "vellomir -v=$v" -endpoint "unix://$socket" -method "$method" "${common[@]}" \
      -rss-calls "$rss_calls" -server-log "$work/driver.log" -- "${driver_cmd[@]}"
    echo
    if [ "$stats_volumes" -gt 0 ]; then
      echo "== vellomir as a node plugin, -v=$v, NodeGetVolumeStats of $stats_volumes volumes"
      "$load" -label "vellomir -v=$v" -endpoint "unix://$socket" -method NodeGetVolumeStats \
        -volumes "$stats_volumes" -volume-path "$work/volumes" -startups 1 "${common[@]}" \
        -server-log "$work/driver.log" -- "${driver_cmd[@]}"
      echo
    fi
  done
done

if [ "$held_mounts" -gt 0 ]; then
  local_driver_command -v=2
  echo "== vellomir as a node plugin, -v=2: quick calls beside $held_mounts hung NodePublishVolume calls"
  "$load" -label "vellomir -v=2" -endpoint "unix://$socket" -method "$method" "${common[@]}" \
    -callers "$quick_callers" -startups 1 -rss-calls 0 -server-log "$work/driver.log" \
    -held-mounts "$held_mounts" -held-target-dir "$work/targets" \
    -hold-file "$VELLOMIR_LOCAL_EFS_DIR/hold" -volume-path "$work/targets" \
    -quick-callers "$quick_callers" -quick-methods "Probe,NodeGetInfo,NodeGetVolumeStats" \
    -- "${driver_cmd[@]}"
fi
