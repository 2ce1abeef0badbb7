// Checks of the Helm chart (deploy/helm/vellomir): with its default values it installs the objects
// of deploy/kubernetes/base, and each of its switches the objects of the kustomize component or
// overlay that does the same, object for object; every rendering passes the checks the
// kustomize renderings pass; value sets the schema or the templates must refuse are refused,
// naming the bad value; its version is the project's; its values reference lists every value.
//
// Called by deploy.test.mjs with what that file renders and checks, so both ways of installing
// go through one list of checks.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { parse as parseYaml } from "yaml";

import * as checks from "./lib/checks.mjs";
import * as monitoring from "./lib/monitoring.mjs";
import { helm, helmTemplate } from "./lib/render.mjs";
import { schemaProblems } from "./lib/schema.mjs";

// The labels the chart puts on every object: Helm's conventions, and the base's own, which
// kustomize gives the base's objects but not those a component adds (the monitoring objects).
// An object may carry these beyond what kustomize gives it; every other label must agree.
const CHART_LABELS = [
  "helm.sh/chart",
  "app.kubernetes.io/managed-by",
  "app.kubernetes.io/instance",
  "app.kubernetes.io/version",
  "app.kubernetes.io/name",
  "app.kubernetes.io/part-of",
];

const keyOf = (o) => `${o.kind}/${o.metadata.namespace ?? ""}/${o.metadata.name}`;

function byKey(objects) {
  const map = new Map();
  for (const o of structuredClone(objects)) {
    assert.ok(!map.has(keyOf(o)), `${keyOf(o)} rendered twice`);
    map.set(keyOf(o), o);
  }
  return map;
}

// The two renderings hold the same objects, field for field, except for the chart's labels
// where kustomize has none of that name.
export function sameObjects(chart, kustomized) {
  const a = byKey(chart);
  const b = byKey(kustomized);
  assert.deepEqual([...a.keys()].sort(), [...b.keys()].sort(), "the same objects");
  for (const [key, object] of a) {
    const expected = b.get(key);
    const labels = object.metadata.labels ?? {};
    for (const label of CHART_LABELS) {
      if (!(label in (expected.metadata.labels ?? {}))) delete labels[label];
    }
    if (Object.keys(labels).length === 0) delete object.metadata.labels;
    assert.deepEqual(object, expected, key);
  }
}

const find = (objects, kind, name) =>
  objects.find((o) => o.kind === kind && (name === undefined || o.metadata.name === name));
const pods = (objects) =>
  objects
    .filter((o) => o.kind === "Deployment" || o.kind === "DaemonSet")
    .map((o) => o.spec.template);
const containersOf = (objects) => pods(objects).flatMap((t) => t.spec.containers);

// The value paths the schema defines: the fields of its objects, down to values that are
// Kubernetes' own structures (resources, affinity), maps or lists; fields of list items as
// "list[].field".
export function schemaPaths(schema) {
  const resolve = (node) =>
    node.$ref ? resolve(schema.definitions[node.$ref.replace("#/definitions/", "")]) : node;
  const KUBERNETES = new Set(
    ["resources", "affinity", "tolerations", "imagePullSecrets"].map((d) => `#/definitions/${d}`),
  );
  // Documented elsewhere: the parameters in docs/storageclass.md.
  const DOCUMENTED = new Set(["storageClasses[].parameters"]);
  const paths = [];
  const walk = (node, path) => {
    const resolved = resolve(node);
    if (resolved.properties && !KUBERNETES.has(node.$ref) && !DOCUMENTED.has(path)) {
      for (const [key, child] of Object.entries(resolved.properties)) {
        walk(child, path ? `${path}.${key}` : key);
      }
    } else if (
      resolved.type === "array" &&
      !KUBERNETES.has(node.$ref) &&
      resolve(resolved.items ?? {}).properties
    ) {
      paths.push(path);
      walk(resolved.items, `${path}[]`);
    } else {
      paths.push(path);
    }
  };
  walk(schema, "");
  return paths;
}

// The value at a dotted path of `values`, or undefined.
const valueAt = (values, path) =>
  path.split(".").reduce((v, key) => (v && typeof v === "object" ? v[key] : undefined), values);

export function chartTests({ repo, facts, manifestChecks, rendered, otherNamespace, kubeletDirs }) {
  const chart = join(repo, "deploy/helm/vellomir");
  const schema = JSON.parse(readFileSync(join(chart, "values.schema.json"), "utf8"));
  const defaults = parseYaml(readFileSync(join(chart, "values.yaml"), "utf8"));
  const chartYaml = parseYaml(readFileSync(join(chart, "Chart.yaml"), "utf8"));
  const stableDriver = checks
    .workloads(rendered.stable)
    .flatMap((w) => w.pod.containers)
    .find((c) => c.name === "vellomir").image;
  const DIGEST = `sha256:${"0123456789abcdef".repeat(4)}`;

  // Every value set the chart is rendered with, and what it is compared with or checked for.
  // `same`: the kustomize rendering (of deploy.test.mjs) it must equal object for object.
  const valueSets = [
    { name: "defaults", namespace: "kube-system", values: {}, same: "base" },
    {
      name: "another namespace and kubelet directory, Prometheus on",
      namespace: otherNamespace,
      kubeletDir: kubeletDirs[otherNamespace],
      values: {
        kubeletDir: kubeletDirs[otherNamespace],
        prometheus: {
          serviceMonitor: { enabled: true },
          podMonitor: { enabled: true },
          rules: { enabled: true },
          dashboard: { enabled: true },
        },
      },
      same: otherNamespace,
    },
    {
      name: "k0s's kubelet directory",
      namespace: "kube-system",
      kubeletDir: kubeletDirs.k0s,
      values: { kubeletDir: kubeletDirs.k0s },
      same: "k0s",
    },
    {
      name: "privileged controller",
      namespace: "kube-system",
      values: { controller: { deleteAccessPointRootDir: true } },
      same: "privileged",
      privileged: true,
    },
    {
      name: "storage classes",
      namespace: "storage",
      values: {
        storageClasses: [
          {
            name: "efs",
            isDefault: true,
            parameters: {
              provisioningMode: "efs-ap",
              fileSystemId: "fs-0123456789abcdef0",
              directoryPerms: "700",
              gidRangeStart: "1000",
              gidRangeEnd: "2000",
              basePath: "/dynamic",
              onDelete: "retain",
            },
            mountOptions: ["tls", "iam"],
            volumeBindingMode: "WaitForFirstConsumer",
          },
          {
            name: "efs-other-account",
            annotations: { team: "storage" },
            parameters: {
              provisioningMode: "efs-ap",
              fileSystemIdSecretRef: "storage/efs-ids/other",
              "csi.storage.k8s.io/provisioner-secret-name": "x-account",
              "csi.storage.k8s.io/provisioner-secret-namespace": "storage",
            },
            reclaimPolicy: "Retain",
          },
        ],
      },
      verify(objects) {
        const classes = objects.filter((o) => o.kind === "StorageClass");
        assert.deepEqual(
          classes.map((c) => c.metadata.name),
          ["efs", "efs-other-account"],
        );
        // With the cross-account Secret the operator creates beside them.
        const secret = {
          kind: "Secret",
          metadata: { namespace: "storage", name: "x-account" },
          stringData: { awsRoleArn: "arn:aws:iam::111122223333:role/efs", crossaccount: "true" },
        };
        assert.deepEqual(checks.checkExamples([...classes, secret], facts), []);
        const [efs, other] = classes;
        assert.equal(
          efs.metadata.annotations["storageclass.kubernetes.io/is-default-class"],
          "true",
        );
        assert.deepEqual(efs.mountOptions, ["tls", "iam"]);
        assert.equal(efs.parameters.onDelete, "retain");
        assert.equal(efs.reclaimPolicy, "Delete");
        assert.equal(efs.volumeBindingMode, "WaitForFirstConsumer");
        assert.deepEqual(other.metadata.annotations, { team: "storage" });
        assert.equal(other.reclaimPolicy, "Retain");
        assert.equal(other.volumeBindingMode, "Immediate");
      },
    },
    {
      name: "pull secrets and digest-pinned images",
      namespace: "kube-system",
      values: {
        imagePullSecrets: [{ name: "regcred" }],
        image: { registry: "111122223333.dkr.ecr.us-east-1.amazonaws.com", digest: DIGEST },
        sidecars: Object.fromEntries(
          ["csiProvisioner", "nodeDriverRegistrar", "livenessProbe"].map((s) => [
            s,
            { image: { digest: DIGEST, pullPolicy: "IfNotPresent" } },
          ]),
        ),
      },
      verify(objects) {
        for (const t of pods(objects)) {
          assert.deepEqual(t.spec.imagePullSecrets, [{ name: "regcred" }]);
        }
        for (const c of containersOf(objects)) {
          assert.match(c.image, new RegExp(`:v[0-9.]+@${DIGEST}$`), c.name);
        }
        const driver = containersOf(objects).find((c) => c.name === "vellomir");
        assert.equal(
          driver.image,
          `111122223333.dkr.ecr.us-east-1.amazonaws.com/vellomir:${facts.projectVersion}@${DIGEST}`,
        );
        assert.equal(driver.imagePullPolicy, undefined);
        const sidecar = containersOf(objects).find((c) => c.name === "csi-provisioner");
        assert.equal(sidecar.imagePullPolicy, "IfNotPresent");
      },
    },
    {
      name: "extra arguments and JSON logs",
      namespace: "kube-system",
      values: {
        controller: {
          logLevel: 4,
          logFormat: "json",
          extraArgs: ["--tags=environment:prod team:storage", "--mount-timeout=2m"],
        },
        node: { logFormat: "json", extraArgs: ["--vol-metrics-opt-in"] },
      },
      verify(objects) {
        const args = (kind, name) =>
          find(objects, kind).spec.template.spec.containers.find((c) => c.name === name).args;
        assert.deepEqual(args("Deployment", "vellomir").slice(-4), [
          "--metrics-address=:9809",
          "--logging-format=json",
          "--tags=environment:prod team:storage",
          "--mount-timeout=2m",
        ]);
        assert.ok(args("Deployment", "vellomir").includes("--v=4"));
        assert.ok(args("Deployment", "csi-provisioner").includes("--v=4"));
        assert.deepEqual(args("DaemonSet", "vellomir").slice(-2), [
          "--logging-format=json",
          "--vol-metrics-opt-in",
        ]);
      },
    },
    {
      name: "scheduling, identities, ports and labels",
      namespace: "platform",
      values: {
        commonLabels: { team: "storage", "app.kubernetes.io/name": "not-taken" },
        controller: {
          replicas: 3,
          metricsPort: 9909,
          priorityClassName: "",
          podLabels: { tier: "storage" },
          podAnnotations: { "example.com/owner": "storage" },
          tolerations: [],
          topologySpreadConstraints: [
            {
              maxSkew: 1,
              topologyKey: "topology.kubernetes.io/zone",
              whenUnsatisfiable: "ScheduleAnyway",
              labelSelector: { matchLabels: { app: "vellomir-controller" } },
            },
          ],
          resources: { requests: { cpu: "50m", memory: "64Mi" }, limits: { memory: "1Gi" } },
          serviceAccount: {
            annotations: {
              "eks.amazonaws.com/role-arn": "arn:aws:iam::111122223333:role/vellomir-controller",
            },
          },
        },
        node: {
          metricsPort: 9932,
          nodeSelector: { "node.kubernetes.io/efs": "true" },
          affinity: {
            nodeAffinity: {
              requiredDuringSchedulingIgnoredDuringExecution: {
                nodeSelectorTerms: [
                  {
                    matchExpressions: [
                      { key: "kubernetes.io/arch", operator: "In", values: ["amd64"] },
                    ],
                  },
                ],
              },
            },
          },
          serviceAccount: { create: false, name: "efs-node" },
        },
        prometheus: { serviceMonitor: { enabled: true }, podMonitor: { enabled: true } },
      },
      verify(objects) {
        const deployment = find(objects, "Deployment");
        const daemonSet = find(objects, "DaemonSet");
        assert.equal(deployment.spec.replicas, 3);
        assert.equal(deployment.spec.template.spec.priorityClassName, undefined);
        assert.equal(deployment.spec.template.spec.tolerations, undefined);
        assert.deepEqual(deployment.spec.template.metadata.labels, {
          app: "vellomir-controller",
          tier: "storage",
        });
        assert.equal(find(objects, "Service").spec.ports[0].port, 9909);
        assert.equal(
          find(objects, "ServiceAccount", "vellomir-controller").metadata.annotations[
            "eks.amazonaws.com/role-arn"
          ],
          "arn:aws:iam::111122223333:role/vellomir-controller",
        );
        // The node's existing service account: not created, but bound and used.
        assert.equal(find(objects, "ServiceAccount", "efs-node"), undefined);
        assert.equal(daemonSet.spec.template.spec.serviceAccountName, "efs-node");
        assert.deepEqual(find(objects, "ClusterRoleBinding", "vellomir-node").subjects, [
          { kind: "ServiceAccount", name: "efs-node", namespace: "platform" },
        ]);
        for (const o of objects) {
          assert.equal(o.metadata.labels.team, "storage", keyOf(o));
          assert.equal(o.metadata.labels["app.kubernetes.io/name"], "vellomir", keyOf(o));
        }
      },
    },
  ];
  const renderings = new Map();
  const render = (set) => {
    if (!renderings.has(set.name)) {
      const { namespace, values } = set;
      renderings.set(set.name, helmTemplate(chart, { namespace, values }));
    }
    return renderings.get(set.name);
  };
  const missingPromtool = monitoring.promtoolMissing();
  const withPromtool =
    missingPromtool && process.env.CI !== "true" ? { skip: missingPromtool } : {};

  describe("Helm chart", () => {
    test("helm lint --strict passes with the default values and every value set", () => {
      for (const set of valueSets) {
        const run = helm(["lint", "--strict", chart, "--namespace", set.namespace], set.values);
        assert.ok(run.ok, `${set.name}: ${run.output}`);
      }
    });

    test("with the default values it installs the objects of deploy/kubernetes/base", () => {
      // The base leaves the driver's image to the overlays; the chart's default is the stable
      // overlay's, at the project's version.
      const base = structuredClone(rendered.base);
      for (const c of containersOf(base).filter((c) => c.image === "vellomir")) {
        c.image = stableDriver;
      }
      sameObjects(render(valueSets[0]), base);
      assert.match(stableDriver, new RegExp(`:${facts.projectVersion}$`));
    });

    for (const set of valueSets.filter((s) => s.same && s.same !== "base")) {
      test(`${set.name}: the same objects as the kustomize rendering ${set.same}`, () => {
        sameObjects(render(set), rendered[set.same]);
      });
    }

    for (const set of valueSets) {
      describe(`rendered with ${set.name}`, () => {
        const facts_ = { ...facts, kubeletDir: set.kubeletDir };
        test("every object is valid against the API schemas", () => {
          assert.deepEqual(render(set).flatMap(schemaProblems), []);
        });
        for (const [check, run] of Object.entries(manifestChecks)) {
          test(check, () => assert.deepEqual(run(render(set), facts_), []));
        }
        test("every namespaced object and binding is in the release's namespace", () => {
          assert.deepEqual(checks.checkNamespace(render(set), set.namespace), []);
        });
        test("side-cars are pinned; the driver is at the project's version", () => {
          assert.deepEqual(
            checks.checkImages(render(set), { driverTag: facts.projectVersion }),
            [],
          );
        });
        if (!set.privileged) {
          test('the controller meets Pod Security "baseline" and "restricted"', () => {
            assert.deepEqual(checks.checkControllerPodSecurity(render(set)), []);
          });
        }
        if (set.verify) test("renders what the values ask for", () => set.verify(render(set)));
        const rules = () => find(render(set), "PrometheusRule");
        if (set.values.prometheus?.rules?.enabled) {
          test("promtool accepts the alerting rules", withPromtool, () => {
            assert.equal(missingPromtool, null, missingPromtool);
            const run = monitoring.promtool(["check", "rules", "rules.yaml"], {
              "rules.yaml": rules().spec,
            });
            assert.ok(run.ok, run.output);
          });
        }
      });
    }

    test("without the Service and the disruption budget, neither is installed", () => {
      const objects = helmTemplate(chart, {
        namespace: "kube-system",
        values: {
          controller: { service: { enabled: false }, podDisruptionBudget: { enabled: false } },
        },
      });
      assert.equal(find(objects, "Service"), undefined);
      assert.equal(find(objects, "PodDisruptionBudget"), undefined);
      // The check that asks for both still sees that they are missing.
      const problems = checks.checkMetricsAndAvailability(objects, facts).join("\n");
      assert.match(problems, /no Service selects the controller/);
      assert.match(problems, /no PodDisruptionBudget/);
    });

    // Value sets helm must refuse, with a message that names the bad value: [what, values,
    // expected message, by]. The schema's refusals fail `helm lint --strict` and `helm template`;
    // the templates' own (rules between values, which a schema cannot say) fail `helm template`
    // and so every installation; `helm lint` renders with their failures turned off.
    const efs = (parameters, more = {}) => ({
      name: "efs",
      parameters: { provisioningMode: "efs-ap", ...parameters },
      ...more,
    });
    const refused = [
      [
        "an unknown top-level key",
        { kubeletDirectory: "/var/lib/k" },
        /additional properties 'kubeletDirectory' not allowed/,
      ],
      [
        "a misspelt key",
        { controller: { replica: 3 } },
        /at '\/controller': additional properties 'replica' not allowed/,
      ],
      [
        "a text for a number",
        { controller: { replicas: "two" } },
        /at '\/controller\/replicas': got string, want integer/,
      ],
      [
        "a map for a list",
        { node: { tolerations: { operator: "Exists" } } },
        /at '\/node\/tolerations': got object, want array/,
      ],
      [
        "a misspelt toleration field",
        { node: { tolerations: [{ operater: "Exists" }] } },
        /at '\/node\/tolerations\/0': additional properties 'operater' not allowed/,
      ],
      [
        "a relative kubelet directory",
        { kubeletDir: "var/lib/kubelet" },
        /at '\/kubeletDir': 'var\/lib\/kubelet' does not match pattern/,
      ],
      [
        "a kubelet directory with a trailing slash",
        { kubeletDir: "/var/lib/kubelet/" },
        /at '\/kubeletDir': '\/var\/lib\/kubelet\/' does not match pattern/,
      ],
      [
        "a flag value as its own argument",
        { node: { extraArgs: ["--v", "5"] } },
        /at '\/node\/extraArgs\/1': '5' does not match pattern/,
      ],
      [
        "an unknown log format",
        { controller: { logFormat: "JSON" } },
        /at '\/controller\/logFormat': value must be one of 'text', 'json'/,
      ],
      [
        "a malformed digest",
        { image: { digest: "sha256:abc" } },
        /at '\/image\/digest': 'sha256:abc' does not match pattern/,
      ],
      [
        "a pull secret as a bare name",
        { imagePullSecrets: ["regcred"] },
        /at '\/imagePullSecrets\/0': got string, want object/,
      ],
      [
        "a disruption budget that lets every replica go",
        { controller: { podDisruptionBudget: { maxUnavailable: 0 } } },
        /at '\/controller\/podDisruptionBudget\/maxUnavailable': minimum: got 0, want 1/,
      ],
      [
        "a side-car without its release tag",
        { sidecars: { csiProvisioner: { image: { tag: "" } } } },
        /at '\/sidecars\/csiProvisioner\/image\/tag': minLength: got 0, want 1/,
      ],
      [
        "a storage class parameter the driver does not read",
        { storageClasses: [efs({ gidRangeStar: "1" })] },
        /at '\/storageClasses\/0\/parameters': additional properties 'gidRangeStar' not allowed/,
      ],
      [
        "a storage class parameter that is not a text",
        { storageClasses: [efs({ uid: 1000 })] },
        /at '\/storageClasses\/0\/parameters\/uid': got number, want string/,
      ],
      [
        "an unknown onDelete",
        { storageClasses: [efs({ onDelete: "keep" })] },
        /at '\/storageClasses\/0\/parameters\/onDelete': value must be one of/,
      ],
      [
        "a storage class without provisioningMode",
        { storageClasses: [{ name: "efs", parameters: { fileSystemId: "fs-1" } }] },
        /at '\/storageClasses\/0\/parameters': missing property 'provisioningMode'/,
      ],
      [
        "a storage class without a name",
        { storageClasses: [{ parameters: { provisioningMode: "efs-ap" } }] },
        /at '\/storageClasses\/0': missing property 'name'/,
      ],
      [
        "a pod label that replaces the selector's",
        { node: { podLabels: { app: "mine" } } },
        /node\.podLabels: "app" is the selector's label/,
        "template",
      ],
      [
        "a ServiceMonitor without the Service",
        {
          controller: { service: { enabled: false } },
          prometheus: { serviceMonitor: { enabled: true } },
        },
        /prometheus\.serviceMonitor\.enabled needs controller\.service\.enabled/,
        "template",
      ],
      [
        "two storage classes of one name",
        { storageClasses: [efs({}), efs({ uid: "1000" })] },
        /storageClasses\[1\]\.name: efs is used twice/,
        "template",
      ],
      [
        "two default storage classes",
        {
          storageClasses: [efs({}, { isDefault: true }), efs({}, { name: "b", isDefault: true })],
        },
        /storageClasses: efs, b are all isDefault/,
        "template",
      ],
    ];
    for (const [what, values, expect, by = "schema"] of refused) {
      test(`refuses ${what}`, () => {
        const commands = [["template", "vellomir", chart]];
        if (by === "schema") commands.push(["lint", "--strict", chart]);
        for (const args of commands) {
          const run = helm(args, values);
          assert.ok(!run.ok, `helm ${args[0]} accepted it`);
          assert.match(run.output, expect, `helm ${args[0]}`);
        }
      });
    }

    test("the version is the project's, and so is the driver's image tag by default", () => {
      assert.equal(`v${chartYaml.version}`, facts.projectVersion);
      assert.equal(chartYaml.appVersion, facts.projectVersion);
      assert.equal(defaults.image.tag, "", "the tag follows appVersion");
      for (const c of containersOf(render(valueSets[0])).filter((c) => c.name === "vellomir")) {
        assert.equal(c.image, `registry.example.com/vellomir:${facts.projectVersion}`);
      }
    });

    test("the side-cars' default versions are the base's", () => {
      const base = new Set(containersOf(rendered.base).map((c) => c.image));
      for (const s of Object.values(defaults.sidecars)) {
        const { registry, repository, tag } = s.image;
        assert.ok(base.has(`${registry}/${repository}:${tag}`), `${repository}:${tag}`);
      }
    });

    test("the notes show how to see the driver up, in the release's namespace", () => {
      const run = helm([
        "install",
        "vellomir",
        chart,
        "--namespace",
        "efs-system",
        "--dry-run=client",
      ]);
      assert.ok(run.ok, run.output);
      const notes = run.stdout.slice(run.stdout.indexOf("NOTES:"));
      // The provisioning side-car names its Lease after the driver.
      const lease = facts.driverName.replace(/[^a-zA-Z0-9-]/g, "-");
      for (const expected of [
        "kubectl -n efs-system rollout status deployment/vellomir-controller",
        "kubectl -n efs-system rollout status daemonset/vellomir-node",
        "kubectl -n efs-system get pods",
        `kubectl get csidriver ${facts.driverName}`,
        `kubectl -n efs-system get lease ${lease}`,
        "pod-security.kubernetes.io/enforce=privileged",
      ]) {
        assert.ok(notes.includes(expected), `the notes lack "${expected}":\n${notes}`);
      }
    });

    test("storage class parameters in the schema are the ones the driver reads", () => {
      const parameters = schema.definitions.storageClass.properties.parameters.properties;
      assert.deepEqual(
        Object.keys(parameters).sort(),
        [...facts.storageClassReads.parameters].sort(),
      );
    });

    test("values.yaml has a default for every value of the schema", () => {
      const missing = schemaPaths(schema)
        .filter((p) => !p.includes("[]"))
        .filter((p) => valueAt(defaults, p) === undefined);
      assert.deepEqual(missing, []);
    });

    test("the values reference lists every value, and only those", () => {
      const readme = readFileSync(join(chart, "README.md"), "utf8");
      const listed = checks.tableNames(readme, "## Values");
      assert.ok(listed, 'README.md has no table under "## Values"');
      const paths = schemaPaths(schema);
      assert.deepEqual(
        paths.filter((p) => !listed.includes(p)),
        [],
        "values missing from the reference",
      );
      assert.deepEqual(
        listed.filter((p) => !paths.includes(p)),
        [],
        "values the schema does not have",
      );
    });

    test("value paths are read from the schema down to Kubernetes' own structures", () => {
      const paths = schemaPaths(schema);
      for (const p of [
        "image.digest",
        "sidecars.livenessProbe.image.tag",
        "controller.resources",
        "controller.serviceAccount.annotations",
        "storageClasses",
        "storageClasses[].parameters",
        "imagePullSecrets",
      ]) {
        assert.ok(paths.includes(p), p);
      }
      assert.ok(!paths.includes("controller.resources.limits"));
      assert.ok(!paths.includes("imagePullSecrets[].name"));
      assert.ok(!paths.includes("node.tolerations[].key"));
      assert.ok(!paths.includes("storageClasses[].parameters.onDelete"));
    });
  });
}
