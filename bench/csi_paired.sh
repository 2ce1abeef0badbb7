#!/usr/bin/env bash
# The driver as a node plugin against a bare gRPC server, run for run: both serve at once, and
# each pair of runs measures one and then the other (the order turns from pair to pair), so a
# machine whose speed drifts over minutes, as a shared virtual machine's does, moves both sides
# of a pair alike. Prints every pair and, per caller count, the median over the pairs of the
# driver's calls per second and server CPU time per call as multiples of the bare server's.
# bench/csi_load.sh gives the full report; this answers "how many times the bare server" with
# the drift of the machine taken out.
#
# Usage: bench/csi_paired.sh [BUILD_DIR]    (default: build)
#   PAIRS (7), CALLERS ("16 64"), VERBOSITIES ("0 2"), METHOD (GetPluginInfo), DURATION (5s),
#   BASE_MODEL (the bare server's model: sync, the default, or callback or hybrid, the limit of
#   the stack), DRIVER (another vellomir executable; default: the built one)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build}")
pairs=${PAIRS:-7}
callers_list=${CALLERS:-16 64}
verbosities=${VERBOSITIES:-0 2}
method=${METHOD:-GetPluginInfo}
duration=${DURATION:-5s}
base_model=${BASE_MODEL:-sync}
driver_binary=${DRIVER:+$(realpath "$DRIVER")}

cmake --build "$build_dir" --target vellomir vellomir-cloud-emulator csi_load bare_csi_server
load="$build_dir/bench/csi_load"

work=$(mktemp -d /tmp/csi-paired-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

source tools/local-efs/local-node.sh
start_local_cloud fs-12345678

"$build_dir/bench/bare_csi_server" -endpoint "unix://$work/bare.sock" -model "$base_model" \
  2>"$work/bare.log" &
bare_pid=$!
pids+=("$bare_pid")
for _ in $(seq 100); do [ -S "$work/bare.sock" ] && break; sleep 0.1; done
[ -S "$work/bare.sock" ] || { echo "the bare server did not start:" >&2; cat "$work/bare.log" >&2; exit 1; }

# One run of `callers` callers against the server at endpoint $1, PID $2: "calls/s cpu-µs".
measure() {
  "$load" -label run -endpoint "unix://$1" -pid "$2" -method "$method" -callers "$3" -runs 1 \
    -duration "$duration" -rss-calls 0 -idle 0s |
    awk -F'|' -v c="$3" '$2 + 0 == c { gsub(/[^0-9.]/, "", $3); gsub(/[^0-9.]/, "", $6); print $3, $6 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$load" -label bare -endpoint "unix://$work/bare.sock" -pid "$bare_pid" -callers 1 -runs 1 \
  -duration 1s -rss-calls 0 -idle 0s | grep -E '^(machine|load average at the start):'
echo "$method, one connection, runs of $duration, $pairs pairs per caller count"

for v in $verbosities; do
  start_local_driver "-v=$v"
  driver_pid=${pids[-1]}
  echo
  echo "== vellomir -v=$v against the bare $base_model server"
  for callers in $callers_list; do
    rates=() cpus=()
    for pair in $(seq "$pairs"); do
      if [ $((pair % 2)) -eq 1 ]; then
        read -r bare_rate bare_cpu < <(measure "$work/bare.sock" "$bare_pid" "$callers")
        read -r rate cpu < <(measure "$socket" "$driver_pid" "$callers")
      else
        read -r rate cpu < <(measure "$socket" "$driver_pid" "$callers")
        read -r bare_rate bare_cpu < <(measure "$work/bare.sock" "$bare_pid" "$callers")
      fi
      rate_ratio=$(awk -v a="$rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", a / b }')
      cpu_ratio=$(awk -v a="$cpu" -v b="$bare_cpu" 'BEGIN { printf "%.2f", a / b }')
      rates+=("$rate_ratio")
      cpus+=("$cpu_ratio")
      echo "$callers callers, pair $pair: bare $bare_rate calls/s, $bare_cpu µs/call;" \
        "vellomir $rate calls/s, $cpu µs/call: ${rate_ratio}× the calls/s, ${cpu_ratio}× the CPU"
    done
    echo "$callers callers, median of $pairs pairs: vellomir -v=$v serves" \
      "$(printf '%s\n' "${rates[@]}" | median)× the bare server's calls/s at" \
      "$(printf '%s\n' "${cpus[@]}" | median)× its CPU per call" \
      "(calls/s from $(printf '%s\n' "${rates[@]}" | sort -g | head -1)× to" \
      "$(printf '%s\n' "${rates[@]}" | sort -g | tail -1)×)"
  done
  kill "$driver_pid"
  wait "$driver_pid" 2>/dev/null || true
  unset 'pids[-1]'
  rm -f "$socket"
done
