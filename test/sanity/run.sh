#!/usr/bin/env bash
# Runs the CSI community's conformance suite (csi-sanity) against the driver, with the local
# cloud emulator as the EFS API and the test mount helper as the data plane, so every
# Identity, Controller and Node spec runs for real: volumes are created, mounted, written and
# deleted. Needs root and the test mount helper installed (tools/local-efs/install.sh install).
#
#   test/sanity/run.sh BUILD_DIR [extra csi-sanity flags]
#
# The suite is taken from $CSI_SANITY, else from ../shared/tools/csi-sanity beside the
# repository. Exits 77 (skipped) with a clear message when it cannot be found.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
shift

sanity=${CSI_SANITY:-$repo/../shared/tools/csi-sanity}
if [ ! -x "$sanity" ]; then
  echo "csi-sanity is absent: not found at $sanity (set CSI_SANITY to the suite's binary)" >&2
  exit 77
fi
if [ "$(id -u)" -ne 0 ] || ! bash "$repo/tools/local-efs/install.sh" status >/dev/null 2>&1; then
  echo "csi-sanity needs root and the test mount helper (tools/local-efs/install.sh install)" >&2
  exit 77
fi

work=$(mktemp -d /tmp/vellomir-sanity-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Whatever a failed spec left mounted goes before the directories do.
  grep -o " $work[^ ]*" /proc/mounts | sort -r | while read -r m; do umount -l "$m" || true; done || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

source "$repo/tools/local-efs/local-node.sh"
start_local_cloud fs-5a1e7e57
VELLOMIR_VOL_STATS_DELAY=10ms start_local_driver -v=5 -vol-metrics-opt-in \
  -delete-access-point-root-dir

cat >"$work/params.yaml" <<PARAMS
provisioningMode: efs-ap
fileSystemId: fs-5a1e7e57
directoryPerms: "700"
basePath: /sanity
PARAMS

# Specs that conflict with the file service, each with its reason.
skips=(
  # The suite's 128-character volume name becomes a root directory path longer than the
  # service's 100-character access point path limit.
  "should not fail when creating volume with maximum-length name"
  # An elastic file system enforces no capacity: asking for the same name with another size
  # returns the same volume, which the suite expects to be refused.
  "should fail when requesting to create a volume with already existing name and different capacity"
)
skip_regex=$(printf '%s|' "${skips[@]}")
skip_regex=${skip_regex%|}

status=0
"$sanity" --csi.endpoint "unix://$socket" \
  --csi.testvolumeparameters "$work/params.yaml" \
  --csi.mountdir "$work/target" --csi.stagingdir "$work/staging" \
  --ginkgo.skip "${SANITY_SKIP-$skip_regex}" --ginkgo.no-color "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "== driver log (last 200 lines)" >&2
  tail -n 200 "$work/driver.log" >&2
fi
exit "$status"
