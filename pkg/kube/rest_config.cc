/*
 * Builds the client configuration of a pod from two environment variables and the files of its
 * service account directory. A missing variable or an unusable token ends it with an error,
 * whereas a missing CA or namespace file only leaves that field empty.
 */
#include "pkg/kube/rest_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/log/log.h"

namespace vellomir::kube {

const util::Error ErrNotInCluster(
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
    "KUBERNETES_SERVICE_PORT must be defined");

namespace {

// Unset and empty variables both give "", so callers need a single check.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An empty file counts as read. If the file cannot be opened, *out keeps its value.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream content;
  content << in.rdbuf();
  *out = content.str();
  return static_cast<bool>(in) || in.eof();
}

// host:port, with an IPv6 address in brackets as URLs need it.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  // "fd00::1" and "443" give "[fd00::1]:443"; without brackets the port would blend into the
  // address.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

util::Result<RestConfig> InClusterConfig(const InClusterOptions& options) {
  const std::string host = Env("KUBERNETES_SERVICE_HOST");
  const std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return util::Fail(ErrNotInCluster);

  RestConfig config;
  config.host = "https://" + JoinHostPort(host, port);

  // Open reads the file at once, so a bad token surfaces here and not at the first request.
  auto token = FileTokenSource::Open(options.service_account_dir + "/token");
  if (!token) return util::Fail(token.error());
  config.token = std::move(*token);

  // Without a readable CA file the system's trust store is used, as other clients do.
  const std::string ca_file = options.service_account_dir + "/ca.crt";
  std::string ca;
  if (ReadFile(ca_file, &ca) && ca.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    config.tls.ca_file = ca_file;
  } else {
    LOG_ERROR("Expected to load root CA config from {}, but got err: no certificate in the file",
              ca_file);
  }

  std::string ns;
  if (ReadFile(options.service_account_dir + "/namespace", &ns)) {
    while (!ns.empty() && (ns.back() == '\n' || ns.back() == ' ')) ns.pop_back();
    config.ns = ns;
  }
  return config;
}

}  // namespace vellomir::kube
