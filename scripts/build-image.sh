#!/usr/bin/env bash
# Builds the vellomir image from the Dockerfile without a container engine, and runs
# `vellomir -version` inside it: a Debian 12 base image made from Debian's packages with
# mmdebstrap, the build with buildah in chroot isolation (no daemon, no user namespaces).
# Opt-in: nothing else calls it.
#
#   EFS_UTILS_SHA256=<checksum> scripts/build-image.sh [IMAGE]
#
#   IMAGE             the image to make (default localhost/vellomir:<project version>)
#   EFS_UTILS_SHA256  the mount helper's checksum, while the Dockerfile does not pin one yet
#                     (docs/operating.md, "Pinning the mount helper")
#   BASE_IMAGE        the Debian 12 base (default localhost/vellomir-base:debian12, made here
#                     on the first run and reused after)
#
# Runs as root on Debian 12 and installs mmdebstrap and buildah when they are missing. Needs
# Debian's mirrors and the mount helper's upstream release on the network.
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "build-image.sh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "run as root: mmdebstrap and buildah in chroot isolation need it"
missing=()
for tool in mmdebstrap buildah; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

version="v$(sed -n 's/^project(vellomir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
image=${1:-localhost/vellomir:$version}
base=${BASE_IMAGE:-localhost/vellomir-base:debian12}
commit=$(git rev-parse HEAD 2>/dev/null || echo 0000000000000000000000000000000000000000)
[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  echo "build-image.sh: the work tree has changes; the image is stamped with HEAD $commit" >&2

container=""
tarball=""
cleanup() {
  [ -z "$container" ] || buildah rm "$container" >/dev/null 2>&1 || true
  [ -z "$tarball" ] || rm -f "$tarball"
}
trap cleanup EXIT

# The base: a minimal Debian 12 with CA certificates (the build fetches over HTTPS).
if ! buildah inspect --type image "$base" >/dev/null 2>&1; then
  tarball=$(mktemp --suffix=.tar)
  mmdebstrap --variant=minbase --include=ca-certificates bookworm "$tarball"
  container=$(buildah from scratch)
  buildah add "$container" "$tarball" /
  buildah commit --rm "$container" "$base"
  container=""
fi

build_args=(
  --build-arg "DEBIAN_IMAGE=$base"
  --build-arg "VERSION=$version"
  --build-arg "GIT_COMMIT=$commit"
  --build-arg "BUILD_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
)
[ -z "${EFS_UTILS_SHA256:-}" ] || build_args+=(--build-arg "EFS_UTILS_SHA256=$EFS_UTILS_SHA256")
buildah build --isolation chroot --layers "${build_args[@]}" -t "$image" .

container=$(buildah from "$image")
record=$(buildah run --isolation chroot "$container" -- /usr/bin/vellomir -version)
echo "$record"
grep -q "\"gitCommit\": \"$commit\"" <<<"$record" || die "the image is not stamped with $commit"
grep -q "\"driverVersion\": \"$version\"" <<<"$record" || die "the image is not version $version"
echo "built $image"
