// Rendering and reading the manifests: `kubectl kustomize` for kustomizations, plain YAML for
// the examples.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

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
  const text = execFileSync("kubectl", ["kustomize", dir], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  });
  return parseObjects(text, `kubectl kustomize ${dir}`);
}
