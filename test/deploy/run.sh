#!/usr/bin/env bash
# Checks the Kubernetes manifests of deploy/kubernetes (see deploy.test.mjs): renders them with
# `kubectl kustomize` and validates them with the npm packages pinned in package-lock.json,
# which it installs here (node_modules, git-ignored) with `npm ci` when they are missing or
# stale.
#
#   test/deploy/run.sh PATH/TO/vellomir
#
# Exits 77 (skipped) with the reason when kubectl or npm is missing. The checks that need promtool
# (Debian's prometheus package) are skipped with the reason without it, except in CI (CI=true),
# where they fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath -e -- "${1:?usage: run.sh PATH/TO/vellomir}") || {
  echo "run.sh: no driver executable at $1 (build the vellomir target first)" >&2
  exit 1
}

for tool in kubectl npm node; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed; the deployment manifests are not checked" >&2
    exit 77
  fi
done
if ! kubectl kustomize --help >/dev/null 2>&1; then
  echo "skipped: this kubectl has no kustomize command; the manifests are not checked" >&2
  exit 77
fi

# One installation at a time (test runs of several build trees share this directory); it is
# redone only when the lock file changed since the last one.
cd "$here"
exec 9<package-lock.json
flock 9
stamp=node_modules/.vellomir-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
flock -u 9

VELLOMIR_BINARY=$binary exec node --test "$here/deploy.test.mjs"
