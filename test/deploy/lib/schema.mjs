// Validation of Kubernetes objects against the API's schemas (the kubernetes-models package, and
// @kubernetes-models/prometheus-operator for the Prometheus operator's resources),
// strict about field names: the API server drops a misspelt field silently (a
// "mountPropogation" would leave a mount without propagation), so an unknown field is an error
// here.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);

// Packages with the models of API groups that are not Kubernetes' own.
const CUSTOM_GROUPS = {
  "monitoring.coreos.com": "@kubernetes-models/prometheus-operator",
};

// The model class of an object's apiVersion and kind, or null when the packages have none.
function modelClass(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : [null, apiVersion];
  const path = group
    ? `${CUSTOM_GROUPS[group] ?? "kubernetes-models"}/${group}/${version}/${kind}`
    : `kubernetes-models/${version}/${kind}`;
  try {
    return require(path)[kind] ?? null;
  } catch {
    return null;
  }
}

// A copy of `value` whose objects record which of their fields the validator reads. The
// package's validators read every field their schema defines, and list the keys of map-like
// fields (labels, parameters, data); the fields of an object that were neither read nor
// listed are the ones its schema does not know.
function tracked(value, path, records) {
  if (Array.isArray(value)) return value.map((v, i) => tracked(v, `${path}[${i}]`, records));
  if (value === null || typeof value !== "object") return value;
  const record = { path, keys: Object.keys(value), read: new Set(), listed: false };
  records.push(record);
  const copy = {};
  for (const key of record.keys) copy[key] = tracked(value[key], `${path}.${key}`, records);
  return new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") record.read.add(key);
      return Reflect.get(target, key, receiver);
    },
    has(target, key) {
      if (typeof key === "string") record.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      record.listed = true;
      return Reflect.ownKeys(target);
    },
  });
}

// The problems of one object: schema violations and unknown fields. Empty when it is valid.
export function schemaProblems(object) {
  const name = `${object?.kind}/${object?.metadata?.name}`;
  if (typeof object?.apiVersion !== "string" || typeof object?.kind !== "string") {
    return [`${name}: no apiVersion or kind`];
  }
  const Model = modelClass(object.apiVersion, object.kind);
  if (Model === null) return [`${name}: no schema for ${object.apiVersion} ${object.kind}`];
  const records = [];
  const data = tracked(object, "", records);
  const problems = [];
  try {
    Model.prototype.validate.call(data);
  } catch (err) {
    problems.push(`${name}: ${err.message}`);
  }
  for (const record of records) {
    if (record.listed) continue;
    for (const key of record.keys) {
      if (!record.read.has(key)) problems.push(`${name}: unknown field ${record.path}.${key}`);
    }
  }
  return problems;
}
