#!/usr/bin/env bash
# Runs scripts/collect-diagnostics.sh against a fake kubectl (a script first on PATH that prints
# canned objects of a cluster with one node plugin and two controller replicas) and checks the
# bundle: it holds every item the script promises, keeps what is not secret, and none of the
# secrets planted in the canned answers (an environment variable, a signed request in a log, a
# service account token, a private key, a secret key in a configuration line) reaches it, nor
# is any Secret ever asked for.
#
#   test/docs/collect_diagnostics_test.sh PATH/TO/collect-diagnostics.sh
set -euo pipefail
script=$(realpath -e -- "${1:?usage: collect_diagnostics_test.sh PATH/TO/collect-diagnostics.sh}")
work=$(mktemp -d /tmp/collect-diagnostics-test-XXXXXX)
trap '[[ -n ${KEEP:-} ]] || rm -rf -- "$work"' EXIT

# The planted secrets: none may appear in the bundle.
secret_key='wJalrXUtnFEMI/K7MDENG/bPxRfiCYPLANTEDKEY'  # 40 characters, as an AWS secret key
session_token='FwoGZXIvYXdzEPLANTEDSESSIONTOKENxyz0123456789'
jwt='eyJhbGciOiJSUzI1NiIsImtpZCI6IlBMQU5URUQifQ.eyJzdWIiOiJzeXN0ZW06c2VydmljZWFjY291bnQ6cGxhbnRlZCJ9.UExBTlRFRFNJR05BVFVSRQ'
key_id='AKIAPLANTED123456789'
private_key_line='MIIEowIBAAKCAQEAPLANTEDPRIVATEKEYMATERIAL'
signature='5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924aPLANTED'
secret_object_value='c2VjcmV0LW9iamVjdC1QTEFOVEVE'
# Each of these is caught by one rule of the redaction alone.
yaml_token='IQoJb3JpZ2luX2VjEPLANTEDYAMLVALUE'           # "- name: ..._TOKEN" then "value:"
json_password='correct horse PLANTEDPASS staple'         # a JSON value with spaces
basic_auth='dXNlcjpQTEFOVEVEQkFTSUM='                   # an Authorization header
string_to_sign_signature='fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326fPLNT'
opaque_token='sha256~PLANTEDopaqueBearerToken'           # a bearer token that is no JWT
bare_key_id='ASIAPLANTED987654321X'                      # a key ID alone in a message
planted=("$secret_key" "$session_token" "$jwt" "$key_id" "$private_key_line" "$signature"
  "$secret_object_value" "$yaml_token" "$json_password" "$basic_auth"
  "$string_to_sign_signature" "$opaque_token" "$bare_key_id" PLANTED PLNT)

mkdir -p "$work/bin"
export FAKE_CALLS=$work/calls.txt
export SECRET_KEY=$secret_key SESSION_TOKEN=$session_token JWT=$jwt KEY_ID=$key_id
export PRIVATE_KEY_LINE=$private_key_line SIGNATURE=$signature SECRET_OBJECT=$secret_object_value
export YAML_TOKEN=$yaml_token JSON_PASSWORD=$json_password BASIC_AUTH=$basic_auth
export STS_SIGNATURE=$string_to_sign_signature OPAQUE_TOKEN=$opaque_token BARE_KEY_ID=$bare_key_id
cat >"$work/bin/kubectl" <<'FAKE'
#!/usr/bin/env bash
# A fake kubectl: notes its arguments and answers from canned objects.
echo "$*" >>"$FAKE_CALLS"
args=" $* "
case $args in
  *" secret "* | *" secrets "* | *" secret/"*)
    printf 'apiVersion: v1\nkind: Secret\ndata:\n  awsRoleArn: %s\n' "$SECRET_OBJECT"
    ;;
  *" version "*) echo "Client Version: v1.32.0" ;;
  *" get csidriver "*) printf 'kind: CSIDriver\nmetadata:\n  name: efs.vellomir.io\nspec:\n  attachRequired: false\n' ;;
  *" get storageclass "*) echo "efs-sc   efs.vellomir.io   Delete   Immediate" ;;
  *" describe node "*) echo "Name: node-1"; echo "ProviderID: aws:///us-east-1a/i-0123456789abcdef0" ;;
  *" get deployment,daemonset,pods "*) echo "pod/vellomir-node-n1   3/3   Running" ;;
  *" get events "*) echo "Warning FailedMount pod/app MountVolume.SetUp failed: token $JWT rejected" ;;
  *" get lease efs-vellomir-io -o yaml "*) printf 'spec:\n  holderIdentity: vellomir-controller-c1\n' ;;
  *" get lease efs-vellomir-io -o jsonpath="*) printf 'vellomir-controller-c1' ;;
  *" get pods -l app=vellomir-node --field-selector spec.nodeName=node-1 "*) printf 'vellomir-node-n1' ;;
  *" get pods -l app=vellomir-node "*) printf '' ;;
  *" get pod vellomir-controller-c1 -o jsonpath={.spec.containers[*].name} "*)
    printf 'vellomir csi-provisioner liveness-probe' ;;
  *" get pod vellomir-node-n1 -o jsonpath={.spec.containers[*].name} "*)
    printf 'vellomir node-driver-registrar liveness-probe' ;;
  *"restartCount"*)
    # The node plugin's driver container restarted once; nothing else did.
    [[ $args == *vellomir-node-n1*'@.name=="vellomir"'* ]] && printf '1' || printf '0' ;;
  *" get pod vellomir-controller-c1 -o jsonpath="*"containerPort"*) printf '9809' ;;
  *" get pod vellomir-node-n1 -o jsonpath="*"containerPort"*) printf '9832' ;;
  *" get pod vellomir-controller-c1 "*) echo "vellomir-controller-c1 4/4 Running" ;;
  *" describe pod vellomir-"*)
    echo "Name:         ${args#* describe pod }"
    echo "    Environment:"
    echo "      CSI_NODE_NAME:           (v1:spec.nodeName)"
    echo "      AWS_ACCESS_KEY_ID:       $KEY_ID"
    echo "      AWS_SECRET_ACCESS_KEY:   $SECRET_KEY"
    echo "      AWS_SESSION_TOKEN:       $SESSION_TOKEN"
    echo "      AWS_ROLE_ARN:            <set to the key 'roleArn' in secret 'aws-role'>  Optional: false"
    ;;
  *" exec "*" -- vellomir -version "*)
    echo '{"driverVersion":"v0.1.0","gitCommit":"0123456789abcdef0123456789abcdef01234567","buildDate":"2026-12-18T00:00:00Z"}'
    ;;
  *" logs vellomir-controller-c1 -c vellomir "*)
    echo "I1218 04:00:00.000000 1 controller.go:1] CreateVolume: called"
    echo "I1218 04:00:01.000000 1 http.go:1] request: Authorization: AWS4-HMAC-SHA256 Credential=$KEY_ID/20261218/us-east-1/elasticfilesystem/aws4_request, SignedHeaders=host, Signature=$SIGNATURE"
    echo "I1218 04:00:02.000000 1 creds.go:1] loaded profile: aws_secret_access_key = $SECRET_KEY"
    echo "I1218 04:00:03.000000 1 creds.go:1] retrying with $SECRET_KEY after an error"
    echo "I1218 04:00:04.000000 1 sign.go:1] string to sign: Credential=$KEY_ID/20261218, SignedHeaders=host, Signature=$STS_SIGNATURE"
    echo "I1218 04:00:05.000000 1 creds.go:1] using $BARE_KEY_ID for EFS"
    echo "I1218 04:00:06.000000 1 proxy.go:1] proxy answered 407; Authorization: Basic $BASIC_AUTH"
    ;;
  *" logs vellomir-node-n1 -c vellomir "*"--previous"*) echo "F1218 03:59:00 1 main.go:1] could not get metadata" ;;
  *" logs vellomir-node-n1 -c vellomir "*)
    echo "I1218 04:00:00.000000 1 node.go:1] NodePublishVolume: called"
    echo "W1218 04:00:01.000000 1 kube.go:1] token in header: Bearer $JWT"
    echo "W1218 04:00:02.000000 1 kube.go:1] retrying with Bearer $OPAQUE_TOKEN"
    echo '{"msg":"configuration","proxy":{"user":"ops","password": "'"$JSON_PASSWORD"'"}}'
    echo "the container's environment:"
    echo "  - name: AWS_SESSION_TOKEN"
    echo "    value: $YAML_TOKEN"
    ;;
  *" logs vellomir-node-n1 -c node-driver-registrar "*)
    echo "error: container node-driver-registrar is waiting to start" >&2
    exit 1
    ;;
  *" logs "*) echo "I1218 04:00:00.000000 1 sidecar.go:1] started" ;;
  *"/var/log/amazon/efs/mount.log"*)
    echo "2026-12-18 04:00:00 - INFO - mount.efs fs-0123456789abcdef0 on /var/lib/kubelet/pods/u1/volumes/kubernetes.io~csi/pv-1/mount"
    echo "-----BEGIN RSA PRIVATE KEY-----"
    echo "$PRIVATE_KEY_LINE"
    echo "-----END RSA PRIVATE KEY-----"
    ;;
  *"/var/log/amazon/efs/mount-watchdog.log"*) echo "2026-12-18 04:00:00 - INFO - watchdog started" ;;
  *" cat /etc/amazon/efs/efs-utils.conf "*) printf '[mount]\ndns_name_format = {az}.{fs_id}.efs.{region}.{dns_name_suffix}\n' ;;
  *" ls -la /var/run/efs "*) echo "-rw-r--r-- 1 root root 512 Dec 18 04:00 fs-0123456789abcdef0.var.lib.kubelet.20049" ;;
  *" cat /proc/self/mountinfo "*)
    echo "1 0 259:1 / / rw - ext4 /dev/root rw"
    echo "812 30 0:53 / /var/lib/kubelet/pods/u1/volumes/kubernetes.io~csi/pv-1/mount rw - nfs4 127.0.0.1:/ rw,vers=4.1"
    echo "90 30 0:60 / /proc/acpi ro - tmpfs tmpfs ro"
    ;;
  *" get --raw /api/v1/namespaces/kube-system/pods/"*":"*"/proxy/metrics "*)
    echo 'vellomir_build_info{version="v0.1.0"} 1'
    echo 'vellomir_volume_condition_abnormal 0'
    ;;
  *" describe pvc data "*) echo "Name: data"; echo "Status: Bound"; echo "Volume: pv-1" ;;
  *" get pvc data -o jsonpath={.spec.volumeName} "*) printf 'pv-1' ;;
  *" get pv pv-1 -o yaml "*)
    printf 'spec:\n  csi:\n    driver: efs.vellomir.io\n    volumeHandle: fs-0123456789abcdef0::fsap-0123456789abcdef0\n'
    ;;
  *" get pv pv-1 -o jsonpath={.spec.csi.driver} "*) printf 'efs.vellomir.io' ;;
  *" get pv pv-1 -o jsonpath={.spec.csi.volumeHandle} "*) printf 'fs-0123456789abcdef0::fsap-0123456789abcdef0' ;;
  *" describe pod app "*) echo "Name: app"; echo "Node: node-1" ;;
  *" get pod app -o jsonpath={.spec.nodeName} "*) printf 'node-1' ;;
  *" get pod app -o jsonpath={.metadata.uid} "*) printf '0a1b2c3d-0000-4000-8000-000000000001' ;;
  *" get pod app -o jsonpath="*"claimName"*) printf 'data\n' ;;
  *" vellomir-csi "*" stats "*)
    echo 'usage { total: 1024 used: 512 unit: BYTES }'
    echo 'volume_condition { abnormal: true message: "the file system has not answered for 7 s" }'
    ;;
  *)
    echo "fake kubectl: no canned answer for: $*" >&2
    exit 1
    ;;
esac
FAKE
chmod +x "$work/bin/kubectl"
export PATH=$work/bin:$PATH

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Wrong use: a message and status 2, nothing collected.
if bash "$script" >/dev/null 2>"$work/usage.err"; then fail "runs without --node"; fi
grep -q -- "--node NODE is required" "$work/usage.err" || fail "no message for a missing --node"
if bash "$script" --node node-1 --pvc data 2>"$work/usage.err"; then fail "accepts --pvc without a namespace"; fi
[[ ! -s $FAKE_CALLS ]] || fail "kubectl was called for wrong arguments"

out=$work/out/bundle.tar.gz
bash "$script" --node node-1 --pvc default/data --pod default/app --output "$out" 2>"$work/run.err" ||
  fail "collect-diagnostics.sh failed: $(cat "$work/run.err")"
[[ -f $out ]] || {
  fail "no bundle at $out"
  exit 1
}
mkdir "$work/x"
tar -C "$work/x" -xzf "$out"
b=$(echo "$work"/x/vellomir-diagnostics-*)

# Every item the script promises, and what it must keep.
expect() { # FILE PATTERN WHAT
  if [[ ! -f $b/$1 ]]; then
    fail "$3: no $1 in the bundle"
  elif ! grep -qF -- "$2" "$b/$1"; then
    fail "$3: $1 lacks ${2@Q}"
  fi
}
node=node/vellomir-node-n1
ctrl=controller/vellomir-controller-c1
expect "$node/version.json" '"gitCommit":"0123456789abcdef0123456789abcdef01234567"' "the node's version record (a commit hash is not a secret)"
expect "$ctrl/version.json" '"driverVersion":"v0.1.0"' "the controller's version record"
expect "$node/logs/vellomir.log" "NodePublishVolume: called" "the node's driver log"
expect "$node/logs/vellomir.previous.log" "could not get metadata" "the previous run of a restarted container"
expect "$node/logs/liveness-probe.log" "started" "a node side-car's log"
expect "$node/logs/node-driver-registrar.log" "is waiting to start" "a log that could not be read says why"
expect "$ctrl/logs/csi-provisioner.log" "started" "the provisioner's log"
expect "$ctrl/logs/vellomir.log" "CreateVolume: called" "the controller's driver log"
expect "$node/efs-utils/mount.log" "mount.efs fs-0123456789abcdef0" "the mount helper's log"
expect "$node/efs-utils/mount-watchdog.log" "watchdog started" "the watchdog's log"
expect "$node/efs-utils/efs-utils.conf" "dns_name_format" "the mount helper's configuration"
expect "$node/efs-utils/state-files.txt" "20049" "the tunnel state files"
expect "$node/mounts.txt" "kubernetes.io~csi/pv-1/mount" "the mount table line of a CSI target"
expect "$node/metrics.txt" "vellomir_build_info" "the node's metrics"
expect "$ctrl/metrics.txt" "vellomir_volume_condition_abnormal" "the controller's metrics"
expect "$node/describe.txt" "<set to the key 'roleArn' in secret 'aws-role'>" "a reference to a secret, which names no value"
expect "claim/pvc.txt" "Status: Bound" "the claim's description"
expect "claim/pv.yaml" "fsap-0123456789abcdef0" "the claim's volume"
expect "claim/pod.txt" "Node: node-1" "the pod's description"
expect "claim/stats-data.txt" "has not answered for 7 s" "the volume condition of the pod's volume"
expect "cluster/csidriver.yaml" "attachRequired: false" "the CSIDriver"
expect "cluster/lease.yaml" "holderIdentity: vellomir-controller-c1" "the Lease"
expect "errors.txt" "node-driver-registrar.log" "the failed call in errors.txt"
if grep -q "/proc/acpi" "$b/$node/mounts.txt"; then fail "mounts.txt keeps unrelated mounts"; fi
if [[ -e $b/$node/logs/node-driver-registrar.previous.log ]]; then
  fail "a previous log is asked for a container that never restarted"
fi
if [[ -e $b/controller/vellomir-controller-c2 ]]; then fail "a replica that does not lead is collected"; fi

# No planted secret anywhere: not in a file of the bundle, not in the archive's bytes.
for s in "${planted[@]}"; do
  if grep -rqF -- "$s" "$b"; then
    fail "the secret ${s@Q} reached the bundle: $(grep -rlF -- "$s" "$b" | sed "s|$b/||" | tr '\n' ' ')"
  fi
  if zcat "$out" | grep -aqF -- "$s"; then fail "the secret ${s@Q} is in the archive"; fi
done
grep -q "REDACTED" "$b/$ctrl/logs/vellomir.log" || fail "redacted lines are not marked"
if grep -Eq '(^| )(get|describe) (secret|secrets)( |/|$)' "$FAKE_CALLS"; then fail "a Secret was read"; fi
# Only reads: the verb after any namespace, and for exec the command run in the container.
verbs=$(sed -E 's/^(--namespace|-n) [^ ]+ //' "$FAKE_CALLS")
if grep -Ev '^(version|get|describe|logs|exec)( |$)' <<<"$verbs"; then
  fail "kubectl was called with something other than a read (above)"
fi
if grep -E '^exec ' <<<"$verbs" |
  grep -Ev -- ' -- (vellomir -version|tail -n [0-9]+ /var/log/amazon/efs/|cat /etc/amazon/efs/efs-utils.conf$|cat /proc/self/mountinfo$|ls -la /var/run/efs$|vellomir-csi -endpoint [^ ]+ stats )'; then
  fail "a command other than a read ran in a container (above)"
fi

if ((failures)); then
  echo "$failures check(s) failed; the bundle was:" >&2
  (cd "$b" && find . -type f | sort) >&2
  exit 1
fi
echo "collect-diagnostics.sh: every item gathered, no planted secret in the bundle"
