#!/usr/bin/env bash
# Installs the test mount helper as /sbin/mount.efs, and puts back what was there before.
#
#   install.sh install   install ours; a different helper already there is kept aside
#   install.sh restore   put the kept helper back, or remove ours when none was kept
#   install.sh status    exit 0 when ours is installed
#
# mount(8) looks for helpers only in /sbin (and /sbin/fs.d, /sbin/fs), so the helper cannot
# live anywhere private to a test run. Both changing commands are idempotent and never
# remove a file that is not ours: when in doubt they stop and say why.
#
# Test runs on one machine share the one helper. Each install takes a lease named after the
# process that calls install and later restore (the test runner, a script or a shell), and
# restore leaves the helper in place while another live process holds a lease.
set -euo pipefail

readonly HELPER=/sbin/mount.efs
readonly SAVED=/sbin/mount.efs.vellomir-saved
# The marker line of every version of our helper; an older one is replaced, not kept aside.
readonly MARKER='# vellomir-local-efs: '
readonly LEASES=/run/vellomir-local-efs-leases
readonly HOLDER=$PPID
ours=$(realpath -e -- "$(dirname -- "$0")/mount.efs")

die() {
  echo "install.sh: $*" >&2
  exit 1
}

need_root() {
  [[ "$(id -u)" -eq 0 ]] || die "$1 changes $HELPER and must run as root (try: sudo $0 $1)"
}

is_ours() { [[ -f "$HELPER" && ! -L "$HELPER" ]] && cmp -s -- "$HELPER" "$ours"; }
is_older_ours() { [[ -f "$HELPER" && ! -L "$HELPER" ]] && grep -q "^$MARKER" -- "$HELPER"; }
present() { [[ -e "$HELPER" || -L "$HELPER" ]]; }

# Serialises install and restore of concurrent runs.
lock_leases() {
  mkdir -p -- "$LEASES"
  exec 9>"$LEASES/.lock"
  flock 9
}

# Drops this holder's lease and those of processes gone, and prints the other holders.
other_live_holders() {
  local lease pid others=()
  for lease in "$LEASES"/*; do
    [[ -e "$lease" ]] || continue
    pid=${lease##*/}
    if [[ "$pid" == "$HOLDER" || ! "$pid" =~ ^[0-9]+$ ]] || ! kill -0 "$pid" 2>/dev/null; then
      rm -f -- "$lease"
    else
      others+=("$pid")
    fi
  done
  echo "${others[*]}"
}

# Replaces $HELPER in one rename, so a concurrent mount never sees a half-written helper.
put_ours() {
  local tmp
  tmp=$(mktemp /sbin/.mount.efs.XXXXXX)
  if ! install -m 0755 -- "$ours" "$tmp" || ! mv -f -- "$tmp" "$HELPER"; then
    rm -f -- "$tmp"
    die "could not write $HELPER"
  fi
}

install_helper() {
  need_root install
  lock_leases
  if is_ours; then
    chmod 0755 "$HELPER"
    : >"$LEASES/$HOLDER"
    echo "install.sh: $HELPER is already the test mount helper"
    return
  fi
  if present && ! is_older_ours; then
    # Someone else's helper: keep it for restore, unless an earlier one is kept already, which
    # a second copy would overwrite.
    [[ ! -e "$SAVED" && ! -L "$SAVED" ]] ||
      die "$HELPER is not ours and $SAVED exists already; sort them out by hand"
    cp -a -- "$HELPER" "$SAVED"
    echo "install.sh: kept the previous $HELPER as $SAVED"
  fi
  put_ours
  : >"$LEASES/$HOLDER"
  echo "install.sh: installed the test mount helper as $HELPER"
}

restore_helper() {
  need_root restore
  lock_leases
  local others
  others=$(other_live_holders)
  if [[ -n "$others" ]]; then
    echo "install.sh: $HELPER is still in use (process $others); left in place"
    return
  fi
  if present && ! is_ours && ! is_older_ours; then
    [[ ! -e "$SAVED" && ! -L "$SAVED" ]] ||
      die "$HELPER is not ours, so $SAVED was not put back; sort them out by hand"
    echo "install.sh: $HELPER is not the test mount helper; nothing to restore"
    return
  fi
  if [[ -e "$SAVED" || -L "$SAVED" ]]; then
    mv -f -- "$SAVED" "$HELPER"
    echo "install.sh: restored the previous $HELPER"
  elif present; then
    rm -f -- "$HELPER"
    echo "install.sh: removed the test mount helper $HELPER"
  else
    echo "install.sh: nothing to restore"
  fi
}

status_helper() {
  if is_ours; then
    echo "install.sh: $HELPER is the test mount helper"
    return 0
  fi
  if is_older_ours; then
    echo "install.sh: $HELPER is an older copy of the test mount helper (run: $0 install)"
  elif present; then
    echo "install.sh: $HELPER is another helper"
  else
    echo "install.sh: $HELPER is not installed"
  fi
  return 1
}

case "${1:-}" in
  install) install_helper ;;
  restore) restore_helper ;;
  status) status_helper ;;
  *) die "usage: $0 install|restore|status" ;;
esac
