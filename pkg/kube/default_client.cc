#include <cstdlib>

#include "pkg/kube/client.h"
#include "pkg/kube/kubeconfig.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/rest_config.h"

namespace vellomir::kube {

ClientFactory DefaultKubernetesAPIClient = NewDefaultClient;

util::Result<std::shared_ptr<Client>> NewDefaultClient() {
  auto config = InClusterConfig();
  // Outside a pod, a developer's or a test's kubeconfig stands in. ~/.kube/config is
  // deliberately not read: a driver on a node must not pick up an administrator's
  // credentials by accident.
  if (!config && util::Is(config.error(), ErrNotInCluster)) {
    const char* kubeconfig = std::getenv("KUBECONFIG");
    if (kubeconfig != nullptr && *kubeconfig != '\0') config = KubeconfigFromEnvironment();
  }
  if (!config) return util::Fail(config.error());
  return NewClient(std::move(*config));
}

}  // namespace vellomir::kube
