#include "pkg/driver/node_taint.h"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "pkg/log/log.h"

namespace vellomir::driver {

namespace {
constexpr char kTaintsPath[] = "/spec/taints";
}  // namespace

std::string NotReadyTaintKey(std::string_view driverName) {
  return std::string(driverName) + "/agent-not-ready";
}

util::Result<std::string> EncodeJSONPatch(const std::vector<JSONPatch>& ops) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const JSONPatch& op : ops) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!op.OP.empty()) entry["op"] = op.OP;
    if (!op.Path.empty()) entry["path"] = op.Path;
    entry["value"] = op.Value;
    doc.push_back(std::move(entry));
  }
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON.
    return util::Failf("failed to encode the taint patch: {}", e.what());
  }
}

util::Result<void> removeNotReadyTaint(const kube::ClientFactory& k8sClient,
                                       std::string_view driverName, const util::Context& ctx) {
  const char* fromEnv = std::getenv("CSI_NODE_NAME");
  const std::string nodeName = fromEnv != nullptr ? fromEnv : "";
  if (nodeName.empty()) {
    VLOG(4, "CSI_NODE_NAME missing, skipping taint removal");
    return {};
  }

  // Outside a cluster there is no Node to clean up, so a client that cannot be built ends the
  // task quietly; its error would only alarm people running the driver elsewhere.
  util::Result<std::shared_ptr<kube::Client>> client =
      k8sClient ? k8sClient() : util::Fail(util::Error("no client factory"));
  if (!client || *client == nullptr) {
    VLOG(4, "Failed to communicate with k8s API, skipping taint removal");
    return {};
  }

  auto node = (*client)->GetNode(ctx, nodeName);
  if (!node) return util::Fail(node.error());

  const std::string taintKey = NotReadyTaintKey(driverName);
  nlohmann::ordered_json asRead = nlohmann::ordered_json::array();
  nlohmann::ordered_json toKeep = nlohmann::ordered_json::array();
  bool anyRemoved = false;
  for (const kube::Taint& taint : node->taints) {
    asRead.push_back(taint.raw);
    if (taint.key == taintKey) {
      VLOGS(4, "Queued taint for removal", "key", taint.key, "effect", taint.effect);
      anyRemoved = true;
    } else {
      toKeep.push_back(taint.raw);
    }
  }
  if (!anyRemoved) {
    VLOG(4, "No taints to remove on node, skipping taint removal");
    return {};
  }

  // The "test" makes the server refuse the patch when the taints changed since the read, so
  // a taint added meanwhile by someone else is never dropped.
  auto patch = EncodeJSONPatch({
      {.OP = "test", .Path = kTaintsPath, .Value = std::move(asRead)},
      {.OP = "replace",
       .Path = kTaintsPath,
       .Value = toKeep.empty() ? nlohmann::ordered_json(nullptr) : std::move(toKeep)},
  });
  if (!patch) return util::Fail(patch.error());

  auto patched = (*client)->PatchNode(ctx, nodeName, kube::kJSONPatchType, *patch);
  if (!patched) return util::Fail(patched.error());

  LOG_INFOS("Removed taint(s) from local node", "node", nodeName);
  return {};
}

void tryRemoveNotReadyTaintUntilSucceed(std::chrono::nanoseconds interval,
                                        const std::function<util::Result<void>()>& removeFn,
                                        std::stop_token stop) {
  const util::Context waiter = util::Context::Background().WithStopToken(stop);
  while (!stop.stop_requested()) {
    auto result = removeFn();
    if (result) return;
    // A call cut short by our own stop is not worth an error line.
    if (stop.stop_requested()) return;
    LOG_ERRORS(result.error(), "Unexpected failure when attempting to remove node taint(s)");
    if (!waiter.SleepFor(interval)) return;
  }
}

util::Result<std::jthread> StartNotReadyTaintRemoval(std::chrono::nanoseconds interval,
                                                     kube::ClientFactory k8sClient,
                                                     std::string driverName) {
  try {
    return std::jthread([interval, k8sClient = std::move(k8sClient),
                         driverName = std::move(driverName)](std::stop_token stop) {
      const util::Context ctx = util::Context::Background().WithStopToken(stop);
      tryRemoveNotReadyTaintUntilSucceed(
          interval, [&] { return removeNotReadyTaint(k8sClient, driverName, ctx); }, stop);
    });
  } catch (const std::system_error& e) {
    return util::Failf("cannot start the task that removes the node's not-ready taint: {}",
                       e.what());
  }
}

}  // namespace vellomir::driver
