#!/usr/bin/env bash
# Sets everything up and runs the driver locally: builds, starts vellomir on a Unix socket in a
# temporary directory, and talks to it with the project's CSI client.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target vellomir vellomir-csi

work=$(mktemp -d)
socket="$work/csi.sock"
"$build_dir/cmd/vellomir/vellomir" -endpoint "unix://$socket" -v=5 2>"$work/driver.log" &
driver_pid=$!
trap 'kill $driver_pid 2>/dev/null; wait $driver_pid 2>/dev/null; rm -rf "$work"' EXIT

for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
csi() { "$build_dir/tools/vellomir-csi" -endpoint "unix://$socket" "$@"; }

echo "== driver version"; "$build_dir/cmd/vellomir/vellomir" -version
echo "== GetPluginInfo"; csi info
echo "== GetPluginCapabilities"; csi capabilities
echo "== Probe"; csi probe
echo "== driver log"; cat "$work/driver.log"
