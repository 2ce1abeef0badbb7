#!/usr/bin/env bash
# Packs the test mount helper into a Debian package that stands in for the EFS mount helper's
# package when the image is built for testing (scripts/build-image.sh --stand-in-helper):
#
#   build-deb.sh DIR     writes DIR/out/amazon-efs-utils.deb
#
# DIR then serves as the build context that replaces the Dockerfile's `efs-utils` stage, which
# leaves that file at the same place. The package holds what the image's last stage and the
# driver use from the real one: /sbin/mount.efs, amazon-efs-mount-watchdog on the search path and
# a CA certificate in /etc/amazon/efs (here a placeholder). Its description and version say that
# it is a stand-in: an image holding it mounts nothing remote and is never to be released.
set -euo pipefail

die() {
  echo "build-deb.sh: $*" >&2
  exit 1
}

(($# == 1)) || die "usage: $0 DIR"
out_dir="$1/out"
here=$(cd "$(dirname -- "$0")" && pwd)
project_version=$(sed -n 's/^project(vellomir VERSION \([0-9.]*\).*/\1/p' \
  "$here/../../CMakeLists.txt")
[[ -n "$project_version" ]] || die "cannot read the project's version from CMakeLists.txt"
command -v dpkg-deb >/dev/null || die "dpkg-deb is missing (Debian's dpkg package)"

root=$(mktemp -d "${TMPDIR:-/tmp}/stand-in-efs-utils.XXXXXX")
trap 'rm -rf -- "$root"' EXIT
# The package's "./" entry is the image's root directory: it must not carry mktemp's 0700.
chmod 0755 "$root"

install -D -m 0755 "$here/mount.efs" "$root/sbin/mount.efs"
install -D -m 0755 "$here/amazon-efs-mount-watchdog" "$root/usr/bin/amazon-efs-mount-watchdog"
install -d -m 0755 "$root/etc/amazon/efs"
cat >"$root/etc/amazon/efs/efs-utils.crt" <<'EOF'
# Placeholder of the EFS mount helper's CA certificate, from the stand-in helper package
# (tools/local-efs/build-deb.sh). It holds no certificate: an image with it is for tests only.
EOF
chmod 0644 "$root/etc/amazon/efs/efs-utils.crt"

install -d -m 0755 "$root/DEBIAN"
echo /etc/amazon/efs/efs-utils.crt >"$root/DEBIAN/conffiles"
# The stand-in needs only bash, coreutils and mount. It also depends on what the real helper's
# package depends on (Python, the NFS client, the TLS tunnel, OpenSSL), so that an image built
# with it holds the same Debian packages as a release image and its size and library checks
# mean the same.
cat >"$root/DEBIAN/control" <<EOF
Package: vellomir-stand-in-efs-utils
Version: ${project_version}~stand-in
Architecture: all
Maintainer: Vellomir developers <vellomir@localhost>
Section: admin
Priority: optional
Provides: amazon-efs-utils
Depends: bash, coreutils, mount, python3, nfs-common, stunnel4, openssl, util-linux
Description: STAND-IN for the EFS mount helper - for testing only, never for release
 The project's test mount helper (tools/local-efs), packed in place of the EFS mount helper
 so that the image can be built and checked without the helper's release. Its mount.efs
 bind-mounts local directories and mounts nothing remote; its CA certificate is a placeholder.
 An image holding this package must never be released or run on a cluster.
EOF

mkdir -p "$out_dir"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out_dir/amazon-efs-utils.deb" >/dev/null
echo "build-deb.sh: wrote $out_dir/amazon-efs-utils.deb (stand-in, not for release)"
