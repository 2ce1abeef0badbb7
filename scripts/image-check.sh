#!/usr/bin/env bash
# Builds the test image with the stand-in mount helper and smoke-tests it, from scratch, then
# prints what it cost: the time of each step, the image's size uncompressed and compressed (its
# layers gzipped, as a registry stores them) and the Debian packages that take its space.
# Removes everything it made at the end, also when a step fails. Not part of .ci/run: the
# compile inside the image costs the project's whole build again.
#
#   scripts/image-check.sh          (as root; README.md, "The image", has its figures)
#
# Needs Debian's archive on the network and buildah and mmdebstrap
# (scripts/install-deps.sh --image). BUILD_DIR is passed on to smoke-image.sh.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || {
  echo "image-check.sh: run as root: the image scripts need it" >&2
  exit 1
}
repo=$(cd "$(dirname "$0")/.." && pwd)
# What writes outside the work directory happens first, before the private namespace (where
# /var/lib is read-only): the tools, and the cloud emulator the smoke test runs on the host.
if [[ -z "${VELLOMIR_IMAGE_MOUNT_NS:-}" ]]; then
  VELLOMIR_DEPS=build "$repo/scripts/install-deps.sh" --image
  build_dir=${BUILD_DIR:-$repo/build}
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target vellomir-cloud-emulator
fi
source "$repo/scripts/image-store.sh"
image_store_enter "$0" "$@"
cd "$repo"

store=$(mktemp -d /var/tmp/vellomir-image-check.XXXXXX)
trap 'set +e; image_store_remove "$store"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
export VELLOMIR_IMAGE_STORE=$store
image="localhost/vellomir:image-check"

started=$SECONDS
scripts/build-image.sh --stand-in-helper --keep-image "$image"
build_seconds=$((SECONDS - started))
started=$SECONDS
scripts/smoke-image.sh "$image"
smoke_seconds=$((SECONDS - started))

# The figures, read from the store the build left.
image_store_use "$store"
# The image's layers as tar files, plain and gzipped: what a registry stores and a node pulls.
# (A docker-archive holds the layers uncompressed; an OCI layout as pushed, gzipped.)
buildah push --quiet "$image" "docker-archive:$store/plain.tar:$image" >/dev/null
buildah push --quiet --compression-format gzip "$image" "oci:$store/gzip:image" >/dev/null
uncompressed=$(stat -c %s "$store/plain.tar")
compressed=$(du -sb "$store/gzip/blobs" | cut -f1)
container=$(buildah from --pull=never --quiet "$image")
packages=$(buildah run --isolation chroot "$container" -- \
  dpkg-query -W -f '${Installed-Size}\t${Package}\n' | sort -rn)
buildah rm "$container" >/dev/null

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo
echo "== image-check: $image"
echo "build (base, stand-in helper, compile, image): ${build_seconds}s;" \
  "smoke test: ${smoke_seconds}s"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "uncompressed (layers as tar files): $(mib "$uncompressed")"
echo "compressed (layers gzipped, as pushed): $(mib "$compressed")"
installed=$(awk '{ s += $1 } END { printf "%.1f MiB", s / 1024 }' <<<"$packages")
echo "packages: $(wc -l <<<"$packages"), installed size $installed"
echo "largest packages (KiB installed):"
head -25 <<<"$packages"
