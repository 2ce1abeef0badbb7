// What the monitoring component is checked with: the names the driver's /metrics exposition
// offers (scraped from the built binary), the metric names a PromQL expression uses, promtool,
// and the parts of Grafana's dashboard JSON model that can be checked without a Grafana.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { stringify } from "yaml";

// ---------------------------------------------------------------------------------------------
// The driver's exposition

// Every series name an exposition can hold: each family's name, and for histograms (and
// summaries) their _bucket, _sum and _count series. Families without samples count: a counter
// by method has no series until the first call.
export function expositionNames(text) {
  const names = new Set();
  for (const [, name, type] of text.matchAll(/^# TYPE (\S+) (\S+)$/gm)) {
    names.add(name);
    if (type === "histogram") for (const s of ["_bucket", "_sum", "_count"]) names.add(name + s);
    if (type === "summary") for (const s of ["_sum", "_count"]) names.add(name + s);
  }
  return names;
}

// Starts the driver with its metrics endpoint on a loopback port, as the e2e tests do: every
// directory below a temporary root, instance facts from a task metadata endpoint served here.
// Returns the text of one scrape; the driver is stopped before this returns.
export async function scrapeDriver(binary, repo) {
  const root = mkdtempSync(join(tmpdir(), "vellomir-scrape-"));
  const staticFiles = join(root, "etc/amazon/efs-static-files");
  mkdirSync(staticFiles, { recursive: true });
  writeFileSync(join(staticFiles, "efs-utils.crt"), "-----BEGIN CERTIFICATE-----\n");
  mkdirSync(join(root, "var/run/efs"), { recursive: true });
  const task = {
    Cluster: "scrape",
    TaskARN: "arn:aws:ecs:us-east-1:111122223333:task/scrape/0123456789abcdef",
    AvailabilityZone: "us-east-1a",
  };
  const metadata = http.createServer((req, res) => {
    if (req.url !== "/task") return res.writeHead(404).end();
    res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(task));
  });
  await new Promise((resolve) => metadata.listen(0, "127.0.0.1", resolve));
  const driver = spawn(
    binary,
    [
      `-endpoint=unix://${root}/csi.sock`,
      "-metrics-address=127.0.0.1:0",
      `-efs-utils-static-files-path=${staticFiles}/`,
      `-efs-utils-config-dir-path=${root}/var/amazon/efs`,
      `-efs-utils-config-legacy-dir-path=${root}/etc/amazon/efs-legacy`,
    ],
    {
      stdio: ["ignore", "ignore", "pipe"],
      env: {
        PATH: `${repo}/tools/local-efs:${process.env.PATH}`,
        VELLOMIR_EFS_UTILS_CONFIG_DIR: join(root, "etc/amazon/efs"),
        VELLOMIR_EFS_STATE_DIR: join(root, "var/run/efs"),
        ECS_CONTAINER_METADATA_URI_V4: `http://127.0.0.1:${metadata.address().port}`,
        AWS_EC2_METADATA_DISABLED: "true",
        AWS_REGION: "us-east-1",
        AWS_ACCESS_KEY_ID: "AKIDSCRAPE",
        AWS_SECRET_ACCESS_KEY: "scrape-secret",
      },
    },
  );
  let log = "";
  const exited = new Promise((resolve) =>
    driver.on("exit", (code, signal) => resolve({ code, signal })),
  );
  try {
    const port = await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`no metrics endpoint after 30 s:\n${log}`)),
        30000,
      );
      driver.stderr.on("data", (chunk) => {
        log += chunk;
        const m = log.match(/Serving metrics on http:\/\/127\.0\.0\.1:(\d+)\/metrics/);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`the driver ended (${code ?? signal}) before serving metrics:\n${log}`));
      });
    });
    const response = await fetch(`http://127.0.0.1:${port}/metrics`);
    if (response.status !== 200) throw new Error(`GET /metrics: ${response.status}`);
    return await response.text();
  } finally {
    driver.kill("SIGTERM");
    const killer = setTimeout(() => driver.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(killer);
    metadata.close();
    rmSync(root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// PromQL

const KEYWORDS = new Set([
  "by",
  "without",
  "on",
  "ignoring",
  "group_left",
  "group_right",
  "bool",
  "and",
  "or",
  "unless",
  "offset",
  "atan2",
  "inf",
  "nan",
]);

// The metric names an expression selects: identifiers that are neither functions, keywords,
// label names nor durations. Good enough for the expressions of this project, which the test
// also gives to promtool.
export function promqlMetricNames(expr) {
  const text = expr
    .replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`/g, '""')
    .replace(/\{[^}]*\}/g, " ")
    .replace(/\[[^\]]*\]/g, " ")
    .replace(/\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)/g, " ");
  const names = new Set();
  for (const m of text.matchAll(/(?<![\w.$])([a-zA-Z_:][a-zA-Z0-9_:]*)(?!\w)(\s*\()?/g)) {
    const [, name, call] = m;
    if (call || KEYWORDS.has(name.toLowerCase())) continue;
    names.add(name);
  }
  return names;
}

// Grafana's variables replaced by values PromQL accepts, so promtool can parse a panel's query.
export function substituteGrafanaVariables(expr) {
  return expr
    .replace(/\$\{?__(?:rate_interval|interval|range)\}?/g, "5m")
    .replace(/\$\{(\w+)(?::\w+)?\}|\$(\w+)/g, "x");
}

// ---------------------------------------------------------------------------------------------
// promtool (Debian's prometheus package)

export function promtoolMissing() {
  const run = spawnSync("promtool", ["--version"], { encoding: "utf8" });
  if (!run.error && run.status === 0) return null;
  return "promtool is not installed (Debian's prometheus package; scripts/install-deps.sh installs it)";
}

// Runs promtool with files written to a temporary directory: { "rules.yaml": object, ... }.
// Returns { ok, output }.
export function promtool(args, files) {
  const dir = mkdtempSync(join(tmpdir(), "vellomir-promtool-"));
  try {
    for (const [name, content] of Object.entries(files)) {
      writeFileSync(join(dir, name), typeof content === "string" ? content : stringify(content));
    }
    const run = spawnSync("promtool", args, { cwd: dir, encoding: "utf8" });
    return { ok: run.status === 0, output: `${run.stdout}${run.stderr}${run.error ?? ""}` };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Grafana dashboards

// Panel types that come with Grafana itself (no plugin to install).
const BUILTIN_PANELS = new Set([
  "row",
  "timeseries",
  "stat",
  "gauge",
  "bargauge",
  "table",
  "text",
  "heatmap",
  "histogram",
  "piechart",
  "state-timeline",
  "status-history",
  "logs",
  "barchart",
]);
// Variables Grafana defines itself.
const GLOBAL_VARIABLES = new Set([
  "__rate_interval",
  "__interval",
  "__interval_ms",
  "__range",
  "__range_s",
  "__range_ms",
  "__dashboard",
]);

function* panelsOf(dashboard) {
  for (const p of dashboard.panels ?? []) {
    yield p;
    for (const inner of p.panels ?? []) yield inner;
  }
}

// The PromQL queries of a dashboard: [{ where, expr }], template variable queries included.
export function dashboardQueries(dashboard) {
  const queries = [];
  for (const p of panelsOf(dashboard)) {
    for (const t of p.targets ?? [])
      queries.push({ where: `panel ${p.id}/${t.refId}`, expr: t.expr });
  }
  for (const v of dashboard.templating?.list ?? []) {
    if (v.type !== "query") continue;
    const q = typeof v.query === "string" ? v.query : v.query?.query;
    // label_values(METRIC, LABEL) is Grafana's, not PromQL: its first argument is a selector.
    const m = q?.match(/^label_values\((.*),\s*\w+\)$/);
    queries.push({ where: `variable ${v.name}`, expr: m ? m[1] : q });
  }
  return queries;
}

// What Grafana's dashboard schema asks of the model and what it cannot see: the fields a
// dashboard needs, panels that fit the 24-column grid without overlapping, unique panel IDs
// and query references, panel types that ship with Grafana, and data sources and variables
// that the dashboard defines.
export function dashboardProblems(dashboard) {
  const problems = [];
  const add = (what) => problems.push(what);
  const isInt = (v) => Number.isInteger(v);
  if (typeof dashboard !== "object" || dashboard === null || Array.isArray(dashboard)) {
    return ["the dashboard is not a JSON object"];
  }
  if (typeof dashboard.title !== "string" || dashboard.title === "") add("title must be a text");
  if (typeof dashboard.uid !== "string" || !/^[a-zA-Z0-9_-]{1,40}$/.test(dashboard.uid)) {
    add("uid must be 1 to 40 letters, digits, '-' or '_'");
  }
  if (!isInt(dashboard.schemaVersion) || dashboard.schemaVersion < 36) {
    add("schemaVersion must be an integer, 36 or later");
  }
  if (dashboard.id !== undefined && dashboard.id !== null) {
    add("id must be left out (Grafana assigns it on import)");
  }
  if (typeof dashboard.time?.from !== "string" || typeof dashboard.time?.to !== "string") {
    add("time needs from and to");
  }
  if (!Array.isArray(dashboard.tags) || dashboard.tags.some((t) => typeof t !== "string")) {
    add("tags must be a list of texts");
  }
  if (typeof dashboard.editable !== "boolean") add("editable must be a boolean");
  if (!Array.isArray(dashboard.panels)) return [...problems, "panels must be a list"];

  const variables = new Map((dashboard.templating?.list ?? []).map((v) => [v.name, v]));
  for (const [name, v] of variables) {
    if (!/^\w+$/.test(name ?? "")) add(`variable ${name}: not a valid name`);
    if (
      !["query", "datasource", "custom", "constant", "interval", "textbox", "adhoc"].includes(
        v.type,
      )
    ) {
      add(`variable ${name}: unknown type ${v.type}`);
    }
  }
  const usesVariable = (text, where) => {
    for (const [, braced, plain] of String(text).matchAll(/\$\{(\w+)(?::\w+)?\}|\$(\w+)/g)) {
      const name = braced ?? plain;
      if (!variables.has(name) && !GLOBAL_VARIABLES.has(name))
        add(`${where}: unknown variable $${name}`);
    }
  };
  const checkDatasource = (ds, where) => {
    if (ds?.type !== "prometheus") add(`${where}: datasource type must be prometheus`);
    const ref = String(ds?.uid ?? "").match(/^\$\{(\w+)\}$/)?.[1];
    if (!ref || variables.get(ref)?.type !== "datasource") {
      add(`${where}: datasource uid must name the dashboard's data source variable`);
    }
  };

  const ids = new Set();
  const boxes = [];
  for (const p of panelsOf(dashboard)) {
    const where = `panel ${p.id} (${p.title})`;
    if (!isInt(p.id) || p.id <= 0) add(`${where}: id must be a positive integer`);
    else if (ids.has(p.id)) add(`${where}: id used twice`);
    ids.add(p.id);
    if (!BUILTIN_PANELS.has(p.type)) add(`${where}: type ${p.type} is not a panel Grafana ships`);
    if (typeof p.title !== "string") add(`${where}: title must be a text`);
    const g = p.gridPos ?? {};
    if (![g.h, g.w, g.x, g.y].every(isInt) || g.h < 1 || g.w < 1 || g.x < 0 || g.y < 0) {
      add(`${where}: gridPos needs integer h, w >= 1 and x, y >= 0`);
    } else if (g.x + g.w > 24) {
      add(`${where}: gridPos is wider than the 24 columns`);
    } else {
      for (const [other, o] of boxes) {
        if (g.x < o.x + o.w && o.x < g.x + g.w && g.y < o.y + o.h && o.y < g.y + g.h) {
          add(`${where}: overlaps panel ${other}`);
        }
      }
      boxes.push([p.id, g]);
    }
    if (p.type === "row") continue;
    checkDatasource(p.datasource, where);
    const refs = new Set();
    if (!Array.isArray(p.targets) || p.targets.length === 0) add(`${where}: no query`);
    for (const t of p.targets ?? []) {
      if (typeof t.refId !== "string" || refs.has(t.refId)) add(`${where}: refIds must be unique`);
      refs.add(t.refId);
      if (typeof t.expr !== "string" || t.expr.trim() === "") add(`${where}/${t.refId}: no expr`);
      usesVariable(t.expr, `${where}/${t.refId}`);
      if (t.datasource) checkDatasource(t.datasource, `${where}/${t.refId}`);
    }
  }
  for (const v of variables.values()) {
    if (v.type === "query") {
      checkDatasource(v.datasource, `variable ${v.name}`);
      usesVariable(typeof v.query === "string" ? v.query : v.query?.query, `variable ${v.name}`);
    }
  }
  return problems;
}
