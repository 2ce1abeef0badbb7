// Reading a kubeconfig file, for development and tests outside a cluster.
//
// Supported: the current context's cluster (server, certificate-authority or
// certificate-authority-data) and user (token, tokenFile, client-certificate[-data] with
// client-key[-data]). Relative file names are taken from the kubeconfig's directory.
// Refused with a clear error: insecure-skip-tls-verify, exec and auth-provider plug-ins,
// basic authentication, and credentials over plain http.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kube/rest_config.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

// Parses `text` (YAML, or JSON which is YAML too; JSON only when built without yaml-cpp).
// `dir` resolves relative file names.
util::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir);

// Reads the file at `path`.
util::Result<RestConfig> LoadKubeconfig(const std::string& path);

// The kubeconfig named by KUBECONFIG: the first file of its ":"-separated list that
// exists (files are not merged). Fails when the variable is empty.
util::Result<RestConfig> KubeconfigFromEnvironment();

}  // namespace vellomir::kube
