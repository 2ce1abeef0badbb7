#!/usr/bin/env bash
# Gathers what a bug report about the driver needs, for one node and the controller, into one
# archive, with secrets and tokens redacted:
#
#   scripts/collect-diagnostics.sh --node NODE [--pvc NAMESPACE/NAME] [--pod NAMESPACE/NAME]
#                                  [--namespace NS] [--output FILE.tar.gz]
#
# From the node plugin pod on NODE: its version record, the logs of every container (and of
# the previous run), the mount helper's logs and configuration, the mount table lines of CSI
# targets and the mount helper's mounts, a metrics scrape, and, for --pod on that node, what
# NodeGetVolumeStats answers for its volumes of this driver. From the controller (the leader
# named by the provisioner's Lease, else every replica): the same version, logs and metrics.
# Then `kubectl describe` of the named claim and pod, their volume, the driver's objects and
# the namespace's events.
#
# It only reads: every kubectl call is a get, describe, logs, exec of a read-only command, or a
# metrics scrape through the API server's pod proxy. Secrets are never read. Every line passes
# through the redaction below before it is written anywhere, so a credential that shows up in
# a log or an environment variable never reaches the disk. A call that fails leaves its error in
# the file it was for (and in errors.txt), and the rest is still gathered.
#
# Needs kubectl with get/describe/logs and pods/exec, pods/proxy access in the driver's
# namespace; perl (always present on Debian) and tar.
set -uo pipefail

usage() {
  sed -n '5,6p' "$0" | sed 's/^#  *//' >&2
  exit 2
}

namespace=kube-system
node=
pvc=
pod=
output=

while (($#)); do
  case $1 in
    --node) node=${2:-} && shift ;;
    --pvc) pvc=${2:-} && shift ;;
    --pod) pod=${2:-} && shift ;;
    --namespace | -n) namespace=${2:-} && shift ;;
    --output | -o) output=${2:-} && shift ;;
    -h | --help) usage ;;
    *)
      echo "collect-diagnostics.sh: unknown argument ${1@Q}" >&2
      usage
      ;;
  esac
  shift
done
[[ -n $node ]] || {
  echo "collect-diagnostics.sh: --node NODE is required (kubectl get nodes lists them)" >&2
  usage
}
for ref in "$pvc" "$pod"; do
  if [[ -n $ref && $ref != */* ]]; then
    echo "collect-diagnostics.sh: ${ref@Q}: write NAMESPACE/NAME" >&2
    exit 2
  fi
done
command -v kubectl >/dev/null || {
  echo "collect-diagnostics.sh: kubectl is not on PATH" >&2
  exit 1
}

stamp=$(date -u +%Y%m%dT%H%M%SZ)
output=${output:-vellomir-diagnostics-$stamp.tar.gz}
work=$(mktemp -d "${TMPDIR:-/tmp}/vellomir-diagnostics-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
bundle=$work/vellomir-diagnostics-$stamp
mkdir -p "$bundle"

# Redacts, line by line: key/value pairs whose key names a secret, token, password, credential
# or private key (KEY=value, KEY: value, "KEY": "value"); HTTP authorisation headers and
# signatures; bearer tokens; JSON web tokens (service account tokens); AWS access key IDs;
# 40-character base64 words of mixed case with a / or + (AWS secret keys); PEM private keys.
redact() {
  perl -e '
    use strict;
    my $in_key = 0;
    my $secret_name = 0;  # the line before named a secret: "- name: X_TOKEN", its value follows
    my $key = qr/[A-Za-z0-9_.\-]*(?:secret|token|password|passwd|credential|private[_\-]?key|access[_\-]?key|api[_\-]?key)[A-Za-z0-9_.\-]*/i;
    while (my $line = <STDIN>) {
      if ($secret_name && $line =~ s/^(\s*value:\s*).+$/$1\[REDACTED\]/) {
        $secret_name = 0;
        print $line;
        next;
      }
      $secret_name = $line =~ /^\s*-?\s*name:\s*["\x27]?$key["\x27]?\s*$/ ? 1 : 0;
      if ($in_key) {
        $in_key = 0 if $line =~ /-----END [A-Z ]*PRIVATE KEY-----/;
        next;
      }
      if ($line =~ /-----BEGIN [A-Z ]*PRIVATE KEY-----/) {
        print "[REDACTED PRIVATE KEY]\n";
        $in_key = 1 unless $line =~ /-----END [A-Z ]*PRIVATE KEY-----/;
        next;
      }
      $line =~ s/("$key"\s*:\s*")[^"]*/$1\[REDACTED\]/g;
      $line =~ s/(\b$key\b["\x27]?[ \t]*[:=][ \t]*["\x27]?)(?![ \t]*<set to)[^\s"\x27,;}]+/$1\[REDACTED\]/g;
      $line =~ s/\b(authorization|x-amz-security-token|x-amz-signature|proxy-authorization)(\s*[:=]\s*).*$/$1$2\[REDACTED\]/ig;
      $line =~ s/\b(Signature|Credential|X-Amz-Credential)=[^\s&,"]+/$1=[REDACTED]/g;
      $line =~ s/\bBearer\s+[^\s"]+/Bearer [REDACTED]/ig;
      $line =~ s/\beyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]*/[REDACTED JWT]/g;
      $line =~ s/\b(?:AKIA|ASIA)[A-Z0-9]{12,}\b/[REDACTED KEY ID]/g;
      $line =~ s{(?<![A-Za-z0-9/+=])([A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])}{
        my $w = $1; ($w =~ m{[/+]} && $w =~ /[a-z]/ && $w =~ /[A-Z]/) ? "[REDACTED]" : $w }ge;
      print $line;
    }'
}

errors=$bundle/errors.txt
: >"$errors"

# Runs kubectl with the given arguments; its output and errors, redacted, go to FILE (relative
# to the bundle). A failure is noted in errors.txt and in the file.
collect() {
  local name=$1 file=$bundle/$1
  shift
  mkdir -p "$(dirname "$file")"
  {
    echo "# kubectl $*"
    kubectl "$@" 2>&1
    local rc=$?
    ((rc == 0)) || echo "# kubectl exited with status $rc"
    exit $rc
  } | redact >"$file"
  local rc=${PIPESTATUS[0]}
  ((rc == 0)) || echo "$name: kubectl $* exited with status $rc" | redact >>"$errors"
  return $rc
}

# A name made safe for a file name.
safe() { printf '%s' "$1" | tr -c 'A-Za-z0-9._-' '_'; }

ns=(--namespace "$namespace")
echo "Collecting for node ${node@Q} and the controller in namespace ${namespace@Q} ..." >&2

{
  echo "collected: $stamp"
  echo "node: $node"
  echo "namespace: $namespace"
  echo "pvc: ${pvc:-none}"
  echo "pod: ${pod:-none}"
  kubectl version 2>&1
} | redact >"$bundle/summary.txt"

# The driver's objects and the namespace's recent events.
collect cluster/csidriver.yaml get csidriver efs.vellomir.io -o yaml
collect cluster/storageclasses.txt get storageclass -o wide
collect cluster/node.txt describe node "$node"
collect cluster/workloads.txt "${ns[@]}" get deployment,daemonset,pods -o wide
collect cluster/events.txt "${ns[@]}" get events --sort-by=.lastTimestamp
collect cluster/lease.yaml "${ns[@]}" get lease efs-vellomir-io -o yaml

# Version record, logs and description of one driver pod; metrics from the named port.
pod_basics() {
  local pod=$1 dir=$2 port_name=metrics
  collect "$dir/describe.txt" "${ns[@]}" describe pod "$pod"
  collect "$dir/version.json" "${ns[@]}" exec "$pod" -c vellomir -- vellomir -version
  local containers
  containers=$(kubectl "${ns[@]}" get pod "$pod" -o jsonpath='{.spec.containers[*].name}' 2>/dev/null)
  for c in $containers; do
    c=$(safe "$c")
    collect "$dir/logs/$c.log" "${ns[@]}" logs "$pod" -c "$c" --timestamps
    # Only containers that restarted have a previous run.
    if [[ $(kubectl "${ns[@]}" get pod "$pod" -o \
      jsonpath="{.status.containerStatuses[?(@.name==\"$c\")].restartCount}" 2>/dev/null) =~ ^[1-9] ]]; then
      collect "$dir/logs/$c.previous.log" "${ns[@]}" logs "$pod" -c "$c" --previous --timestamps
    fi
  done
  local port
  port=$(kubectl "${ns[@]}" get pod "$pod" -o \
    jsonpath="{.spec.containers[?(@.name==\"vellomir\")].ports[?(@.name==\"$port_name\")].containerPort}" \
    2>/dev/null)
  if [[ $port =~ ^[0-9]+$ ]]; then
    collect "$dir/metrics.txt" get --raw "/api/v1/namespaces/$namespace/pods/$pod:$port/proxy/metrics"
  else
    echo "$dir/metrics.txt: pod $pod has no metrics port" >>"$errors"
  fi
}

# The node plugin on the node.
node_pod=$(kubectl "${ns[@]}" get pods -l app=vellomir-node --field-selector "spec.nodeName=$node" \
  -o jsonpath='{.items[0].metadata.name}' 2>/dev/null)
if [[ -n $node_pod ]]; then
  dir=node/$(safe "$node_pod")
  pod_basics "$node_pod" "$dir"
  for f in mount.log mount-watchdog.log; do
    collect "$dir/efs-utils/$f" "${ns[@]}" exec "$node_pod" -c vellomir -- \
      tail -n 5000 "/var/log/amazon/efs/$f"
  done
  collect "$dir/efs-utils/efs-utils.conf" "${ns[@]}" exec "$node_pod" -c vellomir -- \
    cat /etc/amazon/efs/efs-utils.conf
  collect "$dir/efs-utils/state-files.txt" "${ns[@]}" exec "$node_pod" -c vellomir -- \
    ls -la /var/run/efs
  # The kernel's mount table as the driver sees it, kept to CSI targets and the helper's
  # mounts (NFS on 127.0.0.1 behind a TLS tunnel, or on a mount target's address).
  {
    echo "# /proc/self/mountinfo of $node_pod, lines of CSI targets and NFS mounts"
    kubectl "${ns[@]}" exec "$node_pod" -c vellomir -- cat /proc/self/mountinfo 2>&1 |
      grep -E 'kubernetes\.io~csi|efs\.vellomir\.io| - nfs4? |error|Error' || true
  } | redact >"$bundle/$dir/mounts.txt"
else
  echo "node: no vellomir-node pod on node $node in namespace $namespace" | tee -a "$errors" >&2
fi

# The controller: the Lease's holder leads; without a Lease, every replica.
leader=$(kubectl "${ns[@]}" get lease efs-vellomir-io -o jsonpath='{.spec.holderIdentity}' 2>/dev/null)
if [[ -n $leader ]] && kubectl "${ns[@]}" get pod "$leader" >/dev/null 2>&1; then
  controllers=$leader
else
  controllers=$(kubectl "${ns[@]}" get pods -l app=vellomir-controller \
    -o jsonpath='{.items[*].metadata.name}' 2>/dev/null)
fi
[[ -n $controllers ]] || echo "controller: no vellomir-controller pod in $namespace" >>"$errors"
for c in $controllers; do
  pod_basics "$c" "controller/$(safe "$c")"
done

# The claim, its volume, and the pod.
if [[ -n $pvc ]]; then
  pvc_ns=${pvc%%/*} pvc_name=${pvc#*/}
  collect "claim/pvc.txt" --namespace "$pvc_ns" describe pvc "$pvc_name"
  pv=$(kubectl --namespace "$pvc_ns" get pvc "$pvc_name" -o jsonpath='{.spec.volumeName}' 2>/dev/null)
  [[ -n $pv ]] && collect "claim/pv.yaml" get pv "$pv" -o yaml
fi
if [[ -n $pod ]]; then
  pod_ns=${pod%%/*} pod_name=${pod#*/}
  collect "claim/pod.txt" --namespace "$pod_ns" describe pod "$pod_name"
  # The volume condition and usage of the pod's volumes of this driver, when it runs on the
  # node collected.
  pod_node=$(kubectl --namespace "$pod_ns" get pod "$pod_name" -o jsonpath='{.spec.nodeName}' 2>/dev/null)
  uid=$(kubectl --namespace "$pod_ns" get pod "$pod_name" -o jsonpath='{.metadata.uid}' 2>/dev/null)
  if [[ -n $node_pod && $pod_node == "$node" && $uid =~ ^[0-9a-f-]+$ ]]; then
    claims=$(kubectl --namespace "$pod_ns" get pod "$pod_name" \
      -o jsonpath='{range .spec.volumes[*]}{.persistentVolumeClaim.claimName}{"\n"}{end}' 2>/dev/null)
    for claim in $claims; do
      volume=$(kubectl --namespace "$pod_ns" get pvc "$claim" -o jsonpath='{.spec.volumeName}' 2>/dev/null)
      [[ -n $volume ]] || continue
      driver=$(kubectl get pv "$volume" -o jsonpath='{.spec.csi.driver}' 2>/dev/null)
      handle=$(kubectl get pv "$volume" -o jsonpath='{.spec.csi.volumeHandle}' 2>/dev/null)
      [[ $driver == efs.vellomir.io && -n $handle ]] || continue
      collect "claim/stats-$(safe "$claim").txt" "${ns[@]}" exec "$node_pod" -c vellomir -- \
        vellomir-csi -endpoint unix:///csi/csi.sock stats "$handle" \
        "/var/lib/kubelet/pods/$uid/volumes/kubernetes.io~csi/$volume/mount"
    done
  fi
fi

mkdir -p "$(dirname -- "$output")"
if ! tar -C "$work" -czf "$output" "$(basename "$bundle")"; then
  echo "collect-diagnostics.sh: could not write ${output@Q}" >&2
  exit 1
fi
echo "Wrote $output ($(wc -l <"$errors") call(s) failed: see errors.txt in it)." >&2
echo "Secrets and tokens are redacted; read it through before you share it." >&2
