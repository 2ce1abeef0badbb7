# shellcheck shell=bash
# Sourced by the image scripts (build-image.sh, smoke-image.sh): runs the calling script in a
# mount namespace of its own, with everything buildah stores and writes under one work directory,
# so that no mount it makes is seen on the host and nothing outside that directory is written.
#
#   source scripts/image-store.sh
#   image_store_enter "$0" "$@"     first: re-runs the script in a private mount namespace
#   image_store_use DIR             buildah's storage, run and temporary files below DIR, and
#                                   /var/lib read-only
#   image_store_remove DIR          removes DIR with everything in it
#
# VELLOMIR_IMAGE_STORE names the work directory the scripts share (default
# /var/tmp/vellomir-image-store): build-image.sh --keep-image leaves its image there for
# smoke-image.sh.

# shellcheck disable=SC2034 # read by the scripts that source this file
image_store_default=/var/tmp/vellomir-image-store

# image_store_enter SCRIPT ARGS...: re-runs SCRIPT with ARGS in a new mount namespace whose
# mounts propagate nowhere, unless the caller already runs in one that an image script made.
# Buildah mounts each container's root file system and mmdebstrap its chroot's /proc and /dev;
# in this namespace those mounts end with the script, whatever way it ends.
image_store_enter() {
  local script
  script=$(realpath -e -- "$1")
  shift
  [[ "${VELLOMIR_IMAGE_MOUNT_NS:-}" != "$(readlink /proc/self/ns/mnt)" ]] || return 0
  exec unshare --mount --propagation private -- bash -c '
    export VELLOMIR_IMAGE_MOUNT_NS=$(readlink /proc/self/ns/mnt)
    exec "$0" "$@"' "$script" "$@"
}

# image_store_use DIR: points buildah's storage (overlay), its run-time state, its network
# configuration and every temporary file (TMPDIR) at DIR, created as needed.
image_store_use() {
  local dir=$1
  mkdir -p -- "$dir"/{storage,run,networks,tmp}
  cat >"$dir/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$dir/storage"
runroot = "$dir/run"
EOF
  cat >"$dir/containers.conf" <<EOF
[network]
network_config_dir = "$dir/networks"

[engine]
image_copy_tmp_dir = "$dir/tmp"
EOF
  export CONTAINERS_STORAGE_CONF="$dir/storage.conf" CONTAINERS_CONF="$dir/containers.conf"
  export TMPDIR="$dir/tmp"
  # /var/lib becomes read-only in the namespace: buildah keeps a cache of what it has pushed
  # and pulled in /var/lib/containers/cache and has no setting to move it; it falls back to a
  # cache in memory when it cannot create it. Nothing here stores anything else in /var/lib.
  if [[ "$(findmnt -n -o OPTIONS --target /var/lib)" != ro,* ]]; then
    mount --bind /var/lib /var/lib
    mount -o remount,bind,ro /var/lib
  fi
}

# image_store_remove DIR: ends every mount below DIR (in this namespace), then removes it.
image_store_remove() {
  local dir=$1 mount_point
  [[ -d "$dir" ]] || return 0
  dir=$(realpath -e -- "$dir")
  awk -v dir="$dir" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/self/mounts |
    sort -r | while read -r mount_point; do umount -l -- "$mount_point" || true; done
  rm -rf --one-file-system -- "$dir"
}
