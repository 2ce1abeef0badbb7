// pkg/kube: the Kubernetes API client. Depends on pkg/http and the folders below it.
//
// The Kubernetes API client: the few calls the driver makes to the cluster's API server.
//
// Every user builds its own client from DefaultKubernetesAPIClient and keeps it only for the
// work at hand, so credentials that rotate are picked up by the next user:
//
//   auto client = kube::DefaultKubernetesAPIClient();
//   if (!client) return client.error();
//   auto node = (*client)->GetNode(util::Context::Background(), node_name);
//   if (!node && kube::IsNotFound(node.error())) ...
//
// Failed calls carry a kube::StatusError detail (see status_error.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

// The patch types the API server accepts on PATCH.
inline constexpr std::string_view kJSONPatchType = "application/json-patch+json";
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";
inline constexpr std::string_view kStrategicMergePatchType =
    "application/strategic-merge-patch+json";

struct Taint {
  std::string key;
  std::string value;
  std::string effect;
  std::string time_added;  // RFC 3339 text, empty when the server did not set it
  // The taint exactly as the server sent it (members in the server's order), so it can be
  // written back unchanged, for example as the "test" value of a JSON patch.
  nlohmann::ordered_json raw;
};

struct Node {
  std::string name;
  std::string resource_version;
  std::string provider_id;  // spec.providerID
  std::map<std::string, std::string> labels;
  std::vector<Taint> taints;  // spec.taints, in the server's order
};

struct ConfigMap {
  std::string ns;
  std::string name;
  std::map<std::string, std::string> data;
};

struct Secret {
  std::string ns;
  std::string name;
  // Decoded values: arbitrary bytes held in std::string. Never log them.
  std::map<std::string, std::string> data;
};

// The calls the driver makes. Implementations are thread-safe.
class Client {
 public:
  virtual ~Client() = default;

  virtual util::Result<Node> GetNode(const util::Context& ctx, std::string_view name) = 0;
  // Sends `body` as a patch of `patch_type` (one of the k*PatchType constants) and returns
  // the node as the server stored it.
  virtual util::Result<Node> PatchNode(const util::Context& ctx, std::string_view name,
                                       std::string_view patch_type, std::string_view body) = 0;
  virtual util::Result<ConfigMap> GetConfigMap(const util::Context& ctx, std::string_view ns,
                                               std::string_view name) = 0;
  virtual util::Result<Secret> GetSecret(const util::Context& ctx, std::string_view ns,
                                         std::string_view name) = 0;
};

using ClientFactory = std::function<util::Result<std::shared_ptr<Client>>()>;

// Builds a client from the in-cluster configuration (the pod's service account), falling
// back to the kubeconfig file named by KUBECONFIG when that is set and the process does not
// run in a cluster. Replaceable: tests assign their own factory.
extern ClientFactory DefaultKubernetesAPIClient;

// What DefaultKubernetesAPIClient holds unless replaced.
util::Result<std::shared_ptr<Client>> NewDefaultClient();

}  // namespace vellomir::kube
