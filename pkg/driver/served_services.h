// How the Driver's handlers are served: which calls are answered on the thread that received
// them and which run on threads of their own.
//
// Quick calls (Identity, the capability calls, NodeGetInfo, NodeGetVolumeStats from the cache,
// ValidateVolumeCapabilities and the calls the driver does not offer) are served on gRPC's
// callback API: the thread of gRPC's callback queue that received the call runs the handler
// and sends the answer, with no hand-off to another thread. Such a handler must never block:
// the first NodeGetVolumeStats of a path, or the first after another mount replaced the one at
// the path, waits for that mount's first check and is handed to a thread of its own
// (volstats::BlockingCallPool), so a hung file system cannot hold a thread that answers the
// quick calls.
//
// Calls that can block (CreateVolume and DeleteVolume call the cloud and mount, NodePublish-
// and NodeUnpublishVolume run mount commands) stay on the synchronous server, whose pool of
// threads is theirs alone and bounded (kMaxBlockingCallThreads): a hung mount or a slow cloud
// holds a thread of that pool, never one that answers the quick calls. When every thread of the
// pool is busy, further blocking calls are answered RESOURCE_EXHAUSTED and their callers retry.
//
// Both kinds are logged when they fail (quick calls here, blocking ones by the interceptor, see
// log_err_interceptor.h), pass through the metrics interceptor when metrics are on, see the
// call's deadline and cancellation (blocking calls through their grpc::ServerContext), and
// grpc::Server::Shutdown waits for both.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "pkg/volstats/blocking_call_pool.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir::driver {

class Driver;

// Threads of the synchronous server, its polling threads included: the blocking calls that can
// run at once. Well above what the CSI side-cars send at once with their default worker counts
// (the provisioner runs 100 workers for claims and 100 for volumes, so up to 200 CreateVolume
// and DeleteVolume calls), so a busy controller refuses no call of theirs; a node runs far
// fewer. The bound only stops a flood of calls from creating threads without limit.
inline constexpr int kMaxBlockingCallThreads = 512;

class ServedServices {
 public:
  explicit ServedServices(Driver& driver);
  ~ServedServices();
  ServedServices(const ServedServices&) = delete;
  ServedServices& operator=(const ServedServices&) = delete;

  // Registers the three services, and bounds the synchronous server's threads to
  // `maxBlockingCallThreads`.
  void RegisterWith(grpc::ServerBuilder& builder,
                    int maxBlockingCallThreads = kMaxBlockingCallThreads);

 private:
  class Identity;
  class Controller;
  class Node;

  // First NodeGetVolumeStats calls of a path. Declared first: destroyed last, after the
  // services whose calls it runs.
  volstats::BlockingCallPool firstStats_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<Node> node_;
};

}  // namespace vellomir::driver
