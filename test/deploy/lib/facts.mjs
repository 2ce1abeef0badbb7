// What the manifests are checked against, taken from the driver itself: its flags (from the
// built binary's -h), its name, the directories it writes and the API calls its code makes.
// Read from the sources, so that a change there that the manifests do not follow fails.
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { parse as parseYaml } from "yaml";

// The first group of `pattern` in the file, or an error naming what was looked for.
function extract(repo, file, pattern, what) {
  const match = readFileSync(join(repo, file), "utf8").match(pattern);
  if (!match) throw new Error(`${file}: cannot find ${what} (${pattern})`);
  return match[1];
}

// The flags of `vellomir -h`: name -> { bool, default (text or undefined), help }.
export function parseDriverHelp(text) {
  const flags = new Map();
  let current = null;
  for (const line of text.split("\n")) {
    const head = line.match(/^ {2}-(\S+)(?: (\S+))?$/);
    if (head) {
      current = { bool: head[2] === undefined, default: undefined, help: "" };
      flags.set(head[1], current);
    } else if (current && line.startsWith("    \t")) {
      current.help += line.trim() + " ";
    }
  }
  for (const flag of flags.values()) {
    const d = flag.help.match(/\(default (?:"([^"]*)"|(\S+))\)\s*$/);
    if (d) flag.default = d[1] ?? d[2];
  }
  return flags;
}

// The usage text, which goes to standard error with exit status 0.
function driverUsage(binary) {
  const run = spawnSync(binary, ["-h"], { encoding: "utf8" });
  if (run.error || run.status !== 0) {
    throw new Error(`${binary} -h: ${run.error?.message ?? `exit status ${run.status}`}`);
  }
  return run.stderr;
}

function sourceFiles(dir) {
  const files = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files.push(...sourceFiles(path));
    else if (name.endsWith(".cc") && !name.endsWith("_test.cc")) files.push(path);
  }
  return files;
}

// HTTP method of a call on one named object -> the RBAC verb it needs.
const VERB_OF_METHOD = {
  GET: "get",
  PATCH: "patch",
  PUT: "update",
  POST: "create",
  DELETE: "delete",
};

// Every call the Kubernetes client can make ({ method, verb, group, resource }) and the files
// outside pkg/kube that call it.
function kubeCalls(repo) {
  const client = readFileSync(join(repo, "pkg/kube/rest_client.cc"), "utf8");
  const calls = [];
  const fn = /RestClient::(\w+)\(([\s\S]*?)\n}\n/g;
  for (const [, method, body] of client.matchAll(fn)) {
    const request = body.match(/Do\(ctx, "([A-Z]+)", "(\/[^"]*)"[\s\S]*?, "([a-z]+)", name/);
    if (!request) continue;
    const [, httpMethod, path, resource] = request;
    const verb = VERB_OF_METHOD[httpMethod];
    if (!verb) throw new Error(`pkg/kube/rest_client.cc: ${method} uses ${httpMethod}`);
    // Core API paths begin with /api/v1; group APIs with /apis/GROUP/VERSION.
    const group = path.startsWith("/apis/") ? path.split("/")[2] : "";
    calls.push({ method, verb, group, resource, callers: [] });
  }
  if (calls.length === 0) throw new Error("pkg/kube/rest_client.cc: no API call found");
  for (const file of [...sourceFiles(join(repo, "pkg")), ...sourceFiles(join(repo, "cmd"))]) {
    const rel = relative(repo, file);
    if (rel.startsWith("pkg/kube/")) continue;
    const text = readFileSync(file, "utf8");
    for (const call of calls) {
      if (new RegExp(`(->|\\.)${call.method}\\(`).test(text)) call.callers.push(rel);
    }
  }
  return calls;
}

// The AWS API operations the code sends, as IAM actions.
function awsActions(repo) {
  const actions = new Set();
  const efs = readFileSync(join(repo, "pkg/cloud/aws/efs_client.cc"), "utf8");
  for (const [, op] of efs.matchAll(/Send\(ctx, "(\w+)"/g)) actions.add(`elasticfilesystem:${op}`);
  // CreateAccessPoint tags the access point it creates, which IAM authorises as TagResource.
  if (/"Tags"/.test(efs)) actions.add("elasticfilesystem:TagResource");
  const sts = readFileSync(join(repo, "pkg/cloud/aws/sts_client.cc"), "utf8");
  for (const [, op] of sts.matchAll(/Call\(ctx, "(\w+)"/g)) {
    // Web identity credentials are granted by the role's trust policy; the call is unsigned
    // and needs no permission of the caller.
    if (op !== "AssumeRoleWithWebIdentity") actions.add(`sts:${op}`);
  }
  return actions;
}

// The one source file of that name below pkg/, wherever the folders put it.
function pkgSource(repo, name) {
  const found = sourceFiles(join(repo, "pkg")).filter((f) => f.endsWith(`/${name}`));
  if (found.length !== 1) throw new Error(`pkg/: expected one ${name}, found ${found.length}`);
  return relative(repo, found[0]);
}

// Parameter and volume-context keys the driver reads: the quoted words of the given sources.
function quotedWords(repo, names) {
  const words = new Set();
  for (const name of names) {
    const text = readFileSync(join(repo, pkgSource(repo, name)), "utf8");
    for (const [, word] of text.matchAll(/"([A-Za-z][A-Za-z0-9./-]*)"/g)) words.add(word);
  }
  return words;
}

// The storage class parameters and provisioner secret keys CreateVolume and DeleteVolume read,
// by the forms the code reads them with: Find/IntParam/Param(params, "key"),
// params.find("key"), the uid/gid pair, the file system ID keys' constants and
// Find(secrets, "key"). Keys the provisioning side-car adds (csi.storage.k8s.io/...) are not
// the storage class's.
function storageClassReads(repo) {
  const parameters = new Set();
  const secretKeys = new Set();
  const forms = [
    /\b(?:Find|IntParam|Param)\((?:params|volumeParams), "([^"]+)"\)/g,
    /\b(?:params|volumeParams)\.find\("([^"]+)"\)/g,
    /std::pair\{"(\w+)", &ids\./g,
    /constexpr char k\w+\[\] = "(\w+)";/g,
  ];
  for (const name of ["controller.cc", "access_point_directory.cc", "filesystem_id_finder.cc"]) {
    const text = readFileSync(join(repo, pkgSource(repo, name)), "utf8");
    for (const form of forms) for (const [, key] of text.matchAll(form)) parameters.add(key);
    for (const [, key] of text.matchAll(/\bFind\(secrets, "([^"]+)"\)/g)) secretKeys.add(key);
  }
  for (const key of parameters) if (key.startsWith("csi.storage.k8s.io/")) parameters.delete(key);
  return { parameters, secretKeys };
}

export function loadFacts(repo, binary) {
  const help = parseDriverHelp(driverUsage(binary));
  const legacy = help.get("efs-utils-config-legacy-dir-path");
  return {
    repo,
    driverFlags: help,
    driverName: extract(
      repo,
      "pkg/driver/driver.h",
      /kDriverName\[\] = "([^"]+)"/,
      "the driver name",
    ),
    projectVersion:
      "v" + extract(repo, "CMakeLists.txt", /project\(vellomir VERSION ([0-9.]+)/, "the version"),
    // The fixed directories the driver writes on a node, besides those its flags name.
    stateDir: extract(
      repo,
      "cmd/vellomir/main.cc",
      /"VELLOMIR_EFS_STATE_DIR", "([^"]+)"/,
      "the state dir",
    ),
    // The host directory the legacy configuration directory stands for, as its help says.
    legacyHostDir: legacy?.help.match(/mounted from the host path (\S+)/)?.[1],
    kubeCalls: kubeCalls(repo),
    awsActions: awsActions(repo),
    storageClassParameters: quotedWords(repo, [
      "controller.cc",
      "filesystem_id_finder.cc",
      "access_point_directory.cc",
    ]),
    storageClassReads: storageClassReads(repo),
    volumeContextKeys: quotedWords(repo, ["node_publish.cc"]),
    sidecars: parseYaml(
      readFileSync(join(repo, "deploy/kubernetes/base/sidecar-flags.yaml"), "utf8"),
    ),
  };
}
