// Checks of deploy/kubernetes: the base and every overlay render, every object (examples
// included) is valid against the Kubernetes API schemas, and the project's checks find none
// of the mistakes that schemas cannot see. Each project check is also shown to catch the
// mistake it is for, on a broken copy of the real manifests.
//
//   VELLOMIR_BINARY=build/cmd/vellomir/vellomir node --test test/deploy
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import * as checks from "./lib/checks.mjs";
import { loadFacts } from "./lib/facts.mjs";
import { kustomize, readObjects } from "./lib/render.mjs";
import { schemaProblems } from "./lib/schema.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const deploy = join(repo, "deploy/kubernetes");
const binary = process.env.VELLOMIR_BINARY;
assert.ok(binary, "VELLOMIR_BINARY must name the built vellomir executable");

const facts = loadFacts(repo, binary);
const rendered = {
  base: kustomize(join(deploy, "base")),
  stable: kustomize(join(deploy, "overlays/stable")),
  ecr: kustomize(join(deploy, "overlays/ecr")),
};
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
      test(`${name}: ${check}`, () => assert.deepEqual(run(objects, facts), []));
    }
  }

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
    // The controller shows -delete-access-point-root-dir and -tags; the node volume metrics.
    assert.ok(seen >= 3, `only ${seen} commented flags found`);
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
    edit: (o) => setArg(container(o, "DaemonSet", "liveness-probe"), "health-port", "9808"),
    expect: /probes port 9830, the liveness side-car serves --health-port=9808/,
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

describe("the project checks catch the mistakes they are for", () => {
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
