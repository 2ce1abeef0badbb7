// Rendering and reading the manifests: kubectl's kustomize for kustomizations, helm for the
// chart, plain YAML for the examples. The tools are the ones run.sh names in VELLOMIR_KUBECTL and
// VELLOMIR_HELM (the pinned ones unless the caller chose others).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseAllDocuments, stringify } from "yaml";

function tool(variable) {
  const path = process.env[variable];
  if (!path) {
    throw new Error(`${variable} must name the executable to render with (run.sh sets it)`);
  }
  return path;
}

// The objects of a multi-document YAML text, in order; empty documents are skipped. A YAML
// error names the source.
export function parseObjects(text, source) {
  const objects = [];
  for (const doc of parseAllDocuments(text)) {
    if (doc.errors.length > 0) {
      throw new Error(`${source}: ${doc.errors.map((e) => e.message).join("; ")}`);
    }
    const value = doc.toJS();
    if (value != null) objects.push(value);
  }
  return objects;
}

export function readObjects(file) {
  return parseObjects(readFileSync(file, "utf8"), file);
}

// The objects a kustomization directory renders to, with kubectl's own kustomize.
export function kustomize(dir) {
  const text = execFileSync(tool("VELLOMIR_KUBECTL"), ["kustomize", dir], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  });
  return parseObjects(text, `kubectl kustomize ${dir}`);
}

// helm with its configuration, cache and data in a directory of its own, so that nothing of
// the user's (repositories, plugins) takes part. `values` (an object) is written to a file and
// passed with --values. Returns { ok, stdout, output } (output: both streams).
export function helm(args, values) {
  const home = mkdtempSync(join(tmpdir(), "vellomir-helm-"));
  try {
    const extra = [];
    if (values !== undefined) {
      writeFileSync(join(home, "values.yaml"), stringify(values));
      extra.push("--values", join(home, "values.yaml"));
    }
    const run = spawnSync(tool("VELLOMIR_HELM"), [...args, ...extra], {
      encoding: "utf8",
      env: {
        ...process.env,
        HELM_CONFIG_HOME: join(home, "config"),
        HELM_CACHE_HOME: join(home, "cache"),
        HELM_DATA_HOME: join(home, "data"),
      },
      maxBuffer: 64 << 20,
    });
    return {
      ok: run.status === 0,
      stdout: run.stdout ?? "",
      output: `${run.stdout ?? ""}${run.stderr ?? ""}${run.error ?? ""}`,
    };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// The objects `helm template` renders from the chart in `namespace` with `values`.
export function helmTemplate(chart, { namespace, values, release = "vellomir" } = {}) {
  const run = helm(["template", release, chart, "--namespace", namespace ?? "default"], values);
  if (!run.ok) throw new Error(`helm template ${chart}: ${run.output}`);
  return parseObjects(run.stdout, `helm template ${chart}`);
}
