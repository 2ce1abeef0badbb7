#!/usr/bin/env bash
# Sets everything up and runs a volume's whole life on this machine: builds, installs the test
# mount helper as /sbin/mount.efs (the local data plane; any previous file is put back at the
# end), starts the local cloud emulator (EFS API, STS and instance metadata on loopback) and
# vellomir on a Unix socket, then drives the driver with vellomir-csi:
#   CreateVolume -> NodePublishVolume -> write files -> NodeGetVolumeStats (placeholder, then
#   the measured bytes) -> NodeUnpublishVolume -> DeleteVolume (root directory removed).
# It leaves nothing mounted and nothing in /var/lib/csi/pv, also when a step fails. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh mounts file systems: run it as root" >&2
  exit 1
fi
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOMIR_SANITIZE= >/dev/null
cmake --build "$build_dir" --target vellomir vellomir-csi vellomir-cloud-emulator

work=$(mktemp -d /tmp/vellomir-demo-XXXXXX)
pids=()
helper_installed=""
access_point=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # A step that failed may have left a mount of the demo's: none survives it.
  local temporary="/var/lib/csi/pv/${access_point:-none}"
  grep -oE " ($work|$temporary)(/[^ ]*)?( |$)" /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" || true; done || true
  rmdir "$temporary" 2>/dev/null || true
  [ -n "$helper_installed" ] && bash tools/local-efs/install.sh restore >/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

helper_installed=yes
bash tools/local-efs/install.sh install
source tools/local-efs/local-node.sh
start_local_cloud fs-12345678
echo "== cloud emulator at $cloud_url, file system content in $VELLOMIR_LOCAL_EFS_DIR/fs"
# The usage walk normally waits 5 to 15 minutes; the demo shortens that to 1 to 3 seconds.
VELLOMIR_VOL_STATS_DELAY=1s start_local_driver -v=4 -tags "env:demo" -vol-metrics-opt-in \
  -delete-access-point-root-dir
csi() { "$build_dir/tools/vellomir-csi" -endpoint "unix://$socket" "$@"; }

echo "== driver version"; "$build_dir/cmd/vellomir/vellomir" -version
echo "== the mount helper's configuration the driver wrote ($host/etc/amazon/efs/efs-utils.conf)"
grep -v '^#' "$host/etc/amazon/efs/efs-utils.conf" | grep -v '^$' | head -40
echo "== GetPluginInfo"; csi info
echo "== NodeGetInfo"; csi node-info
echo "== CreateVolume pvc-demo"
out=$(csi create-volume pvc-demo provisioningMode=efs-ap fileSystemId=fs-12345678 \
        directoryPerms=700 basePath=/dynamic)
echo "$out"
volume_id=$(echo "$out" | sed -n 's/.*volume_id: "\(.*\)"/\1/p')
access_point=${volume_id##*::}

target="$work/pods/demo/volumes/pvc-demo/mount"
echo "== NodePublishVolume $volume_id at $target"; csi publish "$volume_id" "$target"
grep " $target " /proc/mounts
echo "== write 5 MiB into the volume"
dd if=/dev/urandom of="$target/data.bin" bs=1M count=5 status=none
mkdir -p "$target/logs" && echo "hello from the demo" >"$target/logs/hello.txt"
ls -lR "$target"

echo "== NodeGetVolumeStats (first call: the measurement starts in the background)"
csi stats "$volume_id" "$target"
for _ in $(seq 60); do
  sleep 0.5
  stats=$(csi stats "$volume_id" "$target")
  echo "$stats" | grep -q "unit: BYTES" && break
done
echo "== NodeGetVolumeStats (measured)"; echo "$stats"

echo "== NodeUnpublishVolume"; csi unpublish "$volume_id" "$target"
if grep -q " $target " /proc/mounts; then echo "still mounted!" >&2; exit 1; fi

root_dir=$(ls -d "$VELLOMIR_LOCAL_EFS_DIR"/fs/fs-12345678/dynamic/* 2>/dev/null || true)
echo "== DeleteVolume $volume_id (root directory ${root_dir#"$VELLOMIR_LOCAL_EFS_DIR"/fs/fs-12345678} with its files)"
csi delete-volume "$volume_id"
echo "root directories left on the file system: $(ls "$VELLOMIR_LOCAL_EFS_DIR"/fs/fs-12345678/dynamic | wc -l)"
echo "temporary mount directory left: $(ls -d /var/lib/csi/pv/"$access_point" 2>/dev/null || echo none)"

echo "== driver log"; cat "$work/driver.log"
