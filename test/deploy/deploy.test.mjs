// Checks of deploy/kubernetes: the base and every overlay render, every object (examples
// included) is valid against the Kubernetes API schemas, and the project's checks find none
// of the mistakes that schemas cannot see. Each project check is also shown to catch the
// mistake it is for, on a broken copy of the real manifests. The Helm chart of deploy/helm is
// checked against these renderings and with the same checks (chart.mjs).
//
//   test/deploy/run.sh build/cmd/vellomir/vellomir
// (which sets VELLOMIR_BINARY, and VELLOMIR_KUBECTL and VELLOMIR_HELM to the pinned tools).
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { parse as parseYaml } from "yaml";

import { chartTests } from "./chart.mjs";
import * as checks from "./lib/checks.mjs";
import { loadFacts } from "./lib/facts.mjs";
import { baselineProblems, restrictedProblems } from "./lib/hardening.mjs";
import * as monitoring from "./lib/monitoring.mjs";
import { kustomize, readObjects } from "./lib/render.mjs";
import { schemaProblems } from "./lib/schema.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const deploy = join(repo, "deploy/kubernetes");
const binary = process.env.VELLOMIR_BINARY;
assert.ok(binary, "VELLOMIR_BINARY must name the built vellomir executable");

const facts = loadFacts(repo, binary);

// Overlays written for the test, as an operator would: another namespace with the monitoring
// component and another kubelet directory; the privileged controller.
const scratch = mkdtempSync(join(tmpdir(), "vellomir-overlays-"));
after(() => rmSync(scratch, { recursive: true, force: true }));
const OTHER_NAMESPACE = "efs-system";
const OTHER_KUBELET_DIR = "/var/snap/microk8s/common/var/lib/kubelet";
function overlay(name, kustomization, files = {}) {
  const dir = join(scratch, name);
  const up = relative(dir, deploy);
  const text = kustomization.replaceAll("DEPLOY", up);
  mkdirSync(dir);
  for (const [file, content] of Object.entries({ "kustomization.yaml": text, ...files })) {
    writeFileSync(join(dir, file), content);
  }
  return kustomize(dir);
}

const rendered = {
  base: kustomize(join(deploy, "base")),
  stable: kustomize(join(deploy, "overlays/stable")),
  ecr: kustomize(join(deploy, "overlays/ecr")),
  k0s: kustomize(join(deploy, "overlays/k0s")),
  [OTHER_NAMESPACE]: overlay(
    OTHER_NAMESPACE,
    `namespace: ${OTHER_NAMESPACE}
resources: [DEPLOY/overlays/stable, kubelet-dir.yaml]
components: [DEPLOY/components/prometheus, DEPLOY/components/kubelet-dir]
`,
    {
      "kubelet-dir.yaml": readFileSync(
        join(deploy, "overlays/k0s/kubelet-dir.yaml"),
        "utf8",
      ).replace("/var/lib/k0s/kubelet", OTHER_KUBELET_DIR),
    },
  ),
  privileged: overlay(
    "privileged",
    "resources: [DEPLOY/overlays/stable]\ncomponents: [DEPLOY/components/privileged-controller]\n",
  ),
};
// The kubelet directory each rendering is checked for.
const kubeletDirs = { k0s: "/var/lib/k0s/kubelet", [OTHER_NAMESPACE]: OTHER_KUBELET_DIR };
const factsFor = (name) => ({ ...facts, kubeletDir: kubeletDirs[name] });
const examplesDir = join(deploy, "examples");
const examples = readdirSync(examplesDir)
  .filter((f) => f.endsWith(".yaml"))
  .flatMap((f) => readObjects(join(examplesDir, f)));

// The checks every rendering must pass.
const manifestChecks = {
  driverArgs: checks.checkDriverArgs,
  sidecarArgs: checks.checkSidecarArgs,
  csiDriver: checks.checkCsiDriver,
  nodeHostPaths: checks.checkNodeHostPaths,
  nodeName: checks.checkNodeName,
  sockets: checks.checkSockets,
  rbac: checks.checkRbac,
  hardening: checks.checkHardening,
  metricsAndAvailability: checks.checkMetricsAndAvailability,
  monitors: checks.checkMonitors,
  shutdownBudget: checks.checkShutdownBudget,
};

const copy = (objects) => structuredClone(objects);
const find = (objects, kind, name) =>
  objects.find((o) => o.kind === kind && (name === undefined || o.metadata.name === name));
const container = (objects, kind, name) =>
  find(objects, kind).spec.template.spec.containers.find((c) => c.name === name);
const nodeDriver = (o) => container(o, "DaemonSet", "vellomir");
const controllerDriver = (o) => container(o, "Deployment", "vellomir");
const mountAt = (c, path) => c.volumeMounts.find((m) => m.mountPath === path);
const nodeVolume = (o, name) =>
  find(o, "DaemonSet").spec.template.spec.volumes.find((v) => v.name === name);
const setArg = (c, flag, value) => {
  c.args = c.args.map((a) => (a.startsWith(`--${flag}=`) ? `--${flag}=${value}` : a));
};

describe("rendered manifests", () => {
  for (const [name, objects] of Object.entries(rendered)) {
    test(`${name}: renders the driver's objects`, () => {
      const kinds = objects.map((o) => o.kind).sort();
      for (const kind of [
        "CSIDriver",
        "DaemonSet",
        "Deployment",
        "ClusterRole",
        "ServiceAccount",
      ]) {
        assert.ok(kinds.includes(kind), `${name} has no ${kind}`);
      }
    });

    test(`${name}: every object is valid against the API schemas`, () => {
      assert.deepEqual(objects.flatMap(schemaProblems), []);
    });

    for (const [check, run] of Object.entries(manifestChecks)) {
      test(`${name}: ${check}`, () => assert.deepEqual(run(objects, factsFor(name)), []));
    }

    if (name !== "privileged") {
      test(`${name}: the controller meets Pod Security "baseline" and "restricted"`, () => {
        assert.deepEqual(checks.checkControllerPodSecurity(objects), []);
      });
    }
  }

  test("the privileged controller is privileged, deletes directories and is no longer baseline", () => {
    const driver = controllerDriver(rendered.privileged);
    assert.ok(driver.args.includes("--delete-access-point-root-dir"));
    assert.equal(driver.securityContext.privileged, true);
    const template = find(rendered.privileged, "Deployment").spec.template;
    assert.deepEqual(baselineProblems("controller", template), ["controller/vellomir: privileged"]);
  });

  test("another namespace holds every namespaced object and every binding's subject", () => {
    const objects = rendered[OTHER_NAMESPACE];
    assert.deepEqual(checks.checkNamespace(objects, OTHER_NAMESPACE), []);
    assert.deepEqual(checks.checkNamespace(rendered.stable, "kube-system"), []);
    const kinds = new Set(objects.map((o) => o.kind));
    for (const kind of ["RoleBinding", "Role", "ServiceMonitor", "PodMonitor", "PrometheusRule"]) {
      assert.ok(kinds.has(kind), `no ${kind} rendered`);
    }
  });

  test("another kubelet directory moves every kubelet path", () => {
    for (const name of ["k0s", OTHER_NAMESPACE]) {
      assert.deepEqual(checks.checkNoPath(rendered[name], "/var/lib/kubelet"), [], name);
      const text = JSON.stringify(rendered[name]);
      assert.equal(text.split(kubeletDirs[name]).length - 1, 5, `${name}: five kubelet paths`);
    }
    // Nothing else changed: the base with its paths moved back is the stable overlay.
    const back = JSON.parse(
      JSON.stringify(rendered.k0s).replaceAll("/var/lib/k0s/kubelet", "/var/lib/kubelet"),
    );
    assert.deepEqual(back, rendered.stable);
  });

  test("the node's driver container is the only one privileged, with the reason beside it", () => {
    const text = readFileSync(join(deploy, "base/node.yaml"), "utf8");
    const lines = text.split("\n");
    const at = lines.flatMap((l, i) => (/^\s*privileged: true/.test(l) ? [i] : []));
    assert.equal(at.length, 1);
    assert.match(lines.slice(at[0] - 6, at[0]).join("\n"), /#.*mount/i);
    assert.ok(
      !readFileSync(join(deploy, "base/controller.yaml"), "utf8").includes("privileged: true"),
    );
  });

  test("side-car versions are pinned; overlays pin the driver at the project's version", () => {
    assert.deepEqual(checks.checkImages(rendered.base), []);
    for (const overlay of ["stable", "ecr"]) {
      assert.deepEqual(
        checks.checkImages(rendered[overlay], { driverTag: facts.projectVersion }),
        [],
      );
    }
  });

  test("flags shown commented in the sources are flags of their container", () => {
    let seen = 0;
    for (const file of ["controller.yaml", "node.yaml"]) {
      const text = readFileSync(join(deploy, "base", file), "utf8");
      for (const { image, arg } of checks.commentedArgs(text)) {
        seen++;
        if (image === "vellomir") {
          assert.deepEqual(checks.driverArgProblems(`${file} (comment)`, [arg], facts), []);
        }
      }
    }
    // The controller shows -tags; the node volume metrics.
    assert.ok(seen >= 2, `only ${seen} commented flags found`);
  });
});

describe("examples", () => {
  test("are valid against the API schemas", () => {
    assert.ok(examples.length > 0);
    assert.deepEqual(examples.flatMap(schemaProblems), []);
  });

  test("use the driver's name, parameters, secret keys, volume handles and attributes", () => {
    assert.deepEqual(checks.checkExamples(examples, facts), []);
  });
});

describe("operator's guide", () => {
  test("the controller's IAM policy allows exactly the AWS operations the code calls", () => {
    const guide = readFileSync(join(repo, "docs/operating.md"), "utf8");
    assert.deepEqual(checks.checkIamPolicy(guide, facts), []);
  });

  test("the StorageClass reference names exactly the parameters and secret keys the code reads", () => {
    const doc = readFileSync(join(repo, "docs/storageclass.md"), "utf8");
    assert.deepEqual(checks.checkStorageClassDoc(doc, facts), []);
    // Its example is the shipped one.
    const example = parseYaml(doc.match(/```yaml\n([\s\S]*?)```/)[1]);
    assert.deepEqual(example, readObjects(join(examplesDir, "storageclass-iam.yaml"))[0]);
  });
});

describe("facts read from the driver", () => {
  test("the binary's flags, the driver's name and its API calls are found", () => {
    assert.equal(facts.driverFlags.get("endpoint")?.default, "unix://tmp/csi.sock");
    assert.equal(facts.driverFlags.get("logtostderr")?.bool, true);
    assert.equal(facts.driverFlags.get("v")?.bool, false);
    assert.equal(facts.driverName, "efs.vellomir.io");
    assert.equal(facts.legacyHostDir, "/etc/amazon/efs");
    const calls = facts.kubeCalls.map((c) => `${c.method}:${c.verb}:${c.resource}`).sort();
    assert.deepEqual(calls, [
      "GetConfigMap:get:configmaps",
      "GetNode:get:nodes",
      "GetSecret:get:secrets",
      "PatchNode:patch:nodes",
    ]);
    assert.ok(
      facts.kubeCalls.every((c) => c.callers.length > 0),
      "a client call nobody makes",
    );
    assert.ok(facts.awsActions.has("elasticfilesystem:CreateAccessPoint"));
    assert.ok(facts.awsActions.has("sts:AssumeRole"));
    assert.deepEqual([...facts.storageClassReads.parameters].sort(), [
      "az",
      "basePath",
      "directoryPerms",
      "ensureUniqueDirectory",
      "fileSystemId",
      "fileSystemIdConfigRef",
      "fileSystemIdSecretRef",
      "gid",
      "gidRangeEnd",
      "gidRangeStart",
      "onDelete",
      "provisioningMode",
      "reuseAccessPoint",
      "subPathPattern",
      "uid",
    ]);
    assert.deepEqual([...facts.storageClassReads.secretKeys].sort(), [
      "awsRoleArn",
      "crossaccount",
    ]);
  });

  test("unix endpoints resolve as the driver resolves them", () => {
    const cases = [
      ["unix:///csi/csi.sock", "/csi/csi.sock"],
      ["unix://tmp/csi.sock", "/tmp/csi.sock"],
      ["unix:///csi//x/../csi.sock", "/csi/csi.sock"],
      ["UNIX:///a.sock", "/a.sock"],
      ["tcp://127.0.0.1:10000", null],
    ];
    for (const [endpoint, path] of cases)
      assert.equal(checks.unixSocketPath(endpoint), path, endpoint);
  });
});

// Each case breaks a copy of the stable overlay's objects the way a real edit could, and names
// the check that must report it and what the report says.
const mistakes = [
  {
    what: "a misspelt field (dropped silently by the API server)",
    check: (o) => o.flatMap(schemaProblems),
    edit: (o) => {
      const m = mountAt(nodeDriver(o), "/var/lib/kubelet");
      delete m.mountPropagation;
      m.mountPropogation = "Bidirectional";
    },
    expect: /unknown field .*mountPropogation/,
  },
  {
    what: "a value of the wrong type",
    check: (o) => o.flatMap(schemaProblems),
    edit: (o) => (nodeDriver(o).ports[0].containerPort = "9830"),
    expect: /containerPort must be integer/,
  },
  {
    what: "a shutdown grace period the pod's termination grace period cannot hold",
    check: checks.checkShutdownBudget,
    edit: (o) => nodeDriver(o).args.push("--shutdown-grace-period=1m"),
    expect: /DaemonSet\/vellomir-node: the shutdown may take 82s \(-shutdown-grace-period=1m plus 22s\)/,
  },
  {
    what: "a flag the driver does not have",
    check: checks.checkDriverArgs,
    edit: (o) => controllerDriver(o).args.push("--delete-access-point-root-directory"),
    expect: /no flag -delete-access-point-root-directory/,
  },
  {
    what: "a flag value as a separate argument, which ends flag parsing",
    check: checks.checkDriverArgs,
    edit: (o) => nodeDriver(o).args.push("--v", "5"),
    expect: [/-v needs =VALUE/, /"5" is not a flag/],
  },
  {
    what: "a side-car flag its pinned release does not document",
    check: checks.checkSidecarArgs,
    edit: (o) => container(o, "Deployment", "csi-provisioner").args.push("--leader-elect"),
    expect: /has no flag --leader-elect/,
  },
  {
    what: "a side-car version without reviewed flags",
    check: checks.checkSidecarArgs,
    edit: (o) => {
      const c = container(o, "Deployment", "csi-provisioner");
      c.image = c.image.replace(/:v[\d.]+$/, ":v9.9.9");
    },
    expect: /no entry for .*csi-provisioner v9\.9\.9/,
  },
  {
    what: "an unpinned side-car image",
    check: (o) => checks.checkImages(o, { driverTag: facts.projectVersion }),
    edit: (o) => {
      const c = container(o, "DaemonSet", "liveness-probe");
      c.image = c.image.replace(/:v[\d.]+$/, ":latest");
    },
    expect: /is not pinned/,
  },
  {
    what: "a driver image at another version than the project's",
    check: (o) => checks.checkImages(o, { driverTag: facts.projectVersion }),
    edit: (o) => (nodeDriver(o).image = nodeDriver(o).image.replace(/:[^:/]+$/, ":v0.0.9")),
    expect: /expected tag/,
  },
  {
    what: "an attach step the driver does not offer",
    check: checks.checkCsiDriver,
    edit: (o) => (find(o, "CSIDriver").spec.attachRequired = true),
    expect: /attachRequired must be false/,
  },
  {
    what: "kubelet directory without mount propagation",
    check: checks.checkNodeHostPaths,
    edit: (o) => delete mountAt(nodeDriver(o), "/var/lib/kubelet").mountPropagation,
    expect: /Bidirectional/,
  },
  {
    what: "tunnel state inside the container (lost on restart)",
    check: checks.checkNodeHostPaths,
    edit: (o) =>
      (nodeDriver(o).volumeMounts = nodeDriver(o).volumeMounts.filter(
        (m) => m.mountPath !== "/var/run/efs",
      )),
    expect: /\/var\/run\/efs .* not mounted from the host/,
  },
  {
    what: "a preferred configuration directory moved by a flag but not mounted there",
    check: checks.checkNodeHostPaths,
    edit: (o) => nodeDriver(o).args.push("--efs-utils-config-dir-path=/var/lib/efs-config"),
    expect: /\/var\/lib\/efs-config .* not mounted/,
  },
  {
    what: "the legacy configuration directory from another host directory",
    check: checks.checkNodeHostPaths,
    edit: (o) => (nodeVolume(o, "efs-utils-config-legacy").hostPath.path = "/etc/efs"),
    expect: /comes from host \/etc\/efs, not \/etc\/amazon\/efs/,
  },
  {
    what: "a mount that hides the image's static files",
    check: checks.checkNodeHostPaths,
    edit: (o) =>
      nodeDriver(o).volumeMounts.push({ name: "efs-utils-config", mountPath: "/etc/amazon" }),
    expect: /hides the image's static files/,
  },
  {
    what: "an unprivileged node plugin",
    check: checks.checkNodeHostPaths,
    edit: (o) => (nodeDriver(o).securityContext.privileged = false),
    expect: /must be privileged/,
  },
  {
    what: "a registrar announcing another socket than the driver's",
    check: checks.checkSockets,
    edit: (o) =>
      setArg(
        container(o, "DaemonSet", "node-driver-registrar"),
        "kubelet-registration-path",
        "/var/lib/kubelet/plugins/efs.vellomir.io/driver.sock",
      ),
    expect: /the driver's socket is \/var\/lib\/kubelet\/plugins\/efs\.vellomir\.io\/csi\.sock/,
  },
  {
    what: "a driver listening on another path than its side-cars",
    check: checks.checkSockets,
    edit: (o) => setArg(controllerDriver(o), "endpoint", "unix:///csi/driver.sock"),
    expect: /--csi-address=\/csi\/csi\.sock, the driver listens on \/csi\/driver\.sock/,
  },
  {
    what: "a plugin directory named after another driver",
    check: checks.checkSockets,
    edit: (o) =>
      (nodeVolume(o, "plugin-dir").hostPath.path = "/var/lib/kubelet/plugins/other.example.com/"),
    expect:
      /must be the kubelet's plugin directory \/var\/lib\/kubelet\/plugins\/efs\.vellomir\.io/,
  },
  {
    what: "a liveness probe on another port than the liveness side-car's",
    check: checks.checkSockets,
    edit: (o) =>
      setArg(container(o, "DaemonSet", "liveness-probe"), "http-endpoint", "127.0.0.1:9808"),
    expect: /vellomir: probes port 9830, liveness-probe serves port 9808/,
  },
  {
    what: "a health endpoint on every address of the node",
    check: checks.checkSockets,
    edit: (o) =>
      setArg(container(o, "DaemonSet", "node-driver-registrar"), "http-endpoint", ":9831"),
    expect:
      /node-driver-registrar: on the host's network its health endpoint must listen on loopback, not every address/,
  },
  {
    what: "the deprecated health port, which binds every address",
    check: checks.checkSockets,
    edit: (o) => {
      const c = container(o, "DaemonSet", "liveness-probe");
      c.args = ["--csi-address=/csi/csi.sock", "--health-port=9830"];
    },
    expect: /liveness-probe: on the host's network its health endpoint must listen on loopback/,
  },
  {
    what: "a probe on the node's address while the endpoint is on loopback",
    check: checks.checkSockets,
    edit: (o) => delete nodeDriver(o).livenessProbe.httpGet.host,
    expect: /vellomir: probes host \(the pod's IP\), served on 127\.0\.0\.1/,
  },
  {
    what: "a registration path that does not expand to the driver's socket",
    check: checks.checkSockets,
    edit: (o) => (container(o, "DaemonSet", "node-driver-registrar").env = []),
    expect: /--kubelet-registration-path=\$\(DRIVER_REG_SOCK_PATH\), the driver's socket/,
  },
  {
    what: "a side-car that keeps its capabilities",
    check: checks.checkHardening,
    edit: (o) => delete container(o, "Deployment", "csi-provisioner").securityContext.capabilities,
    expect: /vellomir-controller\/csi-provisioner: capabilities must drop ALL/,
  },
  {
    what: "a writable root file system and privilege escalation",
    check: checks.checkHardening,
    edit: (o) => (container(o, "DaemonSet", "liveness-probe").securityContext = {}),
    expect: [
      /liveness-probe: allowPrivilegeEscalation must be false/,
      /liveness-probe: readOnlyRootFilesystem must be true/,
    ],
  },
  {
    what: "a pod without the runtime's seccomp profile",
    check: checks.checkHardening,
    edit: (o) => delete find(o, "DaemonSet").spec.template.spec.securityContext,
    expect: /vellomir-node\/node-driver-registrar: seccomp profile unset, not RuntimeDefault/,
  },
  {
    what: "a privileged controller that does not mount",
    check: checks.checkHardening,
    edit: (o) => (controllerDriver(o).securityContext = { privileged: true }),
    expect: /vellomir-controller\/vellomir: privileged/,
  },
  {
    what: "a controller running as root",
    check: checks.checkHardening,
    edit: (o) => (find(o, "Deployment").spec.template.spec.securityContext.runAsUser = 0),
    expect: /vellomir-controller\/vellomir: must run as non-root/,
  },
  {
    what: "directory removal without the privileged component",
    check: checks.checkHardening,
    edit: (o) => controllerDriver(o).args.push("--delete-access-point-root-dir"),
    expect: /--delete-access-point-root-dir mounts file systems, which needs a privileged driver/,
  },
  {
    what: "a node plugin without metrics",
    check: checks.checkMetricsAndAvailability,
    edit: (o) =>
      (nodeDriver(o).args = nodeDriver(o).args.filter((a) => !a.startsWith("--metrics"))),
    expect: /vellomir-node: the driver serves no metrics/,
  },
  {
    what: "metrics on another port than the named one",
    check: checks.checkMetricsAndAvailability,
    edit: (o) => setArg(controllerDriver(o), "metrics-address", ":9999"),
    expect: /vellomir-controller: no container port "metrics" 9999/,
  },
  {
    what: "a controller without disruption budget, Service or leader-election probe",
    check: checks.checkMetricsAndAvailability,
    edit: (o) => {
      o.splice(o.indexOf(find(o, "PodDisruptionBudget")), 1);
      find(o, "Service").spec.selector = { app: "other" };
      delete container(o, "Deployment", "csi-provisioner").livenessProbe;
    },
    expect: [
      /no PodDisruptionBudget/,
      /no Service selects the controller/,
      /csi-provisioner: no probe on \/healthz\/leader-election/,
    ],
  },
  {
    what: "a node plugin that may not patch its Node (the taint stays)",
    check: checks.checkRbac,
    edit: (o) => (find(o, "ClusterRole", "vellomir-node").rules[0].verbs = ["get"]),
    expect: /vellomir-node: needs \/nodes\/patch for PatchNode/,
  },
  {
    what: "more access than the node plugin uses",
    check: checks.checkRbac,
    edit: (o) =>
      find(o, "ClusterRole", "vellomir-node").rules.push({
        apiGroups: [""],
        resources: ["pods"],
        verbs: ["list"],
      }),
    expect: /is granted \/pods\/list, more than/,
  },
  {
    what: "a controller that cannot read file system ID references",
    check: checks.checkRbac,
    edit: (o) => {
      const rule = find(o, "ClusterRole", "vellomir-controller").rules.find((r) =>
        r.resources.includes("configmaps"),
      );
      rule.resources = ["secrets"];
    },
    expect: /needs \/configmaps\/get for GetConfigMap/,
  },
  {
    what: "leader election granted cluster-wide instead of in its namespace",
    check: checks.checkRbac,
    edit: (o) => {
      const leases = find(o, "Role").rules[0];
      find(o, "ClusterRole", "vellomir-controller").rules.push(leases);
      find(o, "RoleBinding").subjects[0].name = "nobody";
    },
    expect: /is granted coordination\.k8s\.io\/leases\/get, more than/,
  },
  {
    what: "a controller that tolerates the start-up taint, and so may have to remove it",
    check: checks.checkRbac,
    edit: (o) => find(o, "Deployment").spec.template.spec.tolerations.push({ operator: "Exists" }),
    expect: /vellomir-controller: needs \/nodes\/patch/,
  },
  {
    what: "a node plugin not told its node",
    check: checks.checkNodeName,
    edit: (o) => (nodeDriver(o).env = []),
    expect: /CSI_NODE_NAME must come from spec\.nodeName/,
  },
];

// Mistakes in renderings other than the stable overlay's: [what, rendering, check, edit, expect].
const otherMistakes = [
  [
    "a binding left in kube-system",
    OTHER_NAMESPACE,
    (o) => checks.checkNamespace(o, OTHER_NAMESPACE),
    (o) => (find(o, "ClusterRoleBinding", "vellomir-node").subjects[0].namespace = "kube-system"),
    /ClusterRoleBinding\/vellomir-node: binds kube-system\/vellomir-node, not efs-system/,
  ],
  [
    "a kubelet path left behind",
    "k0s",
    (o) => checks.checkNoPath(o, "/var/lib/kubelet"),
    (o) => (nodeVolume(o, "registration-dir").hostPath.path = "/var/lib/kubelet/plugins_registry/"),
    /DaemonSet\/vellomir-node.*: \/var\/lib\/kubelet\/plugins_registry\//,
  ],
  [
    "a kubelet path left behind, as the node checks see it",
    "k0s",
    (o) => checks.checkSockets(o, factsFor("k0s")),
    (o) =>
      (nodeVolume(o, "plugin-dir").hostPath.path = "/var/lib/kubelet/plugins/efs.vellomir.io/"),
    /must be the kubelet's plugin directory \/var\/lib\/k0s\/kubelet\/plugins\/efs\.vellomir\.io/,
  ],
  [
    "a PodMonitor on a port the pods do not have",
    OTHER_NAMESPACE,
    checks.checkMonitors,
    (o) => (find(o, "PodMonitor").spec.podMetricsEndpoints[0].port = "http-metrics"),
    /PodMonitor\/vellomir-node: no port http-metrics to scrape/,
  ],
  [
    "a ServiceMonitor whose job the rules do not select",
    OTHER_NAMESPACE,
    checks.checkMonitors,
    (o) => delete find(o, "ServiceMonitor").spec.jobLabel,
    /ServiceMonitor\/vellomir-controller: job label \(unset\)/,
  ],
];

describe("the project checks catch the mistakes they are for", () => {
  for (const [what, name, check, edit, expect] of otherMistakes) {
    test(`${name}: ${what}`, () => {
      const broken = copy(rendered[name]);
      edit(broken);
      assert.match(check(broken).join("\n"), expect);
    });
  }

  // Each rule of Pod Security "baseline", broken on a copy of the controller's pod.
  const baselineMistakes = [
    ["host network", (p) => (p.spec.hostNetwork = true), /hostNetwork: true/],
    ["host PID", (p) => (p.spec.hostPID = true), /hostPID: true/],
    [
      "a hostPath volume",
      (p) => p.spec.volumes.push({ name: "h", hostPath: { path: "/" } }),
      /hostPath volume h/,
    ],
    [
      "a capability beyond the baseline set",
      (p) => (p.spec.containers[0].securityContext.capabilities.add = ["SYS_ADMIN"]),
      /vellomir: adds capability SYS_ADMIN/,
    ],
    [
      "a host port",
      (p) => (p.spec.containers[0].ports[0].hostPort = 9808),
      /vellomir: hostPort 9808/,
    ],
    [
      "seccomp Unconfined",
      (p) => (p.spec.securityContext.seccompProfile.type = "Unconfined"),
      /seccomp Unconfined/,
    ],
    [
      "a custom SELinux user",
      (p) => (p.spec.containers[1].securityContext.seLinuxOptions = { user: "system_u" }),
      /csi-provisioner: SELinux user system_u/,
    ],
    [
      "an unsafe sysctl",
      (p) => (p.spec.securityContext.sysctls = [{ name: "kernel.msgmax", value: "1" }]),
      /sysctl kernel\.msgmax/,
    ],
    [
      "a probe that names a host",
      (p) => (p.spec.containers[0].livenessProbe.httpGet.host = "10.0.0.1"),
      /vellomir: livenessProbe sets host 10\.0\.0\.1/,
    ],
    [
      "an unmasked /proc",
      (p) => (p.spec.containers[2].securityContext.procMount = "Unmasked"),
      /procMount Unmasked/,
    ],
  ];
  baselineMistakes.push(
    [
      "restricted: a root user",
      (p) => (p.spec.containers[1].securityContext.runAsUser = 0),
      /csi-provisioner: runAsUser 0/,
      restrictedProblems,
    ],
    [
      "restricted: an added capability",
      (p) => (p.spec.containers[2].securityContext.capabilities.add = ["CHOWN"]),
      /liveness-probe: adds capability CHOWN/,
      restrictedProblems,
    ],
    [
      "restricted: an NFS volume",
      (p) => p.spec.volumes.push({ name: "n", nfs: { server: "a", path: "/" } }),
      /nfs volume n/,
      restrictedProblems,
    ],
  );
  for (const [what, edit, expect, check = baselineProblems] of baselineMistakes) {
    test(`Pod Security: ${what}`, () => {
      const template = structuredClone(find(rendered.stable, "Deployment").spec.template);
      edit(template);
      assert.match(check("controller", template).join("\n"), expect);
    });
  }

  test("StorageClass reference: a parameter missing and one too many", () => {
    const doc = readFileSync(join(repo, "docs/storageclass.md"), "utf8")
      .replace("| `az` |", "| `zone` |")
      .replace("| `crossaccount` |", "| `crossAccount` |");
    const problems = checks.checkStorageClassDoc(doc, facts).join("\n");
    assert.match(problems, /the parameter az is missing/);
    assert.match(problems, /lists the parameter zone, which the driver never reads/);
    assert.match(problems, /the secret key crossaccount is missing/);
  });

  for (const { what, check, edit, expect } of mistakes) {
    test(what, () => {
      const broken = copy(rendered.stable);
      edit(broken);
      const problems = check(broken, facts);
      for (const pattern of [expect].flat()) {
        assert.match(problems.join("\n"), pattern, `reported: ${JSON.stringify(problems)}`);
      }
    });
  }

  const exampleMistakes = [
    [
      "a parameter the driver does not read",
      (o) => (find(o, "StorageClass").parameters.gidRangeStar = "1"),
      /no parameter gidRangeStar/,
    ],
    [
      "a storage class of another provisioner",
      (o) => (find(o, "StorageClass").provisioner = "other.example.com"),
      /provisioner other\.example\.com/,
    ],
    [
      "a malformed volume handle",
      (o) => (find(o, "PersistentVolume").spec.csi.volumeHandle = "fs-1:/a:ap-1"),
      /must be an access point/,
    ],
    [
      "an unknown volume attribute",
      (o) => (find(o, "PersistentVolume").spec.csi.volumeAttributes.encrypt = "true"),
      /no volume attribute encrypt/,
    ],
    [
      "a secret key the driver does not read",
      (o) => (find(o, "Secret").stringData.roleArn = "x"),
      /no secret key roleArn/,
    ],
  ];
  for (const [what, edit, expect] of exampleMistakes) {
    test(`examples: ${what}`, () => {
      const broken = copy(examples);
      edit(broken);
      assert.match(checks.checkExamples(broken, facts).join("\n"), expect);
    });
  }

  test("commented driver flags: a misspelt one", () => {
    const text = "        image: vellomir\n          args:\n            # - --tag=a:b\n";
    const [{ arg }] = checks.commentedArgs(text);
    assert.match(checks.driverArgProblems("x", [arg], facts).join(), /no flag -tag/);
  });

  test("IAM policy: an action missing and one too many", () => {
    const guide = readFileSync(join(repo, "docs/operating.md"), "utf8").replace(
      '"elasticfilesystem:TagResource"',
      '"elasticfilesystem:DescribeTags"',
    );
    const problems = checks.checkIamPolicy(guide, facts).join("\n");
    assert.match(problems, /lacks elasticfilesystem:TagResource/);
    assert.match(problems, /allows elasticfilesystem:DescribeTags, which the code never calls/);
  });
});

describe("monitoring", () => {
  const objects = rendered[OTHER_NAMESPACE];
  const rules = find(objects, "PrometheusRule").spec;
  const dashboardFile = join(deploy, "components/prometheus/vellomir-dashboard.json");
  const dashboard = JSON.parse(readFileSync(dashboardFile, "utf8"));
  const alertQueries = rules.groups.flatMap((g) =>
    g.rules.map((r) => ({ where: `alert ${r.alert ?? r.record}`, expr: r.expr })),
  );
  const dashboardQueries = monitoring.dashboardQueries(dashboard);

  // promtool: required in CI, where scripts/install-deps.sh installs it; elsewhere its tests
  // are skipped with the reason.
  const missing = monitoring.promtoolMissing();
  const withPromtool = missing && process.env.CI !== "true" ? { skip: missing } : {};
  const needPromtool = () => assert.equal(missing, null, missing);

  let exported;
  before(async () => {
    exported = monitoring.expositionNames(await monitoring.scrapeDriver(binary, repo));
  });

  test("the driver exports the standard process metrics", () => {
    for (const name of [
      "process_cpu_seconds_total",
      "process_resident_memory_bytes",
      "process_virtual_memory_bytes",
      "process_open_fds",
      "process_max_fds",
      "process_start_time_seconds",
    ]) {
      assert.ok(exported.has(name), `${name} is not exported`);
    }
  });

  test("every metric an alert or a panel uses is one the driver exports", () => {
    const unknown = [];
    let seen = 0;
    for (const { where, expr } of [...alertQueries, ...dashboardQueries]) {
      for (const name of monitoring.promqlMetricNames(expr)) {
        seen++;
        if (!exported.has(name)) unknown.push(`${where}: ${name}`);
      }
    }
    assert.deepEqual(unknown, []);
    assert.ok(seen > 20, `only ${seen} metric names found in the queries`);
  });

  test("promtool accepts the alerting rules", withPromtool, () => {
    needPromtool();
    const run = monitoring.promtool(["check", "rules", "rules.yaml"], { "rules.yaml": rules });
    assert.ok(run.ok, run.output);
  });

  test(
    "each alert fires on what it is for and not otherwise (promtool test rules)",
    withPromtool,
    () => {
      needPromtool();
      const cases = readFileSync(join(here, "alerts-test.yaml"), "utf8");
      const run = monitoring.promtool(["test", "rules", "alerts-test.yaml"], {
        "rules.yaml": rules,
        "alerts-test.yaml": cases,
      });
      assert.ok(run.ok, run.output);
      const tested = new Set([...cases.matchAll(/alertname: (\w+)/g)].map((m) => m[1]));
      for (const group of rules.groups) {
        for (const rule of group.rules)
          assert.ok(tested.has(rule.alert), `${rule.alert} is not tested`);
      }
    },
  );

  test("the dashboard is a Grafana dashboard model", () => {
    assert.deepEqual(monitoring.dashboardProblems(dashboard), []);
    const configMap = find(objects, "ConfigMap", "vellomir-dashboard");
    assert.equal(configMap.metadata.labels.grafana_dashboard, "1");
    assert.deepEqual(JSON.parse(configMap.data["vellomir-dashboard.json"]), dashboard);
    // What operators look for: calls and errors, latency, the cloud API, mounts, usage walks
    // and the watchdog.
    const used = new Set(
      dashboardQueries.flatMap(({ expr }) => [...monitoring.promqlMetricNames(expr)]),
    );
    for (const name of [
      "vellomir_csi_calls_total",
      "vellomir_csi_call_duration_seconds_bucket",
      "vellomir_cloud_api_calls_total",
      "vellomir_cloud_api_throttles_total",
      "vellomir_cloud_api_retries_total",
      "vellomir_inflight_mounts",
      "vellomir_volume_stats_jobs_running",
      "vellomir_volume_stats_walk_duration_seconds_bucket",
      "vellomir_watchdog_launches_total",
    ]) {
      assert.ok(used.has(name), `no panel shows ${name}`);
    }
  });

  test("promtool parses every query of the dashboard", withPromtool, () => {
    needPromtool();
    const recorded = dashboardQueries.map(({ expr }, i) => ({
      record: `vellomir:dashboard_query_${i}`,
      expr: monitoring.substituteGrafanaVariables(expr),
    }));
    const run = monitoring.promtool(["check", "rules", "rules.yaml"], {
      "rules.yaml": { groups: [{ name: "dashboard", rules: recorded }] },
    });
    assert.ok(run.ok, run.output);
  });

  test("metric names are read from PromQL as Prometheus reads them", () => {
    const cases = [
      ['sum by (method, le) (rate(a_bucket{job="x", code!="b_total"}[5m]))', ["a_bucket"]],
      ["histogram_quantile(0.99, sum by (le) (rate(h_bucket[$__rate_interval])))", ["h_bucket"]],
      ["absent(up_total{job='c'}) or vector(0)", ["up_total"]],
      ["a / on (pod) group_left(node) b > 1e3 and c offset 5m", ["a", "b", "c"]],
      ["process_open_fds / process_max_fds", ["process_open_fds", "process_max_fds"]],
    ];
    for (const [expr, names] of cases) {
      assert.deepEqual([...monitoring.promqlMetricNames(expr)].sort(), names.sort(), expr);
    }
  });

  const dashboardMistakes = [
    [
      "overlapping panels",
      (d) => (d.panels[2].gridPos = { ...d.panels[1].gridPos }),
      /overlaps panel 2/,
    ],
    [
      "a panel wider than the grid",
      (d) => (d.panels[1].gridPos.x = 20),
      /wider than the 24 columns/,
    ],
    ["a panel ID used twice", (d) => (d.panels[3].id = d.panels[1].id), /id used twice/],
    [
      "an undefined variable",
      (d) => (d.panels[1].targets[0].expr += " + on() vector($node)"),
      /unknown variable \$node/,
    ],
    [
      "a fixed data source",
      (d) => (d.panels[1].datasource = { type: "prometheus", uid: "prom-1" }),
      /must name the dashboard's data source variable/,
    ],
    [
      "a panel plugin Grafana does not ship",
      (d) => (d.panels[1].type = "graph-pro"),
      /not a panel Grafana ships/,
    ],
    ["no uid", (d) => delete d.uid, /uid must be/],
  ];
  for (const [what, edit, expect] of dashboardMistakes) {
    test(`dashboard check catches ${what}`, () => {
      const broken = structuredClone(dashboard);
      edit(broken);
      assert.match(monitoring.dashboardProblems(broken).join("\n"), expect);
    });
  }
});

// The Helm chart: its renderings go through the same checks, and equal the kustomize ones.
chartTests({
  repo,
  facts,
  manifestChecks,
  rendered,
  otherNamespace: OTHER_NAMESPACE,
  kubeletDirs,
});
