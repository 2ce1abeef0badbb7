# Sourced by scripts that run the driver on this machine (scripts/demo.sh, test/sanity/run.sh):
# the local cloud emulator with its data plane, and vellomir on a Unix socket beside it with
# every mount helper directory below a work directory. The caller sets `build_dir` and `work`,
# keeps an array `pids` (and ends those processes on exit) and has installed the test mount
# helper.

local_efs_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Starts the emulator serving file system $1 from $work/efs; sets `cloud_url`. A throw-away key
# pair, exported here, is all the emulator and the driver share.
start_local_cloud() {
  export AWS_ACCESS_KEY_ID="AKIDLOCAL$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  export AWS_SECRET_ACCESS_KEY="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  export AWS_REGION=us-east-1
  export VELLOMIR_LOCAL_EFS_DIR="$work/efs"
  mkdir -p "$VELLOMIR_LOCAL_EFS_DIR"
  "$build_dir/tools/vellomir-cloud-emulator" -file-system-id "$1" \
    -data-dir "$VELLOMIR_LOCAL_EFS_DIR" >"$work/emulator.out" 2>"$work/emulator.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q "listening on" "$work/emulator.out" 2>/dev/null && break; sleep 0.1; done
  cloud_url=$(sed -n 's/^listening on //p' "$work/emulator.out")
  [ -n "$cloud_url" ] || { echo "the cloud emulator did not start:" >&2; cat "$work/emulator.log" >&2; return 1; }
}

# Sets `driver_cmd` to the command that runs vellomir (`driver_binary` when set) against the
# emulator, an `env` line with every variable it needs and the flags given as arguments, and
# `socket` and `host` (the mount helper's host directories: the driver writes the helper's
# configuration there and supervises the local stand-in of its watchdog).
local_driver_command() {
  host="$work/host"
  mkdir -p "$host/etc/amazon/efs-static-files" "$host/var/run/efs"
  echo "# the mount helper's CA certificate would be here" >"$host/etc/amazon/efs-static-files/efs-utils.crt"
  socket="$work/csi.sock"
  driver_cmd=(env AWS_ENDPOINT_URL_EFS="$cloud_url" AWS_ENDPOINT_URL_STS="$cloud_url"
    AWS_EC2_METADATA_SERVICE_ENDPOINT="$cloud_url" ECS_CONTAINER_METADATA_URI_V4= KUBECONFIG=
    VELLOMIR_EFS_UTILS_CONFIG_DIR="$host/etc/amazon/efs" VELLOMIR_EFS_STATE_DIR="$host/var/run/efs"
    PATH="$local_efs_dir:$PATH"
    "${driver_binary:-$build_dir/cmd/vellomir/vellomir}" -endpoint "unix://$socket" "$@"
    -efs-utils-static-files-path "$host/etc/amazon/efs-static-files/"
    -efs-utils-config-dir-path "$host/var/amazon/efs"
    -efs-utils-config-legacy-dir-path "$host/etc/amazon/efs-legacy")
}

# Starts vellomir against the emulator with the flags given as arguments (see
# local_driver_command). Its log is $work/driver.log. VELLOMIR_VOL_STATS_DELAY, when set,
# shortens the wait before a volume's usage is measured.
start_local_driver() {
  local_driver_command "$@"
  "${driver_cmd[@]}" 2>"$work/driver.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
  [ -S "$socket" ] || { echo "the driver did not start:" >&2; cat "$work/driver.log" >&2; return 1; }
}
