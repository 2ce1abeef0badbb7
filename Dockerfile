# The vellomir image: the driver executable, the CSI client vellomir-csi, their runtime
# libraries, mount/umount and the EFS mount helper ("efs-utils") with what the helper needs at
# run time. The same image runs as the controller and on every node (deploy/kubernetes).
#
#   docker build \
#     --build-arg EFS_UTILS_SHA256=<SHA-256 of the pinned helper release, see docs/operating.md> \
#     --build-arg GIT_COMMIT="$(git rev-parse HEAD)" \
#     --build-arg BUILD_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
#     -t REGISTRY/vellomir:v0.1.0 .
#
# scripts/build-image.sh does the same with buildah and a Debian base image made locally; with
# --stand-in-helper it builds a test image whose mount helper is the project's stand-in.

# Debian 12, as the project's own build. Overridable so that a locally built base can be used.
ARG DEBIAN_IMAGE=docker.io/library/debian:12-slim

# The mount helper release that goes into the image, and the SHA-256 of its source archive.
# Downloaded code: the build refuses to run it unless it matches the checksum pinned here.
# Pinning a release (both lines together) is described in docs/operating.md.
ARG EFS_UTILS_VERSION=2.1.0
ARG EFS_UTILS_SHA256=

# ---------------------------------------------------------------------------------------------
# The mount helper, built into a Debian package by its own release's packaging script.
FROM ${DEBIAN_IMAGE} AS efs-utils
ARG EFS_UTILS_VERSION
ARG EFS_UTILS_SHA256
# First, before anything is fetched: an unpinned helper is never built into an image.
RUN if ! printf '%s' "${EFS_UTILS_SHA256}" | grep -Eqx '[0-9a-f]{64}'; then \
      echo "EFS_UTILS_SHA256 must be the SHA-256 (64 lower-case hex digits) of the efs-utils" \
           "v${EFS_UTILS_VERSION} source archive; it is '${EFS_UTILS_SHA256}'." \
           "docs/operating.md (Pinning the mount helper) says how to obtain and pin it." >&2; \
      exit 1; \
    fi
# What the release's packaging script needs (its proxy is written in Rust; cargo checks every
# crate it fetches against the release's Cargo.lock).
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates curl binutils make pkg-config libssl-dev gettext rustc cargo \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /work
RUN curl -fsSL --retry 3 -o efs-utils.tar.gz \
      "https://github.com/aws/efs-utils/archive/refs/tags/v${EFS_UTILS_VERSION}.tar.gz" \
 && echo "${EFS_UTILS_SHA256}  efs-utils.tar.gz" | sha256sum --check --strict - \
 && tar -xzf efs-utils.tar.gz \
 && cd "efs-utils-${EFS_UTILS_VERSION}" \
 && ./build-deb.sh \
 && mkdir /out \
 && cp build/amazon-efs-utils*.deb /out/amazon-efs-utils.deb

# ---------------------------------------------------------------------------------------------
# The driver, built as README.md shows: the project's dependency script, then CMake.
FROM ${DEBIAN_IMAGE} AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
# VELLOMIR_DEPS=build leaves out Node.js, which only the tests need.
RUN VELLOMIR_DEPS=build ./scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . .
# The version record printed by `vellomir -version`: the release version is the project's
# (CMakeLists.txt); VERSION, when given, must agree with it. GIT_COMMIT (40 hex digits) and
# BUILD_DATE (UTC, ISO 8601 with a trailing Z) are stamped as given: the build stamps the
# revision that `git rev-parse HEAD` names and the time that SOURCE_DATE_EPOCH gives, and as the
# context carries no .git, a git directory holding only HEAD names GIT_COMMIT.
# RelWithDebInfo is the build type the project is tested with (g++ 12 reports false -Wrestrict
# warnings in libstdc++ at -O3); the symbols are stripped from the copies that are shipped: the
# driver and vellomir-csi, the CSI client operators use to query the driver on a node.
# The last step lists the Debian packages that hold the libraries the executables link, for the
# runtime stage.
ARG VERSION=
ARG GIT_COMMIT=0000000000000000000000000000000000000000
ARG BUILD_DATE=1970-01-01T00:00:00Z
RUN set -eu; \
    project_version="v$(sed -n 's/^project(vellomir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"; \
    if [ -n "${VERSION}" ] && [ "${VERSION}" != "${project_version}" ]; then \
      echo "VERSION=${VERSION} differs from the project's version ${project_version}" >&2; exit 1; \
    fi; \
    printf '%s' "${GIT_COMMIT}" | grep -Eqx '[0-9a-f]{40}' \
      || { echo "GIT_COMMIT must be 40 hex digits, not '${GIT_COMMIT}'" >&2; exit 1; }; \
    epoch=$(date -u -d "${BUILD_DATE}" +%s) \
      || { echo "BUILD_DATE '${BUILD_DATE}' is not a date" >&2; exit 1; }; \
    mkdir -p /tmp/stamp.git/objects /tmp/stamp.git/refs; \
    echo "${GIT_COMMIT}" > /tmp/stamp.git/HEAD; \
    export GIT_DIR=/tmp/stamp.git SOURCE_DATE_EPOCH="${epoch}"; \
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOMIR_CCACHE=OFF; \
    cmake --build build --target vellomir vellomir-csi; \
    mkdir /out; \
    strip -o /out/vellomir build/cmd/vellomir/vellomir; \
    strip -o /out/vellomir-csi build/tools/vellomir-csi; \
    /out/vellomir -version; \
    ldd /out/vellomir /out/vellomir-csi | awk '/=> \// { print $3 }' | sort -u \
      | while read -r lib; do dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")"; done \
      | cut -d: -f1 | sort -u > /out/runtime-packages; \
    cat /out/runtime-packages

# ---------------------------------------------------------------------------------------------
# The image: the executables, their libraries, mount/umount and the mount helper.
FROM ${DEBIAN_IMAGE}
ARG EFS_UTILS_VERSION
ARG VERSION=
ARG GIT_COMMIT=0000000000000000000000000000000000000000
COPY --from=build /out/runtime-packages /tmp/runtime-packages
COPY --from=efs-utils /out/amazon-efs-utils.deb /tmp/amazon-efs-utils.deb
# The helper's package brings its own runtime needs (NFS client, TLS tunnel, Python) as
# dependencies. The downloaded packages and apt's caches are not needed at run time (a base
# without Debian's docker-clean configuration keeps them).
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      mount ca-certificates $(cat /tmp/runtime-packages) /tmp/amazon-efs-utils.deb \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages /tmp/amazon-efs-utils.deb
# The helper's static files (its CA certificate and default configuration) become the source
# that the driver copies in at start-up. /etc/amazon/efs itself must not exist in the image: the
# driver makes it a link to the configuration directory mounted from the host, and leaves an
# existing one alone, which would keep the configuration inside the container.
RUN mkdir -p /etc/amazon/efs-static-files \
 && cp -a /etc/amazon/efs/. /etc/amazon/efs-static-files/ \
 && test -f /etc/amazon/efs-static-files/efs-utils.crt \
 && rm -rf /etc/amazon/efs
COPY --from=build /out/vellomir /out/vellomir-csi /usr/bin/
# Fails the build when a runtime library is missing.
RUN /usr/bin/vellomir -version \
 && if ldd /usr/bin/vellomir-csi | grep 'not found'; then exit 1; fi
LABEL org.opencontainers.image.title="vellomir" \
      org.opencontainers.image.description="CSI driver for EFS file systems" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${GIT_COMMIT}" \
      io.vellomir.efs-utils.version="${EFS_UTILS_VERSION}"
ENTRYPOINT ["/usr/bin/vellomir"]
