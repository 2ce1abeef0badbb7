// The project's own checks of the rendered manifests: mistakes that schemas cannot see. Each
// check takes the objects (and the facts of facts.mjs) and returns its problems as texts; no
// problem means the manifests pass.
import { posix } from "node:path";

import { hardeningProblems, restrictedProblems } from "./hardening.mjs";

const DRIVER_IMAGE = "vellomir";

// The helper's log directory: not written by the driver, but read when mounts fail, so it is
// kept on the node.
const HELPER_LOG_DIR = "/var/log/amazon/efs";

// ---------------------------------------------------------------------------------------------
// Reading the objects

export function workloads(objects) {
  return objects
    .filter((o) => o.kind === "Deployment" || o.kind === "DaemonSet")
    .map((o) => ({
      kind: o.kind,
      name: o.metadata.name,
      namespace: o.metadata.namespace ?? "default",
      labels: o.spec.template.metadata?.labels ?? {},
      pod: o.spec.template.spec,
    }));
}

// An image reference is NAME[:TAG][@DIGEST]; a digest pins the image, and the tag beside it
// still says which release it is.
const withoutDigest = (image) => image.replace(/@.*$/, "");

function imageName(image) {
  const ref = withoutDigest(image);
  const at = ref.lastIndexOf(":");
  const slash = ref.lastIndexOf("/");
  return at > slash ? ref.slice(0, at) : ref;
}

function imageTag(image) {
  const ref = withoutDigest(image);
  const at = ref.lastIndexOf(":");
  return at > ref.lastIndexOf("/") ? ref.slice(at + 1) : undefined;
}

function isDriver(container) {
  return posix.basename(imageName(container.image)) === DRIVER_IMAGE;
}

function driverContainer(workload) {
  return workload.pod.containers.find(isDriver);
}

// A container's arguments as flags: { name, value } (value undefined when given alone), or a
// problem for an argument that is no flag. Both single and double dashes are flags.
export function parseArgs(args = []) {
  const flags = [];
  const problems = [];
  for (const arg of args) {
    const m = String(arg).match(/^--?([A-Za-z0-9][\w.-]*)(?:=([\s\S]*))?$/);
    if (m) flags.push({ name: m[1], value: m[2] });
    else problems.push(`argument ${JSON.stringify(arg)} is not a flag`);
  }
  return { flags, problems };
}

// The container's arguments as the kubelet passes them: $(NAME) of a variable with a literal
// value in the container's env is replaced by the value, $$ by $.
export function expandedArgs(container) {
  const env = new Map(
    (container.env ?? []).filter((e) => e.value !== undefined).map((e) => [e.name, e.value]),
  );
  return (container.args ?? []).map((arg) =>
    String(arg).replace(/\$\$|\$\(([A-Za-z_][A-Za-z0-9_]*)\)/g, (whole, name) =>
      whole === "$$" ? "$" : (env.get(name) ?? whole),
    ),
  );
}

function flagValue(container, name) {
  return parseArgs(expandedArgs(container)).flags.find((f) => f.name === name)?.value;
}

// "HOST:PORT" (or "[IPV6]:PORT", ":PORT") -> { host, port }; host "" means every address.
export function splitHostPort(address) {
  const m = String(address).match(/^(?:\[([^\]]*)\]|([^:]*)):(\d+)$/);
  return m ? { host: m[1] ?? m[2], port: Number(m[3]) } : null;
}

const isLoopback = (host) => host === "localhost" || /^127\./.test(host) || host === "::1";

// The kubelet's directory the manifests are checked for (components/kubelet-dir moves it).
const kubeletDir = (facts) => facts.kubeletDir ?? "/var/lib/kubelet";

// The value a driver flag has in a container: its argument, else the driver's default.
function driverFlag(container, name, facts) {
  return flagValue(container, name) ?? facts.driverFlags.get(name)?.default;
}

// The socket path of a unix:// endpoint, as the driver reads it (the URL's host is the first
// path element).
export function unixSocketPath(endpoint) {
  const m = String(endpoint).match(/^unix:\/\/([^/]*)(\/.*)?$/i);
  if (!m) return null;
  return posix.normalize(posix.join("/", m[1], m[2] ?? "")).replace(/(.)\/$/, "$1");
}

function volumeOf(pod, container, mountPath) {
  const mount = (container.volumeMounts ?? []).find((m) => m.mountPath === mountPath);
  return mount && { mount, volume: (pod.volumes ?? []).find((v) => v.name === mount.name) };
}

// The mount of `container` whose directory holds `path`.
function mountHolding(container, path) {
  return (container.volumeMounts ?? [])
    .filter((m) => path === m.mountPath || path.startsWith(m.mountPath.replace(/\/?$/, "/")))
    .sort((a, b) => b.mountPath.length - a.mountPath.length)[0];
}

function portNumber(container, port) {
  if (typeof port === "number") return port;
  return (container.ports ?? []).find((p) => p.name === port)?.containerPort;
}

function trimSlash(path) {
  return path.length > 1 ? path.replace(/\/+$/, "") : path;
}

// ---------------------------------------------------------------------------------------------
// Flags

// Every argument of a driver container is a flag of the driver, in a form its parser reads to
// the end: parsing stops at the first argument that is no flag, and a flag with a value must
// be written -name=value.
export function checkDriverArgs(objects, facts) {
  const problems = [];
  for (const w of workloads(objects)) {
    for (const c of w.pod.containers.filter(isDriver)) {
      problems.push(...driverArgProblems(`${w.name}/${c.name}`, c.args, facts));
    }
  }
  return problems;
}

export function driverArgProblems(where, args, facts) {
  const { flags, problems } = parseArgs(args);
  const out = problems.map((p) => `${where}: ${p}`);
  for (const { name, value } of flags) {
    const flag = facts.driverFlags.get(name);
    if (!flag) out.push(`${where}: the driver has no flag -${name}`);
    else if (!flag.bool && value === undefined) out.push(`${where}: -${name} needs =VALUE`);
  }
  return out;
}

// Arguments written as comments in the source manifests ("# - --flag"), for the flags an
// operator is told to uncomment: attributed to the container whose image line comes before.
export function commentedArgs(sourceText) {
  const found = [];
  let image = null;
  for (const line of sourceText.split("\n")) {
    const img = line.match(/^\s*image:\s*(\S+)/);
    if (img) image = img[1];
    const arg = line.match(/^\s*#\s*-\s*(?:"(-[^"]*)"|(-\S.*?))\s*$/);
    if (arg && image) found.push({ image, arg: arg[1] ?? arg[2] });
  }
  return found;
}

// The table entry of a side-car image at its pinned tag, or a problem.
function sidecarEntry(image, facts) {
  const name = imageName(image);
  const tag = imageTag(image);
  const key = Object.keys(facts.sidecars).find((k) => posix.basename(k) === posix.basename(name));
  if (!key) return { problem: `${image}: not a side-car listed in sidecar-flags.yaml` };
  if (!tag || !facts.sidecars[key][tag]) {
    return { problem: `${image}: sidecar-flags.yaml has no entry for ${key} ${tag ?? "(no tag)"}` };
  }
  return { entry: facts.sidecars[key][tag] };
}

// Every side-car argument is a flag that the pinned release documents.
export function checkSidecarArgs(objects, facts) {
  const problems = [];
  for (const w of workloads(objects)) {
    for (const c of w.pod.containers.filter((c) => !isDriver(c))) {
      const where = `${w.name}/${c.name}`;
      const { entry, problem } = sidecarEntry(c.image, facts);
      if (problem) {
        problems.push(`${where}: ${problem}`);
        continue;
      }
      const parsed = parseArgs(c.args);
      problems.push(...parsed.problems.map((p) => `${where}: ${p}`));
      for (const { name } of parsed.flags) {
        if (!entry.flags.includes(name))
          problems.push(`${where}: ${c.image} has no flag --${name}`);
      }
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Images

// Every image names a version; with `driverTag`, the driver's is that one.
export function checkImages(objects, { driverTag } = {}) {
  const problems = [];
  for (const w of workloads(objects)) {
    for (const c of w.pod.containers) {
      const tag = imageTag(c.image);
      const digest = c.image.includes("@sha256:");
      if (isDriver(c)) {
        if (driverTag && tag !== driverTag) {
          problems.push(`${w.name}/${c.name}: image ${c.image}, expected tag ${driverTag}`);
        }
      } else if (!digest && (!tag || tag === "latest")) {
        problems.push(`${w.name}/${c.name}: image ${c.image} is not pinned to a version`);
      }
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// The CSIDriver object

export function checkCsiDriver(objects, facts) {
  const drivers = objects.filter((o) => o.kind === "CSIDriver");
  if (drivers.length !== 1) return [`expected one CSIDriver, found ${drivers.length}`];
  const [d] = drivers;
  const problems = [];
  if (d.metadata.name !== facts.driverName) {
    problems.push(`CSIDriver ${d.metadata.name}: the driver calls itself ${facts.driverName}`);
  }
  // Nothing is attached, and NodePublishVolume reads no pod information.
  if (d.spec?.attachRequired !== false) problems.push("CSIDriver: attachRequired must be false");
  if (d.spec?.podInfoOnMount !== false) problems.push("CSIDriver: podInfoOnMount must be false");
  if (!d.spec?.fsGroupPolicy) problems.push("CSIDriver: fsGroupPolicy must be chosen explicitly");
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Node host paths

// Every directory the driver (and the mount helper it runs) writes on a node is mounted from
// the host into the node plugin's driver container, with the propagation and privilege the
// mounts need; and nothing hides the static files that come with the image.
export function checkNodeHostPaths(objects, facts) {
  const problems = [];
  const nodes = workloads(objects).filter((w) => w.kind === "DaemonSet");
  if (nodes.length !== 1) return [`expected one node DaemonSet, found ${nodes.length}`];
  const [w] = nodes;
  const c = driverContainer(w);
  if (!c) return [`${w.name}: no driver container`];
  const where = `${w.name}/${c.name}`;

  const hostPathAt = (path) => {
    const found = volumeOf(w.pod, c, path);
    return found?.volume?.hostPath ? trimSlash(found.volume.hostPath.path) : undefined;
  };
  const required = [
    // Volumes are mounted below the kubelet's pod directories, at the paths the kubelet
    // names on the host.
    { path: kubeletDir(facts), host: kubeletDir(facts), why: "volume targets" },
    {
      path: driverFlag(c, "efs-utils-config-dir-path", facts),
      why: "the mount helper's configuration (efs-utils-config-dir-path)",
    },
    {
      path: driverFlag(c, "efs-utils-config-legacy-dir-path", facts),
      host: facts.legacyHostDir,
      why: "the host's own helper configuration (efs-utils-config-legacy-dir-path)",
    },
    { path: facts.stateDir, host: facts.stateDir, why: "the helper's tunnel state" },
    { path: HELPER_LOG_DIR, host: HELPER_LOG_DIR, why: "the helper's logs" },
  ];
  for (const { path, host, why } of required) {
    const actual = hostPathAt(trimSlash(path));
    if (actual === undefined)
      problems.push(`${where}: ${path} (${why}) is not mounted from the host`);
    else if (host && actual !== trimSlash(host)) {
      problems.push(`${where}: ${path} (${why}) comes from host ${actual}, not ${host}`);
    }
  }

  const kubelet = volumeOf(w.pod, c, kubeletDir(facts))?.mount;
  if (kubelet && kubelet.mountPropagation !== "Bidirectional") {
    problems.push(
      `${where}: ${kubeletDir(facts)} needs mountPropagation Bidirectional, so that ` +
        "the volumes mounted there reach the host",
    );
  }
  if (c.securityContext?.privileged !== true) {
    problems.push(`${where}: must be privileged to mount and to propagate mounts`);
  }

  const staticFiles = trimSlash(driverFlag(c, "efs-utils-static-files-path", facts));
  const hiding = mountHolding(c, staticFiles);
  if (hiding) {
    problems.push(
      `${where}: the mount at ${hiding.mountPath} hides the image's static files ` +
        `${staticFiles}`,
    );
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Sockets and probes

// The driver, its side-cars and the kubelet agree on the socket: side-cars reach the path the
// driver listens on through the same volume, and on nodes the registrar tells the kubelet the
// host path of that socket in the kubelet's plugin directory for this driver.
export function checkSockets(objects, facts) {
  const problems = [];
  for (const w of workloads(objects)) {
    const c = driverContainer(w);
    if (!c) {
      problems.push(`${w.name}: no driver container`);
      continue;
    }
    const endpoint = driverFlag(c, "endpoint", facts);
    const socket = unixSocketPath(endpoint);
    if (!socket) {
      problems.push(`${w.name}: the driver's endpoint ${endpoint} is not a unix socket`);
      continue;
    }
    const socketDir = posix.dirname(socket);
    const shared = volumeOf(w.pod, c, socketDir);
    if (!shared?.volume) {
      problems.push(`${w.name}/${c.name}: the socket directory ${socketDir} is not a volume`);
      continue;
    }
    for (const s of w.pod.containers.filter((s) => s !== c)) {
      const address = flagValue(s, "csi-address");
      if (address === undefined) continue;
      if (address !== socket) {
        problems.push(
          `${w.name}/${s.name}: --csi-address=${address}, the driver listens on ${socket}`,
        );
      }
      const mount = volumeOf(w.pod, s, posix.dirname(address))?.mount;
      if (mount?.name !== shared.mount.name) {
        problems.push(
          `${w.name}/${s.name}: ${posix.dirname(address)} is not the driver's ` +
            `socket volume ${shared.mount.name}`,
        );
      }
    }
    if (w.kind === "DaemonSet") problems.push(...registrationProblems(w, shared, socket, facts));
    problems.push(...probeProblems(w, c));
  }
  return problems;
}

function registrationProblems(w, shared, socket, facts) {
  const problems = [];
  const pluginDir = shared.volume.hostPath && trimSlash(shared.volume.hostPath.path);
  const expectedDir = `${kubeletDir(facts)}/plugins/${facts.driverName}`;
  if (pluginDir !== expectedDir) {
    problems.push(
      `${w.name}: the socket volume must be the kubelet's plugin directory ` +
        `${expectedDir}, not ${pluginDir ?? "a non-host volume"}`,
    );
  }
  const registrars = w.pod.containers.filter((s) => flagValue(s, "kubelet-registration-path"));
  if (registrars.length !== 1) return [...problems, `${w.name}: expected one registrar`];
  const [r] = registrars;
  const hostSocket = `${pluginDir}/${posix.basename(socket)}`;
  const registered = flagValue(r, "kubelet-registration-path");
  if (registered !== hostSocket) {
    problems.push(
      `${w.name}/${r.name}: --kubelet-registration-path=${registered}, the ` +
        `driver's socket is ${hostSocket} on the host`,
    );
  }
  const { entry } = sidecarEntry(r.image, facts);
  const registration = entry && volumeOf(w.pod, r, entry.registrationDir)?.volume?.hostPath?.path;
  const registry = `${kubeletDir(facts)}/plugins_registry`;
  if (trimSlash(registration ?? "") !== registry) {
    problems.push(
      `${w.name}/${r.name}: ${entry?.registrationDir} must be the kubelet's ` +
        `${registry}, not ${registration}`,
    );
  }
  return problems;
}

// Where a side-car serves its health endpoint: --http-endpoint=HOST:PORT, or the deprecated
// --health-port=PORT on every address.
function healthEndpoint(container) {
  const endpoint = flagValue(container, "http-endpoint");
  if (endpoint !== undefined) return splitHostPort(endpoint);
  const port = flagValue(container, "health-port");
  return port === undefined ? null : { host: "", port: Number(port) };
}

// The driver's liveness probe asks the liveness side-car, on the port that side-car serves;
// a side-car with its own probe serves it on its own endpoint. On the host's network every
// health endpoint listens on loopback only, and the probes ask there.
function probeProblems(w, driver) {
  const problems = [];
  const probe = driver.livenessProbe?.httpGet;
  const prober = w.pod.containers.find(
    (s) => s !== driver && flagValue(s, "csi-address") && healthEndpoint(s) && !s.livenessProbe,
  );
  if (!probe || !prober) return [`${w.name}: the driver needs a liveness probe and its side-car`];
  const probed = [[driver, probe, prober]];
  for (const s of w.pod.containers.filter((s) => s !== driver && s.livenessProbe?.httpGet)) {
    probed.push([s, s.livenessProbe.httpGet, s]);
  }
  for (const [c, get, server] of probed) {
    const where = `${w.name}/${c.name}`;
    const served = healthEndpoint(server);
    if (!served) {
      problems.push(`${where}: probes ${server.name}, which serves no health endpoint`);
      continue;
    }
    const port = portNumber(c, get.port);
    if (port !== served.port) {
      problems.push(`${where}: probes port ${port}, ${server.name} serves port ${served.port}`);
    }
    if (w.pod.hostNetwork) {
      if (!isLoopback(served.host)) {
        problems.push(
          `${w.name}/${server.name}: on the host's network its health endpoint must listen on ` +
            `loopback, not ${served.host || "every address"}`,
        );
      } else if (get.host !== served.host) {
        problems.push(
          `${where}: probes host ${get.host ?? "(the pod's IP)"}, served on ${served.host}`,
        );
      }
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// RBAC

function envFromNodeName(container) {
  return (container.env ?? []).some(
    (e) => e.name === "CSI_NODE_NAME" && e.valueFrom?.fieldRef?.fieldPath === "spec.nodeName",
  );
}

function toleratesTaint(pod, key) {
  return (pod.tolerations ?? []).some(
    (t) => (t.key === undefined && t.operator === "Exists") || t.key === key,
  );
}

// Which workloads run the code that calls the API server, by the file the call is in. A new
// caller fails the check until it is classified here.
const CALLERS = {
  // The Node metadata source: every instance told its node name.
  "pkg/cloud/k8s_metadata.cc": (w, c) => envFromNodeName(c),
  // The start-up taint removal reads the Node wherever the node name is set, and patches it
  // only where the taint can be, that is where the pod tolerates it.
  "pkg/driver/node_taint.cc": (w, c, call, facts) =>
    envFromNodeName(c) &&
    (call.verb === "get" || toleratesTaint(w.pod, `${facts.driverName}/agent-not-ready`)),
  // File system ID references of CreateVolume: only the provisioning side-car calls it.
  "pkg/provision/filesystem_id_finder.cc": (w) => w.kind === "Deployment",
};

// What a workload's service account is granted: "group/resource/verb" for cluster-wide
// grants, "ns:group/resource/verb" for grants in one namespace.
function grantsOf(objects, account, namespace) {
  const roles = new Map(
    objects
      .filter((o) => o.kind === "ClusterRole" || o.kind === "Role")
      .map((o) => [`${o.kind}/${o.metadata.namespace ?? ""}/${o.metadata.name}`, o]),
  );
  const grants = new Set();
  for (const b of objects.filter(
    (o) => o.kind === "ClusterRoleBinding" || o.kind === "RoleBinding",
  )) {
    const bound = (b.subjects ?? []).some(
      (s) => s.kind === "ServiceAccount" && s.name === account && s.namespace === namespace,
    );
    if (!bound) continue;
    const roleNs = b.roleRef.kind === "Role" ? b.metadata.namespace : "";
    const role = roles.get(`${b.roleRef.kind}/${roleNs}/${b.roleRef.name}`);
    const scope = b.kind === "RoleBinding" ? `${b.metadata.namespace}:` : "";
    for (const rule of role?.rules ?? []) {
      for (const group of rule.apiGroups ?? []) {
        for (const resource of rule.resources ?? []) {
          for (const verb of rule.verbs ?? []) grants.add(`${scope}${group}/${resource}/${verb}`);
        }
      }
    }
  }
  return grants;
}

// Each workload's service account is granted exactly what its containers call: the driver's
// API calls where its code runs, and what the pinned side-cars need.
export function checkRbac(objects, facts) {
  const problems = [];
  for (const w of workloads(objects)) {
    const needed = new Map(); // grant -> why
    const driver = driverContainer(w);
    for (const call of facts.kubeCalls) {
      for (const file of call.callers) {
        const runs = CALLERS[file];
        if (!runs) {
          problems.push(`${file} calls ${call.method}: say in CALLERS which workloads run it`);
        } else if (driver && runs(w, driver, call, facts)) {
          needed.set(`${call.group}/${call.resource}/${call.verb}`, `${call.method} (${file})`);
        }
      }
    }
    for (const s of w.pod.containers.filter((s) => !isDriver(s))) {
      const { entry } = sidecarEntry(s.image, facts);
      for (const [group, resource, ...verbs] of entry?.rbac ?? []) {
        for (const verb of verbs) needed.set(`${group}/${resource}/${verb}`, s.name);
      }
      for (const [group, resource, ...verbs] of entry?.namespacedRbac ?? []) {
        for (const verb of verbs) needed.set(`${w.namespace}:${group}/${resource}/${verb}`, s.name);
      }
    }
    const granted = grantsOf(objects, w.pod.serviceAccountName, w.namespace);
    for (const [grant, why] of needed) {
      const cluster = grant.replace(/^[^:/]*:/, "");
      if (!granted.has(grant) && !granted.has(cluster)) {
        problems.push(`${w.name}: needs ${grant} for ${why}`);
      }
    }
    for (const grant of granted) {
      if (!needed.has(grant))
        problems.push(`${w.name}: is granted ${grant}, more than its containers use`);
    }
  }
  return problems;
}

// The node plugin tells the driver its node, for the start-up taint removal.
export function checkNodeName(objects) {
  return workloads(objects)
    .filter((w) => w.kind === "DaemonSet" && !envFromNodeName(driverContainer(w) ?? {}))
    .map((w) => `${w.name}: CSI_NODE_NAME must come from spec.nodeName`);
}

// ---------------------------------------------------------------------------------------------
// Examples

// Volume handles: a file system ID, an optional sub-path and an optional access point.
export function volumeHandleProblem(handle) {
  const fields = String(handle).split(":");
  if (!fields[0].startsWith("fs-")) return `volume handle ${handle}: must begin with fs-`;
  if (fields.length > 3) return `volume handle ${handle}: at most three fields`;
  if (fields.length === 3 && fields[2] !== "" && !fields[2].startsWith("fsap-")) {
    return `volume handle ${handle}: the third field must be an access point (fsap-...)`;
  }
  return null;
}

export function checkExamples(objects, facts) {
  const problems = [];
  const secrets = new Map(
    objects
      .filter((o) => o.kind === "Secret")
      .map((o) => [`${o.metadata.namespace}/${o.metadata.name}`, o]),
  );
  for (const o of objects) {
    const where = `${o.kind}/${o.metadata.name}`;
    if (o.kind === "StorageClass") {
      if (o.provisioner !== facts.driverName)
        problems.push(`${where}: provisioner ${o.provisioner}`);
      const params = o.parameters ?? {};
      for (const key of Object.keys(params)) {
        if (!key.startsWith("csi.storage.k8s.io/") && !facts.storageClassParameters.has(key)) {
          problems.push(`${where}: the driver reads no parameter ${key}`);
        }
      }
      const secretName = params["csi.storage.k8s.io/provisioner-secret-name"];
      if (secretName !== undefined) {
        const ns = params["csi.storage.k8s.io/provisioner-secret-namespace"];
        const secret = secrets.get(`${ns}/${secretName}`);
        if (!secret) problems.push(`${where}: no example Secret ${ns}/${secretName}`);
        for (const key of Object.keys({ ...secret?.data, ...secret?.stringData })) {
          if (!facts.storageClassParameters.has(key)) {
            problems.push(`${where}: the driver reads no secret key ${key}`);
          }
        }
      }
    }
    if (o.kind === "PersistentVolume" && o.spec?.csi) {
      if (o.spec.csi.driver !== facts.driverName)
        problems.push(`${where}: driver ${o.spec.csi.driver}`);
      const handle = volumeHandleProblem(o.spec.csi.volumeHandle);
      if (handle) problems.push(`${where}: ${handle}`);
      const known = new Set([...facts.volumeContextKeys].map((k) => k.toLowerCase()));
      for (const key of Object.keys(o.spec.csi.volumeAttributes ?? {})) {
        if (!known.has(key.toLowerCase()))
          problems.push(`${where}: the driver reads no volume attribute ${key}`);
      }
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// The controller's IAM policy in docs/operating.md

// The JSON policy documents of a Markdown text (```json blocks holding "Statement").
export function policyStatements(markdown) {
  const statements = [];
  for (const [, body] of markdown.matchAll(/```json\n([\s\S]*?)```/g)) {
    const doc = JSON.parse(body);
    if (doc.Statement) statements.push(...doc.Statement);
  }
  return statements;
}

// The statement with Sid "VellomirController" allows exactly the AWS operations the code calls.
export function checkIamPolicy(markdown, facts) {
  const statement = policyStatements(markdown).find((s) => s.Sid === "VellomirController");
  if (!statement) return ["docs/operating.md: no policy statement with Sid VellomirController"];
  const listed = new Set([statement.Action].flat());
  const problems = [];
  for (const action of facts.awsActions) {
    if (!listed.has(action)) problems.push(`docs/operating.md: the policy lacks ${action}`);
  }
  for (const action of listed) {
    if (!facts.awsActions.has(action)) {
      problems.push(`docs/operating.md: the policy allows ${action}, which the code never calls`);
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Hardening

// Whether the driver runs with --delete-access-point-root-dir, which mounts file systems (a
// boolean flag: alone, or with a true value of Go's forms).
function deletesRootDirs(w) {
  const c = driverContainer(w);
  const flag =
    c && parseArgs(expandedArgs(c)).flags.find((f) => f.name === "delete-access-point-root-dir");
  return Boolean(flag) && (flag.value === undefined || /^(1|t|T|TRUE|true|True)$/.test(flag.value));
}

// Every container locked down (hardening.mjs); privileged only where it mounts: the node's
// driver always, the controller's driver with --delete-access-point-root-dir, which then must
// be privileged. The controller runs as non-root unless it mounts; on nodes the side-cars are
// root without capabilities (the socket and the kubelet's directories are root's).
export function checkHardening(objects) {
  const all = workloads(objects);
  const problems = hardeningProblems(all, {
    mayBePrivileged: (w, c) => isDriver(c) && (w.kind === "DaemonSet" || deletesRootDirs(w)),
    mustBeNonRoot: (w) => w.kind === "Deployment" && !deletesRootDirs(w),
  });
  for (const w of all.filter((w) => w.kind === "Deployment" && deletesRootDirs(w))) {
    if (driverContainer(w).securityContext?.privileged !== true) {
      problems.push(
        `${w.name}: --delete-access-point-root-dir mounts file systems, which needs a ` +
          "privileged driver container (components/privileged-controller)",
      );
    }
  }
  return problems;
}

// The controller meets Pod Security "restricted", and so "baseline". The node plugin cannot
// meet either (host network, hostPath volumes, a privileged container to mount): it is not
// checked.
export function checkControllerPodSecurity(objects) {
  return objects
    .filter((o) => o.kind === "Deployment")
    .flatMap((o) => restrictedProblems(o.metadata.name, o.spec.template));
}

// ---------------------------------------------------------------------------------------------
// Metrics and availability

function selects(selector, labels) {
  const want = selector?.matchLabels ?? {};
  return Object.keys(want).length > 0 && Object.entries(want).every(([k, v]) => labels?.[k] === v);
}

// The driver serves metrics in both workloads, on a container port named "metrics"; the
// controller's reach Prometheus through a Service; a PodDisruptionBudget keeps a controller
// running through drains; the provisioner's leader election is probed.
export function checkMetricsAndAvailability(objects, facts) {
  const problems = [];
  for (const w of workloads(objects)) {
    const c = driverContainer(w);
    if (!c) continue;
    const address = driverFlag(c, "metrics-address", facts);
    const served = address ? splitHostPort(address) : null;
    if (!served) {
      problems.push(`${w.name}: the driver serves no metrics (--metrics-address)`);
      continue;
    }
    if (isLoopback(served.host)) {
      problems.push(`${w.name}: metrics on ${served.host} cannot be scraped by Prometheus`);
    }
    const port = (c.ports ?? []).find((p) => p.name === "metrics");
    if (port?.containerPort !== served.port) {
      problems.push(`${w.name}: no container port "metrics" ${served.port} for --metrics-address`);
    }
  }
  const controller = objects.find((o) => o.kind === "Deployment");
  if (!controller) return [...problems, "no controller Deployment"];
  const podLabels = controller.spec.template.metadata.labels;
  const ns = controller.metadata.namespace;
  const service = objects.find(
    (o) =>
      o.kind === "Service" &&
      o.metadata.namespace === ns &&
      selects({ matchLabels: o.spec.selector }, podLabels),
  );
  if (!service) problems.push(`${controller.metadata.name}: no Service selects the controller`);
  else if (!service.spec.ports.some((p) => p.name === "metrics" && p.targetPort === "metrics")) {
    problems.push(
      `Service/${service.metadata.name}: needs a port "metrics" to the pods' "metrics"`,
    );
  }
  const pdb = objects.find(
    (o) =>
      o.kind === "PodDisruptionBudget" &&
      o.metadata.namespace === ns &&
      selects(o.spec.selector, podLabels),
  );
  if (!pdb) problems.push(`${controller.metadata.name}: no PodDisruptionBudget`);
  else if (pdb.spec.maxUnavailable !== 1 && !(pdb.spec.minAvailable >= 1)) {
    problems.push(`PodDisruptionBudget/${pdb.metadata.name}: must keep a replica running`);
  }
  const provisioner = controller.spec.template.spec.containers.find((s) =>
    parseArgs(expandedArgs(s)).flags.some((f) => f.name === "leader-election"),
  );
  const probe = provisioner?.livenessProbe?.httpGet;
  if (provisioner && probe?.path !== "/healthz/leader-election") {
    problems.push(
      `${controller.metadata.name}/${provisioner.name}: no probe on /healthz/leader-election`,
    );
  }
  return problems;
}

// A ServiceMonitor or PodMonitor selects the driver's Service or pods and scrapes a port they
// have; the job label is the one the alerts and the dashboard select.
export function checkMonitors(objects) {
  const problems = [];
  const monitors = objects.filter((o) => o.kind === "ServiceMonitor" || o.kind === "PodMonitor");
  for (const m of monitors) {
    const where = `${m.kind}/${m.metadata.name}`;
    const targets =
      m.kind === "ServiceMonitor"
        ? objects.filter((o) => o.kind === "Service" && selects(m.spec.selector, o.metadata.labels))
        : workloads(objects).filter((w) => selects(m.spec.selector, w.labels));
    if (targets.length !== 1) {
      problems.push(`${where}: selects ${targets.length} objects, expected one`);
      continue;
    }
    const [t] = targets;
    const endpoints = m.spec.endpoints ?? m.spec.podMetricsEndpoints ?? [];
    const ports =
      m.kind === "ServiceMonitor"
        ? t.spec.ports.map((p) => p.name)
        : t.pod.containers.flatMap((c) => (c.ports ?? []).map((p) => p.name));
    for (const e of endpoints) {
      if (!ports.includes(e.port)) problems.push(`${where}: no port ${e.port} to scrape`);
    }
    const labels = m.kind === "ServiceMonitor" ? t.metadata.labels : t.labels;
    const job = labels?.[m.spec.jobLabel];
    if (job !== m.metadata.name) {
      problems.push(
        `${where}: job label ${job ?? "(unset)"}, the rules select job="${m.metadata.name}"`,
      );
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Namespaces and paths

const CLUSTER_SCOPED = new Set([
  "CSIDriver",
  "ClusterRole",
  "ClusterRoleBinding",
  "StorageClass",
  "PersistentVolume",
]);

// Every namespaced object, and every binding's service account, is in `namespace`; no other
// namespace is named anywhere.
export function checkNamespace(objects, namespace) {
  const problems = [];
  for (const o of objects) {
    const where = `${o.kind}/${o.metadata.name}`;
    if (!CLUSTER_SCOPED.has(o.kind) && o.metadata.namespace !== namespace) {
      problems.push(`${where}: in namespace ${o.metadata.namespace}, not ${namespace}`);
    }
    for (const s of o.subjects ?? []) {
      if (s.kind === "ServiceAccount" && s.namespace !== namespace) {
        problems.push(`${where}: binds ${s.namespace}/${s.name}, not ${namespace}/${s.name}`);
      }
    }
    for (const [path, value] of strings(o)) {
      if (value !== namespace && /^(kube-system|default)$/.test(value) && !path.endsWith(".name")) {
        problems.push(`${where}: ${path} names namespace ${value}`);
      }
    }
  }
  return problems;
}

function* strings(value, path = "") {
  if (typeof value === "string") yield [path, value];
  else if (Array.isArray(value))
    for (const [i, v] of value.entries()) yield* strings(v, `${path}[${i}]`);
  else if (value && typeof value === "object") {
    for (const [k, v] of Object.entries(value)) yield* strings(v, `${path}.${k}`);
  }
}

// No text of the objects holds `path` as a directory (the old kubelet directory, say).
export function checkNoPath(objects, path) {
  // The path where a path begins: at the start of a text or after "=", ":", a space or a quote.
  const escaped = path.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const pattern = new RegExp(`(?:^|[\\s=:"'])${escaped}(?=/|$|\\s)`);
  const problems = [];
  for (const o of objects) {
    for (const [where, value] of strings(o)) {
      if (pattern.test(value)) problems.push(`${o.kind}/${o.metadata.name}${where}: ${value}`);
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// docs/storageclass.md

// The names in the first column (`name`) of the Markdown table that follows `heading`.
export function tableNames(markdown, heading) {
  const start = markdown.indexOf(`\n${heading}\n`);
  if (start < 0) return null;
  const names = [];
  let inTable = false;
  for (const line of markdown.slice(start + heading.length + 2).split("\n")) {
    if (line.startsWith("#")) break;
    if (line.startsWith("|")) {
      inTable = true;
      const m = line.match(/^\|\s*`([^`]+)`/);
      if (m) names.push(m[1]);
    } else if (inTable) {
      break;
    }
  }
  return names;
}

// The reference lists exactly the parameters and secret keys the driver reads.
export function checkStorageClassDoc(markdown, facts) {
  const problems = [];
  for (const [heading, read, what] of [
    ["## Parameters", facts.storageClassReads.parameters, "parameter"],
    ["## Secret keys", facts.storageClassReads.secretKeys, "secret key"],
  ]) {
    const listed = tableNames(markdown, heading);
    if (!listed) {
      problems.push(`docs/storageclass.md: no table under "${heading}"`);
      continue;
    }
    for (const name of read) {
      if (!listed.includes(name))
        problems.push(`docs/storageclass.md: the ${what} ${name} is missing`);
    }
    for (const name of listed) {
      if (!read.has(name)) {
        problems.push(
          `docs/storageclass.md: lists the ${what} ${name}, which the driver never reads`,
        );
      }
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

// A Go duration ("10s", "1m30s", "500ms", "0") in seconds; NaN when it is none.
export function durationSeconds(text) {
  const units = { h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, "µs": 1e-6, ns: 1e-9 };
  const t = String(text ?? "");
  if (t === "0") return 0;
  let total = 0;
  let rest = t;
  while (rest !== "") {
    const m = rest.match(/^(\d+(?:\.\d+)?)(h|ms|m|s|us|µs|ns)/);
    if (!m) return NaN;
    total += Number(m[1]) * units[m[2]];
    rest = rest.slice(m[0].length);
  }
  return t === "" ? NaN : total;
}

// After SIGTERM a driver lets calls finish for -shutdown-grace-period and then needs at most
// the stop budget its help names ("at most this plus 22s") before it exits; the kubelet kills
// it at the pod's terminationGracePeriodSeconds (30 when unset), in the middle of undoing a
// mount if it comes to that. So every driver's pod must give it more than the sum.
export function checkShutdownBudget(objects, facts) {
  const help = facts.driverFlags.get("shutdown-grace-period")?.help ?? "";
  const budget = help.match(/at most this plus (\S+?);/);
  if (!budget) return ["the driver's -shutdown-grace-period help names no stop budget"];
  const problems = [];
  for (const w of workloads(objects)) {
    const driver = driverContainer(w);
    if (!driver) continue;
    const grace = driverFlag(driver, "shutdown-grace-period", facts);
    const total = durationSeconds(grace) + durationSeconds(budget[1]);
    const pod = w.pod.terminationGracePeriodSeconds ?? 30;
    if (!(total < pod)) {
      problems.push(
        `${w.kind}/${w.name}: the shutdown may take ${total}s (-shutdown-grace-period=${grace} ` +
          `plus ${budget[1]}), not less than terminationGracePeriodSeconds ${pod}`,
      );
    }
  }
  return problems;
}
