// The cluster's Node object of this node as a source of the machine's facts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cloud/metadata.h"
#include "pkg/kube/client.h"

namespace vellomir::cloud {

// Reads the Node named by CSI_NODE_NAME: the instance ID from its provider ID, the region
// and zone from its topology labels (empty when a label is missing).
class kubernetesApiMetadataProvider final : public MetadataProvider {
 public:
  explicit kubernetesApiMetadataProvider(std::shared_ptr<kube::Client> api)
      : api_(std::move(api)) {}

  // MetadataProvider
  util::Result<std::shared_ptr<const MetadataService>> getMetadata(
      const util::Context& ctx) override;

 private:
  std::shared_ptr<kube::Client> api_;
};

// The instance ID inside a Node's provider ID ("aws:///us-east-1a/i-0abc..."): a trailing
// "i-" ID, or a run of 32 lower-case letters and digits that starts further left; nullopt
// when there is neither.
std::optional<std::string> instanceIDFromProviderID(std::string_view providerID);

}  // namespace vellomir::cloud
