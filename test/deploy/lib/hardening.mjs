// Checks of how the pods are locked down: the project's hardening rules per container, and
// Pod Security "baseline" as the Kubernetes Pod Security Standards publish it (no packaged
// tool checks rendered manifests offline, so the rules are written out here).

// The capabilities that "baseline" allows a container to add.
const BASELINE_CAPABILITIES = new Set([
  "AUDIT_WRITE",
  "CHOWN",
  "DAC_OVERRIDE",
  "FOWNER",
  "FSETID",
  "KILL",
  "MKNOD",
  "NET_BIND_SERVICE",
  "SETFCAP",
  "SETGID",
  "SETPCAP",
  "SETUID",
  "SYS_CHROOT",
]);

// The sysctls that "baseline" allows (the safe set, as of Kubernetes 1.29 and later).
const SAFE_SYSCTLS = new Set([
  "kernel.shm_rmid_forced",
  "net.ipv4.ip_local_port_range",
  "net.ipv4.ip_unprivileged_port_start",
  "net.ipv4.tcp_syncookies",
  "net.ipv4.ping_group_range",
  "net.ipv4.ip_local_reserved_ports",
  "net.ipv4.tcp_keepalive_time",
  "net.ipv4.tcp_fin_timeout",
  "net.ipv4.tcp_keepalive_intvl",
  "net.ipv4.tcp_keepalive_probes",
]);

const SELINUX_TYPES = new Set([
  "",
  "container_t",
  "container_init_t",
  "container_kvm_t",
  "container_engine_t",
]);

function allContainers(pod) {
  return [
    ...(pod.initContainers ?? []),
    ...(pod.containers ?? []),
    ...(pod.ephemeralContainers ?? []),
  ];
}

const handlers = (c) =>
  [
    ["livenessProbe", c.livenessProbe],
    ["readinessProbe", c.readinessProbe],
    ["startupProbe", c.startupProbe],
    ["lifecycle.postStart", c.lifecycle?.postStart],
    ["lifecycle.preStop", c.lifecycle?.preStop],
  ].filter(([, h]) => h);

// The problems Pod Security "baseline" finds in a pod template (its metadata and spec).
export function baselineProblems(where, template) {
  const pod = template.spec;
  const annotations = template.metadata?.annotations ?? {};
  const problems = [];
  const add = (what) => problems.push(`${where}: ${what}`);

  if (pod.securityContext?.windowsOptions?.hostProcess) add("hostProcess pod");
  for (const ns of ["hostNetwork", "hostPID", "hostIPC"]) if (pod[ns]) add(`${ns}: true`);
  for (const v of pod.volumes ?? []) if (v.hostPath) add(`hostPath volume ${v.name}`);
  for (const s of pod.securityContext?.sysctls ?? []) {
    if (!SAFE_SYSCTLS.has(s.name)) add(`sysctl ${s.name} is not in the safe set`);
  }
  const podContext = pod.securityContext ?? {};
  problems.push(...contextProblems(where, podContext));
  for (const [key, value] of Object.entries(annotations)) {
    if (
      key.startsWith("container.apparmor.security.beta.kubernetes.io/") &&
      value !== "runtime/default" &&
      !value.startsWith("localhost/")
    ) {
      add(`AppArmor annotation ${key}: ${value}`);
    }
  }

  for (const c of allContainers(pod)) {
    const at = `${where}/${c.name}`;
    const sc = c.securityContext ?? {};
    if (sc.privileged) problems.push(`${at}: privileged`);
    if (sc.windowsOptions?.hostProcess) problems.push(`${at}: hostProcess container`);
    for (const cap of sc.capabilities?.add ?? []) {
      if (!BASELINE_CAPABILITIES.has(cap)) problems.push(`${at}: adds capability ${cap}`);
    }
    for (const p of c.ports ?? []) {
      if (p.hostPort) problems.push(`${at}: hostPort ${p.hostPort}`);
    }
    if (sc.procMount && sc.procMount !== "Default")
      problems.push(`${at}: procMount ${sc.procMount}`);
    problems.push(...contextProblems(at, sc));
    for (const [name, h] of handlers(c)) {
      const host = h.httpGet?.host ?? h.tcpSocket?.host;
      if (host) problems.push(`${at}: ${name} sets host ${host}`);
    }
  }
  return problems;
}

// seccomp, AppArmor and SELinux settings of a pod's or a container's security context.
function contextProblems(at, sc) {
  const problems = [];
  if (sc.seccompProfile?.type === "Unconfined") problems.push(`${at}: seccomp Unconfined`);
  if (sc.appArmorProfile?.type === "Unconfined") problems.push(`${at}: AppArmor Unconfined`);
  const se = sc.seLinuxOptions;
  if (se) {
    if (!SELINUX_TYPES.has(se.type ?? "")) problems.push(`${at}: SELinux type ${se.type}`);
    if (se.user) problems.push(`${at}: SELinux user ${se.user}`);
    if (se.role) problems.push(`${at}: SELinux role ${se.role}`);
  }
  return problems;
}

// The project's own rules, stricter than "baseline", for each container of each workload:
// - the runtime's default seccomp profile (pod-wide or per container);
// - no privilege escalation, a read-only root file system and every capability dropped;
// - privileged only where `mayBePrivileged(workload, container)` says so, and then nothing
//   else is asked of it;
// - a non-root user where `mustBeNonRoot(workload, container)` says so.
export function hardeningProblems(workloads, { mayBePrivileged, mustBeNonRoot }) {
  const problems = [];
  for (const w of workloads) {
    const podContext = w.pod.securityContext ?? {};
    for (const c of w.pod.containers) {
      const at = `${w.name}/${c.name}`;
      const sc = c.securityContext ?? {};
      const seccomp = sc.seccompProfile?.type ?? podContext.seccompProfile?.type;
      if (seccomp !== "RuntimeDefault" && seccomp !== "Localhost") {
        problems.push(`${at}: seccomp profile ${seccomp ?? "unset"}, not RuntimeDefault`);
      }
      if (sc.privileged) {
        if (!mayBePrivileged(w, c)) problems.push(`${at}: privileged`);
        continue;
      }
      if (sc.allowPrivilegeEscalation !== false) {
        problems.push(`${at}: allowPrivilegeEscalation must be false`);
      }
      if (sc.readOnlyRootFilesystem !== true) {
        problems.push(`${at}: readOnlyRootFilesystem must be true`);
      }
      if (!(sc.capabilities?.drop ?? []).includes("ALL")) {
        problems.push(`${at}: capabilities must drop ALL`);
      }
      for (const cap of sc.capabilities?.add ?? []) problems.push(`${at}: adds capability ${cap}`);
      if (mustBeNonRoot(w, c)) {
        const nonRoot = sc.runAsNonRoot ?? podContext.runAsNonRoot;
        const user = sc.runAsUser ?? podContext.runAsUser;
        if (nonRoot !== true || user === 0) {
          problems.push(`${at}: must run as non-root (runAsNonRoot, a runAsUser other than 0)`);
        }
      }
    }
  }
  return problems;
}

// The volume types "restricted" allows.
const RESTRICTED_VOLUMES = [
  "configMap",
  "csi",
  "downwardAPI",
  "emptyDir",
  "ephemeral",
  "persistentVolumeClaim",
  "projected",
  "secret",
];

// The problems Pod Security "restricted" finds: those of "baseline" and its own rules.
export function restrictedProblems(where, template) {
  const pod = template.spec;
  const problems = baselineProblems(where, template);
  const podContext = pod.securityContext ?? {};
  for (const v of pod.volumes ?? []) {
    const type = Object.keys(v).find((k) => k !== "name");
    if (!RESTRICTED_VOLUMES.includes(type)) problems.push(`${where}: ${type} volume ${v.name}`);
  }
  if (podContext.runAsUser === 0) problems.push(`${where}: runAsUser 0`);
  for (const c of allContainers(pod)) {
    const at = `${where}/${c.name}`;
    const sc = c.securityContext ?? {};
    if (sc.allowPrivilegeEscalation !== false) problems.push(`${at}: may escalate privileges`);
    if ((sc.runAsNonRoot ?? podContext.runAsNonRoot) !== true) problems.push(`${at}: runAsNonRoot`);
    if (sc.runAsUser === 0) problems.push(`${at}: runAsUser 0`);
    const seccomp = sc.seccompProfile?.type ?? podContext.seccompProfile?.type;
    if (seccomp !== "RuntimeDefault" && seccomp !== "Localhost") {
      problems.push(`${at}: seccomp ${seccomp ?? "unset"}`);
    }
    if (!(sc.capabilities?.drop ?? []).includes("ALL")) problems.push(`${at}: does not drop ALL`);
    for (const cap of sc.capabilities?.add ?? []) {
      if (cap !== "NET_BIND_SERVICE") problems.push(`${at}: adds capability ${cap}`);
    }
  }
  return problems;
}
