#!/usr/bin/env bash
# Checks a vellomir image as an operator meets it, with buildah only (no container daemon):
#
#   scripts/smoke-image.sh IMAGE
#
#   1. the entrypoint is the driver;
#   2. `vellomir -version`, as root and as uid 65532 (the controller's user), prints the
#      image's version and commit (its labels), and the version is this checkout's;
#   3. every executable on the image's search path resolves its shared libraries;
#   4. what the driver and the mount helper need is there (vellomir, vellomir-csi, mount and
#      umount, mount.efs, the watchdog, the NFS client, the TLS tunnel, Python, OpenSSL, the CA
#      certificates, the helper's static files), and /etc/amazon/efs is not;
#   5. the driver, started inside the image as uid 65532 with the controller pod's writable
#      directories, against vellomir-cloud-emulator on the host's loopback, answers Probe and
#      creates and deletes a volume (an access point of the emulator's file system), driven by
#      the image's own vellomir-csi.
#
# Stops at the first failure, naming it, with a non-zero status. The image is read from the
# work directory VELLOMIR_IMAGE_STORE (default /var/tmp/vellomir-image-store), where
# `scripts/build-image.sh --stand-in-helper --keep-image` leaves it; VELLOMIR_IMAGE_STORE=system
# reads buildah's own storage instead, where a release build (`scripts/build-image.sh`) leaves
# its image. Runs in a private mount namespace (scripts/image-store.sh) and removes the
# containers, processes and files it made; the image stays. The emulator comes from
# BUILD_DIR (default build), built there when missing. Runs as root.
set -euo pipefail

fail() {
  echo "smoke-image.sh: FAILED: $*" >&2
  exit 1
}

ok() { echo "smoke-image.sh: ok: $*"; }

if (($# != 1)) || [[ "$1" == -* ]]; then
  echo "usage: $0 IMAGE" >&2
  exit 2
fi
image=$1
[ "$(id -u)" -eq 0 ] || fail "run as root: buildah in chroot isolation needs it"
command -v buildah >/dev/null ||
  fail "buildah is missing (scripts/install-deps.sh --image installs it)"

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m -- "${BUILD_DIR:-$repo/build}")
# Built before entering the private namespace, where /var/lib is read-only.
emulator="$build_dir/tools/vellomir-cloud-emulator"
if [ ! -x "$emulator" ]; then
  echo "smoke-image.sh: building vellomir-cloud-emulator in $build_dir"
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target vellomir-cloud-emulator
fi

source "$repo/scripts/image-store.sh"
image_store_enter "$0" "$@"
cd "$repo"

store=${VELLOMIR_IMAGE_STORE:-$image_store_default}
if [ "$store" != system ]; then
  [ -d "$store" ] || fail "no image store at $store: build the image with" \
    "scripts/build-image.sh --stand-in-helper --keep-image, or set VELLOMIR_IMAGE_STORE"
  image_store_use "$(realpath -e -- "$store")"
fi
work=$(mktemp -d)
pids=()
containers=()
driver=""
cleanup() {
  local status=$? pid container
  set +e
  # The driver first, by its own PID (a signal to buildah would kill it outright).
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null && [ -s "$work/csi/driver.pid" ]; then
    kill -TERM "$(<"$work/csi/driver.pid")" 2>/dev/null || true
    sleep 1
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for container in "${containers[@]}"; do buildah rm "$container" >/dev/null 2>&1 || true; done
  rm -rf --one-file-system -- "$work"
  return "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

buildah inspect --type image "$image" >/dev/null 2>&1 || fail "no image $image in ${store}"
label() {
  buildah inspect --type image --format "{{ index .OCIv1.Config.Labels \"$1\" }}" "$image"
}

# --- 1. The entrypoint ---
entrypoint=$(buildah inspect --type image --format '{{ .OCIv1.Config.Entrypoint }}' "$image") ||
  fail "cannot read the image's entrypoint"
[ "$entrypoint" = '[/usr/bin/vellomir]' ] ||
  fail "the entrypoint is $entrypoint, not [/usr/bin/vellomir]"
ok "entrypoint $entrypoint"

container=$(buildah from --pull=never --quiet "$image") || fail "cannot make a container of $image"
containers+=("$container")
in_image() { buildah run --isolation chroot --network host "$@"; }

# --- 2. The version record, as root and as the controller's user ---
project_version="v$(sed -n 's/^project(vellomir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
image_version=$(label org.opencontainers.image.version)
image_commit=$(label org.opencontainers.image.revision)
[ "$image_version" = "$project_version" ] ||
  fail "the image's version label is '$image_version', this checkout is $project_version"
[[ "$image_commit" =~ ^[0-9a-f]{40}$ && "$image_commit" =~ [1-9a-f] ]] ||
  fail "the image's revision label is '$image_commit', not a commit"
for user in 0:0 65532:65532; do
  record=$(in_image --user "$user" "$container" -- /usr/bin/vellomir -version 2>&1) ||
    fail "vellomir -version as $user failed: $record"
  grep -q "\"driverVersion\": \"$project_version\"" <<<"$record" ||
    fail "vellomir -version as $user does not print version $project_version: $record"
  grep -q "\"gitCommit\": \"$image_commit\"" <<<"$record" ||
    fail "vellomir -version as $user does not print commit $image_commit: $record"
done
ok "vellomir -version prints $project_version and $image_commit as root and as uid 65532"

# --- 3. Shared libraries ---
# ldd prints "not found" for each library that does not resolve; scripts and static
# executables have none.
unresolved=$(in_image "$container" -- sh -c '
  for f in /usr/bin/* /usr/sbin/* /usr/local/bin/* /usr/local/sbin/*; do
    [ -f "$f" ] || continue
    ldd "$f" 2>/dev/null | sed -n "s|^[[:space:]]*\([^ ]*\) => not found.*|$f: \1|p"
  done') || fail "could not run ldd in the image"
[ -z "$unresolved" ] || fail "libraries that do not resolve: $(tr '\n' ' ' <<<"$unresolved")"
ok "every executable on the search path resolves its libraries"

# --- 4. Files ---
missing=$(in_image "$container" -- sh -c '
  for tool in vellomir vellomir-csi mount umount mount.efs amazon-efs-mount-watchdog mount.nfs4 \
              stunnel python3 openssl; do
    command -v "$tool" >/dev/null || echo "$tool (not on the search path)"
  done
  [ -x /sbin/mount.efs ] || echo "/sbin/mount.efs (mount(8) looks for helpers there)"
  crt=/etc/amazon/efs-static-files/efs-utils.crt
  [ -s "$crt" ] || echo "$crt"
  [ -s /etc/ssl/certs/ca-certificates.crt ] || echo /etc/ssl/certs/ca-certificates.crt
  exit 0') || fail "could not look for files in the image"
[ -z "$missing" ] || fail "missing from the image: $(tr '\n' ';' <<<"$missing")"
in_image "$container" -- sh -c '[ ! -e /etc/amazon/efs ] && [ ! -L /etc/amazon/efs ]' ||
  fail "/etc/amazon/efs exists in the image: the driver would keep the helper's configuration" \
    "inside the container instead of linking it to the host's directory"
ok "the files the driver and the mount helper need are there, /etc/amazon/efs is not"
if in_image "$container" -- dpkg-query -W vellomir-stand-in-efs-utils >/dev/null 2>&1; then
  echo "smoke-image.sh: note: the mount helper is the project's stand-in: never release this image"
fi

# --- 5. The controller, against the cloud emulator on loopback ---
source tools/local-efs/local-node.sh
start_local_cloud fs-12345678 || fail "the cloud emulator did not start"
ok "vellomir-cloud-emulator at $cloud_url"
# The controller pod's writable directories (emptyDirs owned by its user); the rest of the
# image is the driver's as shipped.
volumes=()
for dir in csi:/csi etc-efs:/etc/amazon/efs run-efs:/var/run/efs log-efs:/var/log/amazon/efs \
  tmp:/tmp; do
  mkdir -p "$work/${dir%%:*}"
  chown 65532:65532 "$work/${dir%%:*}"
  volumes+=(--volume "$work/$dir")
done
environment=(
  --env "AWS_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID" --env "AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY"
  --env "AWS_REGION=$AWS_REGION" --env "AWS_ENDPOINT_URL_EFS=$cloud_url"
  --env "AWS_ENDPOINT_URL_STS=$cloud_url" --env "AWS_EC2_METADATA_SERVICE_ENDPOINT=$cloud_url"
)
# buildah stops its command with SIGKILL when it is signalled itself, and runs it in the
# host's process namespace: the driver's own PID, written before it starts, is the one to stop.
in_image --user 65532:65532 "${volumes[@]}" "${environment[@]}" "$container" -- \
  sh -c 'echo $$ >/csi/driver.pid && exec /usr/bin/vellomir "$@"' vellomir \
  -endpoint unix:///csi/csi.sock -v=4 >"$work/driver.log" 2>&1 &
driver=$!
pids+=("$driver")
for _ in $(seq 300); do
  [ -S "$work/csi/csi.sock" ] && break
  kill -0 "$driver" 2>/dev/null || break
  sleep 0.1
done
[ -S "$work/csi/csi.sock" ] ||
  fail "the driver did not start as uid 65532 in the image: $(tail -20 "$work/driver.log")"

client=$(buildah from --pull=never --quiet "$image") || fail "cannot make a container of $image"
containers+=("$client")
csi() {
  in_image --user 65532:65532 --volume "$work/csi:/csi" "$client" -- \
    /usr/bin/vellomir-csi -endpoint unix:///csi/csi.sock "$@"
}
answer=$(csi probe 2>&1) || fail "Probe: $answer"
ok "the driver answers Probe${answer:+ ($(tr '\n' ' ' <<<"$answer"))}"

answer=$(csi create-volume pvc-smoke provisioningMode=efs-ap fileSystemId=fs-12345678 \
  directoryPerms=700 basePath=/smoke 2>&1) || fail "CreateVolume: $answer"
volume_id=$(sed -n 's/.*volume_id: "\(.*\)"/\1/p' <<<"$answer")
access_point=${volume_id##*::}
[[ "$volume_id" == fs-12345678::fsap-* ]] ||
  fail "CreateVolume answered no volume of fs-12345678: $answer"
[ -f "$VELLOMIR_LOCAL_EFS_DIR/access-points/$access_point" ] ||
  fail "CreateVolume answered $volume_id, but the emulator has no access point $access_point"
ok "CreateVolume made $volume_id"

answer=$(csi delete-volume "$volume_id" 2>&1) || fail "DeleteVolume $volume_id: $answer"
[ ! -e "$VELLOMIR_LOCAL_EFS_DIR/access-points/$access_point" ] ||
  fail "DeleteVolume answered OK, but the emulator still has access point $access_point"
ok "DeleteVolume removed $volume_id"

# A graceful stop: the driver exits 0 on SIGTERM.
driver_pid=$(<"$work/csi/driver.pid")
[[ "$driver_pid" =~ ^[0-9]+$ ]] || fail "the driver's PID file holds '$driver_pid'"
kill -TERM "$driver_pid"
status=0
wait "$driver" || status=$?
pids=("${pids[@]/$driver/}")
[ "$status" -eq 0 ] || fail "the driver exited $status on SIGTERM: $(tail -20 "$work/driver.log")"
ok "the driver stopped on SIGTERM"
echo "smoke-image.sh: $image passed"
