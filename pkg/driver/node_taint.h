// Removal of the "not ready" taint from this node once the driver runs.
//
// A cluster can keep workloads off a node until the driver is up there by giving the Node a
// taint whose key is the driver name followed by "/agent-not-ready". At start-up a background
// task removes every such taint from the driver's own Node (named by CSI_NODE_NAME), one
// attempt per interval until an attempt succeeds:
//
//   auto task = StartNotReadyTaintRemoval(std::chrono::seconds(1),
//                                         kube::DefaultKubernetesAPIClient, kDriverName);
//   if (!task) return task.error();
//   ... serve ...
//   task->request_stop();  // or let the jthread's destructor stop and join it
//
// The removal is one JSON patch that first tests the taints as read and then replaces them
// with the ones kept, so a concurrent change to the Node makes the patch fail and the next
// attempt starts from a fresh read.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/kube/client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::driver {

// "<driverName>/agent-not-ready". Taints match it exactly, whatever their value and effect.
std::string NotReadyTaintKey(std::string_view driverName);

// One operation of a JSON Patch document (RFC 6902). Encoded with its members in the order
// op, path, value; an empty OP or Path is left out, Value is always written (null when unset).
struct JSONPatch {
  std::string OP;
  std::string Path;
  nlohmann::ordered_json Value;
};

// The compact JSON array of `ops`; an error when a value cannot be encoded.
util::Result<std::string> EncodeJSONPatch(const std::vector<JSONPatch>& ops);

// One attempt: reads the Node named by CSI_NODE_NAME through a client built by `k8sClient`
// and patches every taint with NotReadyTaintKey(driverName) away. Succeeds without touching
// anything when CSI_NODE_NAME is unset or empty, when no client can be built (the instance
// runs outside a cluster) or when the Node carries no such taint. Errors of the API calls
// come back unchanged. `ctx` only lets a stopping driver cut a hanging call short; the calls
// themselves have no deadline.
util::Result<void> removeNotReadyTaint(const kube::ClientFactory& k8sClient,
                                       std::string_view driverName,
                                       const util::Context& ctx = util::Context::Background());

// Calls `removeFn` until it succeeds, logging each failure and waiting `interval` before the
// next attempt. Returns after the first success, or as soon as `stop` is requested (also
// during the wait); no attempt is started once a stop was requested.
void tryRemoveNotReadyTaintUntilSucceed(std::chrono::nanoseconds interval,
                                        const std::function<util::Result<void>()>& removeFn,
                                        std::stop_token stop = {});

// Runs the retry loop over removeNotReadyTaint on its own thread. Requesting a stop on the
// returned thread (its destructor does) ends the wait and cancels a call in progress. An error
// when the thread cannot be started.
util::Result<std::jthread> StartNotReadyTaintRemoval(std::chrono::nanoseconds interval,
                                                     kube::ClientFactory k8sClient,
                                                     std::string driverName);

}  // namespace vellomir::driver
