// Where the API server is and how to prove who we are to it.
#pragma once

#include <memory>
#include <string>

#include "pkg/kube/token_source.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

// The TLS side of the connection, handed to the HTTP transport.
struct TlsOptions {
  // Trusted CAs for the server's certificate: a PEM file, PEM text, or neither (the system's
  // trust store). Server verification is never switched off.
  std::string ca_file;
  std::string ca_pem;
  // Client certificate authentication (PEM text). Secret: never logged.
  std::string client_cert_pem;
  std::string client_key_pem;
};

struct RestConfig {
  std::string host;  // "https://10.0.0.1:443", possibly with a path prefix
  std::string ns;    // the default namespace of the configuration, may be empty
  TlsOptions tls;
  std::shared_ptr<TokenSource> token;  // nullptr when no bearer token is sent
};

// Settings of InClusterConfig, replaceable by tests.
struct InClusterOptions {
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

// The in-cluster configuration: the API server named by KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, the service account token (re-read as it rotates), its CA and
// namespace. Fails when not running in a pod.
util::Result<RestConfig> InClusterConfig(const InClusterOptions& options = {});

// The error InClusterConfig returns outside a pod (compare with util::Is).
extern const util::Error ErrNotInCluster;

}  // namespace vellomir::kube
