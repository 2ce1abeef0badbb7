#include "pkg/cloud/k8s_metadata.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>

namespace vellomir::cloud {

std::optional<std::string> instanceIDFromProviderID(std::string_view providerID) {
  // ECMAScript search semantics are what the pattern was written for: the leftmost match
  // wins and, at one starting position, the first alternative is tried first.
  static const std::regex kInstanceID("i-[a-z0-9]+$|[a-z0-9]{32}");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(providerID.begin(), providerID.end(), match, kInstanceID)) {
    return std::nullopt;
  }
  return match.str();
}

util::Result<std::shared_ptr<const MetadataService>> kubernetesApiMetadataProvider::getMetadata() {
  const char* env = std::getenv("CSI_NODE_NAME");
  std::string nodeName = env == nullptr ? "" : env;
  if (nodeName.empty()) return util::Failf("CSI_NODE_NAME env var not set");

  auto node = api_->GetNode(util::Context::Background(), nodeName);
  if (!node) {
    return util::Fail(
        util::Wrapf(node.error(), "error getting Node {}: {}", nodeName, node.error()));
  }
  if (node->provider_id.empty()) return util::Failf("node providerID empty, cannot parse");

  auto instanceID = instanceIDFromProviderID(node->provider_id);
  if (!instanceID) return util::Failf("did not find aws instance ID in node providerID string");

  auto label = [&](const std::string& key) {
    auto it = node->labels.find(key);
    return it == node->labels.end() ? std::string() : it->second;
  };
  return std::make_shared<metadata>(std::move(*instanceID), label("topology.kubernetes.io/region"),
                                    label("topology.kubernetes.io/zone"));
}

}  // namespace vellomir::cloud
