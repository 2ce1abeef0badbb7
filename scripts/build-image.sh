#!/usr/bin/env bash
# Builds the vellomir image from the Dockerfile without a container engine, and runs
# `vellomir -version` inside it: a Debian 12 base image made with mmdebstrap from the archive
# apt is configured with here, the build with buildah in chroot isolation (no daemon, no user
# namespaces). Opt-in: nothing else calls it.
#
#   EFS_UTILS_SHA256=<checksum> scripts/build-image.sh [IMAGE]
#   scripts/build-image.sh --stand-in-helper [--keep-image] [IMAGE]
#
#   IMAGE             the image to make (default localhost/vellomir:<project version>, with
#                     --stand-in-helper localhost/vellomir:<project version>-stand-in)
#   EFS_UTILS_SHA256  the mount helper's checksum, while the Dockerfile does not pin one yet
#                     (docs/operating.md, "Pinning the mount helper")
#   BASE_IMAGE        the Debian 12 base (default localhost/vellomir-base:debian12, made here
#                     when missing and reused after)
#
# Without options it builds the release image into buildah's own storage and keeps it there,
# with the base; it needs Debian's archive and the mount helper's upstream release on the
# network.
#
# --stand-in-helper builds a test image, exactly from the Dockerfile, in which the mount
# helper's stage is replaced by the project's stand-in helper (tools/local-efs/build-deb.sh):
# only Debian's archive is needed. Everything runs in a private mount namespace with buildah's
# storage and every temporary file under the work directory VELLOMIR_IMAGE_STORE (default
# /var/tmp/vellomir-image-store, scripts/image-store.sh), so nothing is mounted on the host
# and nothing is written outside it; at the end everything the run made is removed, unless
# --keep-image keeps the image (and the base) there for scripts/smoke-image.sh.
#
# Runs as root on Debian 12 and installs mmdebstrap and buildah when they are missing
# (scripts/install-deps.sh --image installs them too).
set -euo pipefail

die() {
  echo "build-image.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 [--stand-in-helper [--keep-image]] [IMAGE]" >&2
  exit 2
}

stand_in=false
keep=false
image=""
for arg in "$@"; do
  case "$arg" in
    --stand-in-helper) stand_in=true ;;
    --keep-image) keep=true ;;
    -h | --help) usage ;;
    -*) echo "build-image.sh: unknown option $arg" >&2 && usage ;;
    *)
      [[ -z "$image" ]] || usage
      image=$arg
      ;;
  esac
done
! $keep || $stand_in ||
  die "--keep-image goes with --stand-in-helper (a release build always keeps its image)"

[ "$(id -u)" -eq 0 ] || die "run as root: mmdebstrap and buildah in chroot isolation need it"
if $stand_in; then
  source "$(dirname "$0")/image-store.sh"
  image_store_enter "$0" "$@"
fi
cd "$(dirname "$0")/.."

missing=()
for tool in mmdebstrap buildah; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian archive the base image comes from: apt's own configuration here, which the base
# keeps, so the Dockerfile's apt-get steps use the same archive. Other files in sources.list.d
# (third-party repositories) stay out of the image.
apt_sources=()
deb822=/etc/apt/sources.list.d/debian.sources
one_line=/etc/apt/sources.list
[ ! -f "$deb822" ] || apt_sources+=("$deb822")
! grep -Eqs '^[[:space:]]*deb[[:space:]]' "$one_line" || apt_sources+=("$one_line")
((${#apt_sources[@]})) || die "apt has no Debian archive configured ($deb822 or $one_line)"

version="v$(sed -n 's/^project(vellomir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if $stand_in; then
  image=${image:-localhost/vellomir:$version-stand-in}
else
  image=${image:-localhost/vellomir:$version}
fi
base=${BASE_IMAGE:-localhost/vellomir-base:debian12}
commit=$(git rev-parse HEAD 2>/dev/null || echo 0000000000000000000000000000000000000000)
[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  echo "build-image.sh: the work tree has changes; the image is stamped with HEAD $commit" >&2

container=""
store=""
made_store=false
made_base=false
made_image=false
scratch=""
cleanup() {
  local status=$?
  set +e
  [ -z "$container" ] || buildah rm "$container" >/dev/null 2>&1 || true
  [ -z "$scratch" ] || rm -rf -- "$scratch"
  if [ -n "$store" ] && ! $keep; then
    if $made_store; then
      image_store_remove "$store"
    else
      ! $made_image || buildah rmi -f "$image" >/dev/null 2>&1 || true
      ! $made_base || buildah rmi -f "$base" >/dev/null 2>&1 || true
      buildah rmi --prune >/dev/null 2>&1 || true
    fi
    echo "build-image.sh: removed what this run made (--keep-image keeps the image)" >&2
  fi
  return "$status"
}
trap cleanup EXIT
# A signal ends the script through exit, so the cleanup above runs once the command in progress
# (which the signal reaches too when it comes from a terminal) has ended.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if $stand_in; then
  store=$(realpath -m -- "${VELLOMIR_IMAGE_STORE:-$image_store_default}")
  [ -e "$store" ] || made_store=true
  image_store_use "$store"
fi
scratch=$(mktemp -d)

# The base: a minimal Debian 12 with CA certificates (the build fetches over HTTPS), slimmed as
# Debian's own -slim images are: dpkg leaves out manual pages, documentation other than the
# copyright files, and translations, here and in every package installed on it later.
slim=(
  --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/doc/*'
  --dpkgopt='path-include=/usr/share/doc/*/copyright'
  --dpkgopt='path-exclude=/usr/share/info/*'
  --dpkgopt='path-exclude=/usr/share/groff/*'
  --dpkgopt='path-exclude=/usr/share/lintian/*'
  --dpkgopt='path-exclude=/usr/share/locale/*'
)
if ! buildah inspect --type image "$base" >/dev/null 2>&1; then
  started=$SECONDS
  mmdebstrap --mode=unshare --variant=minbase --include=ca-certificates "${slim[@]}" bookworm \
    "$scratch/base.tar" "${apt_sources[@]}"
  made_base=true
  container=$(buildah from --quiet scratch)
  buildah add "$container" "$scratch/base.tar" / >/dev/null
  buildah commit --quiet --rm "$container" "$base" >/dev/null
  container=""
  rm -f -- "$scratch/base.tar"
  echo "build-image.sh: made the base image $base in $((SECONDS - started))s"
fi

build_args=(
  --build-arg "DEBIAN_IMAGE=$base"
  --build-arg "VERSION=$version"
  --build-arg "GIT_COMMIT=$commit"
  --build-arg "BUILD_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
)
if $stand_in; then
  # The named context takes the place of the Dockerfile's stage of the same name, which is then
  # never run: nothing is downloaded for the helper. The label says what the image is.
  tools/local-efs/build-deb.sh "$scratch/efs-utils"
  build_args+=(
    --build-context "efs-utils=$scratch/efs-utils"
    --build-arg EFS_UTILS_VERSION=stand-in
    --label "org.opencontainers.image.description=vellomir with the STAND-IN mount helper:\
 for tests only, never for release"
  )
else
  [ -z "${EFS_UTILS_SHA256:-}" ] || build_args+=(--build-arg "EFS_UTILS_SHA256=$EFS_UTILS_SHA256")
  # Intermediate layers stay in buildah's storage, so the next build reuses them.
  build_args+=(--layers)
fi
started=$SECONDS
made_image=true
buildah build --isolation chroot "${build_args[@]}" -t "$image" .
echo "build-image.sh: built $image in $((SECONDS - started))s"

container=$(buildah from --pull=never --quiet "$image")
record=$(buildah run --isolation chroot "$container" -- /usr/bin/vellomir -version)
echo "$record"
grep -q "\"gitCommit\": \"$commit\"" <<<"$record" || die "the image is not stamped with $commit"
grep -q "\"driverVersion\": \"$version\"" <<<"$record" || die "the image is not version $version"
buildah rm "$container" >/dev/null
container=""
if $keep; then
  echo "build-image.sh: kept $image in $store; check it with"
  echo "  VELLOMIR_IMAGE_STORE=$store scripts/smoke-image.sh $image"
  echo "and remove it with: rm -rf $store"
elif $stand_in; then
  echo "build-image.sh: built and checked $image (a stand-in image, removed at exit)"
else
  echo "built $image"
fi
