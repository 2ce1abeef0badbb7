#include "pkg/cloud/k8s_metadata.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace vellomir::cloud {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// The search for "i-[a-z0-9]+$|[a-z0-9]{32}" with leftmost-first semantics, written out by
// hand: the leftmost starting position wins and, there, the first alternative. (libstdc++'s
// std::regex trips GCC's uninitialised-use warnings in sanitizer builds.)
std::optional<std::string> instanceIDFromProviderID(std::string_view providerID) {
  const size_t n = providerID.size();
  for (size_t p = 0; p < n; ++p) {
    std::string_view rest = providerID.substr(p);
    // "i-" and a non-empty run that reaches the end of the text.
    if (rest.size() > 2 && rest.starts_with("i-") &&
        std::all_of(rest.begin() + 2, rest.end(), isLowerAlnum)) {
      return std::string(rest);
    }
    if (rest.size() >= 32 && std::all_of(rest.begin(), rest.begin() + 32, isLowerAlnum)) {
      return std::string(rest.substr(0, 32));
    }
  }
  return std::nullopt;
}

util::Result<std::shared_ptr<const MetadataService>> kubernetesApiMetadataProvider::getMetadata(
    const util::Context& ctx) {
  const char* env = std::getenv("CSI_NODE_NAME");
  std::string nodeName = env == nullptr ? "" : env;
  if (nodeName.empty()) return util::Failf("CSI_NODE_NAME env var not set");

  auto node = api_->GetNode(ctx, nodeName);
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
