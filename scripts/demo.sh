#!/usr/bin/env bash
# Sets everything up and runs the driver locally against the local cloud emulator: builds,
# starts the emulator (EFS API, STS and instance metadata on loopback) and vellomir on a Unix
# socket, then provisions a volume through the CSI Controller service with vellomir-csi.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target vellomir vellomir-csi vellomir-cloud-emulator

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away key pair that only the emulator and the driver share.
export AWS_ACCESS_KEY_ID="AKIDDEMO$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
export AWS_SECRET_ACCESS_KEY="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
export AWS_REGION=us-east-1

"$build_dir/tools/vellomir-cloud-emulator" -file-system-id fs-12345678 >"$work/emulator.out" 2>"$work/emulator.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/emulator.out" 2>/dev/null && break; sleep 0.1; done
cloud_url=$(sed -n 's/^listening on //p' "$work/emulator.out")
echo "== cloud emulator at $cloud_url"

socket="$work/csi.sock"
AWS_ENDPOINT_URL_EFS="$cloud_url" AWS_ENDPOINT_URL_STS="$cloud_url" \
AWS_EC2_METADATA_SERVICE_ENDPOINT="$cloud_url" ECS_CONTAINER_METADATA_URI_V4= KUBECONFIG= \
  "$build_dir/cmd/vellomir/vellomir" -endpoint "unix://$socket" -v=4 -tags "env:demo" 2>"$work/driver.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
csi() { "$build_dir/tools/vellomir-csi" -endpoint "unix://$socket" "$@"; }

echo "== driver version"; "$build_dir/cmd/vellomir/vellomir" -version
echo "== GetPluginInfo"; csi info
echo "== ControllerGetCapabilities"; csi controller-capabilities
echo "== CreateVolume pvc-demo"
out=$(csi create-volume pvc-demo provisioningMode=efs-ap fileSystemId=fs-12345678 \
        directoryPerms=700 basePath=/dynamic)
echo "$out"
volume_id=$(echo "$out" | sed -n 's/.*volume_id: "\(.*\)"/\1/p')
echo "== ValidateVolumeCapabilities $volume_id"; csi validate "$volume_id"
echo "== CreateVolume pvc-demo again (idempotent: same volume)"; csi create-volume pvc-demo \
  provisioningMode=efs-ap fileSystemId=fs-12345678 directoryPerms=700 basePath=/dynamic
echo "== driver log"; cat "$work/driver.log"
echo
echo "Mounting, usage statistics and deletion come with the Node service and DeleteVolume;"
echo "this demo shows provisioning only."
