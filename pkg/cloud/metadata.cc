#include "pkg/cloud/metadata.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "pkg/cloud/ec2_metadata.h"
#include "pkg/cloud/k8s_metadata.h"
#include "pkg/cloud/task_metadata.h"
#include "pkg/log/log.h"

namespace vellomir::cloud {

bool isDriverBootedInECS() {
  const char* uri = std::getenv("ECS_CONTAINER_METADATA_URI_V4");
  return uri != nullptr && *uri != '\0';
}

bool isIMDSAvailable(EC2Metadata& svc, const util::Context& ctx) {
  // The client's own limits make the probe give up within seconds where there is no
  // service; a caller's deadline may end it sooner.
  return svc.GetMetadata(ctx, "instance-id").has_value();
}

util::Result<std::unique_ptr<MetadataProvider>> GetNewMetadataProvider(
    std::shared_ptr<EC2Metadata> svc, std::shared_ptr<kube::Client> clientset,
    const util::Context& ctx) {
  LOG_INFO("getting MetadataService...");
  if (isDriverBootedInECS()) {
    LOG_INFO("detected driver is running in ECS, returning task metadata...");
    return std::make_unique<taskMetadataProvider>(std::make_shared<taskMetadata>());
  }
  if (svc && isIMDSAvailable(*svc, ctx)) {
    LOG_INFO("retrieving metadata from EC2 metadata service");
    return std::make_unique<ec2MetadataProvider>(std::move(svc));
  }
  // A probe cut short by the caller's deadline says nothing about the service, so no other
  // source is chosen on its account.
  if (svc && ctx.Done()) {
    return util::Failf("could not probe the EC2 metadata service: {}", ctx.Err());
  }
  if (clientset) {
    LOG_INFO("retrieving metadata from Kubernetes API");
    return std::make_unique<kubernetesApiMetadataProvider>(std::move(clientset));
  }
  return util::Failf("could not create MetadataProvider from any source");
}

}  // namespace vellomir::cloud
