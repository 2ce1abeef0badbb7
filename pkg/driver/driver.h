// pkg/driver: the call path (the Driver, its settings and version, the Identity, Controller and
// Node handlers, the endpoint listener and the gRPC interceptors). It may use every other
// pkg/ folder; none of them includes it.
//
// The Driver: the one object that holds the settings and shared components and serves the
// Identity, Controller and Node services on one gRPC endpoint.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/role_cloud_cache.h"
#include "pkg/driver/controller.h"
#include "pkg/driver/served_services.h"
#include "pkg/driver/settings.h"
#include "pkg/efsutils/efs_watch_dog.h"
#include "pkg/efsutils/reaper.h"
#include "pkg/kube/client.h"
#include "pkg/mount/inflight_mount_tracker.h"
#include "pkg/mount/mounter.h"
#include "pkg/mount/target_locks.h"
#include "pkg/provision/access_point_deletions.h"
#include "pkg/provision/access_point_listings.h"
#include "pkg/provision/gid_allocator.h"
#include "pkg/provision/lock_manager.h"
#include "pkg/util/error.h"
#include "pkg/volstats/vol_statter.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir::driver {

// GetPluginInfo's name, and the root of the access point tag key and the node taint key.
inline constexpr char kDriverName[] = "efs.vellomir.io";

// NewDriver's parameters, in the order the command line hands them over.
struct DriverOptions {
  std::string endpoint = "unix://tmp/csi.sock";
  std::string efsUtilsCfgPath = "/etc/amazon/efs";
  std::string efsUtilsStaticFilesPath = "/etc/amazon/efs-static-files/";
  std::string tags;
  bool volMetricsOptIn = false;
  double volMetricsRefreshPeriod = 240;
  int volMetricsFsRateLimit = 5;
  bool deleteAccessPointRootDir = false;
  bool adaptiveRetryMode = true;
  bool maxInflightMountCallsOptIn = false;
  int64_t maxInflightMountCalls = UnsetMaxInflightMountCounts;
  bool volumeAttachLimitOptIn = false;
  int64_t volumeAttachLimit = UnsetVolumeAttachLimit;
  bool forceUnmountAfterTimeout = false;
  std::chrono::nanoseconds unmountTimeout = DefaultUnmountTimeout;
  // Longest a mount command may run (NodePublishVolume, DeleteVolume's temporary mount);
  // zero: no limit.
  std::chrono::nanoseconds mountTimeout = DefaultMountTimeout;
  // Counts and times every CSI call for the metrics endpoint.
  bool metricsEnabled = false;
  // Blocking calls (mounts, cloud calls) that can run at once; see ServedServices.
  int maxBlockingCallThreads = kMaxBlockingCallThreads;
};

// Gives the facade that reaches the EFS API with credentials of an assumed role, for a request
// whose deadline is `ctx`.
using CloudWithRoleFactory = cloud::CloudWithRoleFactory;

// The outside services a Driver works through. NewDriver builds the real ones; tests hand in
// their own.
struct DriverDeps {
  std::shared_ptr<cloud::Cloud> cloud;
  // Default: facades of cloud::NewCloudWithRole, one kept per role (cloud::RoleCloudCache).
  CloudWithRoleFactory newCloudWithRole;
  std::shared_ptr<mount::Mounter> mounter;  // newNodeMounter() when absent
  volstats::VolStatterOptions volStatter;   // how the usage cache waits, keeps time and walks
  // The mount helper's watchdog supervisor; the real one for the configuration directory
  // when absent.
  std::unique_ptr<efsutils::Watchdog> watchdog;
  // Where the mount helper keeps its tunnel files.
  std::string efsStateDir = "/var/run/efs";
  // The cluster client factory of the start-up taint removal.
  kube::ClientFactory kubeClient;  // kube::DefaultKubernetesAPIClient when absent
};

class Driver final : public csi::v1::Identity::Service,
                     public csi::v1::Controller::Service,
                     public csi::v1::Node::Service {
 public:
  // Identity service (identity.cc).
  grpc::Status GetPluginInfo(grpc::ServerContext* ctx, const csi::v1::GetPluginInfoRequest* req,
                             csi::v1::GetPluginInfoResponse* resp) override;
  grpc::Status GetPluginCapabilities(grpc::ServerContext* ctx,
                                     const csi::v1::GetPluginCapabilitiesRequest* req,
                                     csi::v1::GetPluginCapabilitiesResponse* resp) override;
  grpc::Status Probe(grpc::ServerContext* ctx, const csi::v1::ProbeRequest* req,
                     csi::v1::ProbeResponse* resp) override;

  // Controller service (controller.cc).
  grpc::Status CreateVolume(grpc::ServerContext* ctx, const csi::v1::CreateVolumeRequest* req,
                            csi::v1::CreateVolumeResponse* resp) override;
  grpc::Status ValidateVolumeCapabilities(
      grpc::ServerContext* ctx, const csi::v1::ValidateVolumeCapabilitiesRequest* req,
      csi::v1::ValidateVolumeCapabilitiesResponse* resp) override;
  grpc::Status ControllerGetCapabilities(grpc::ServerContext* ctx,
                                         const csi::v1::ControllerGetCapabilitiesRequest* req,
                                         csi::v1::ControllerGetCapabilitiesResponse* resp) override;
  // delete_volume.cc
  grpc::Status DeleteVolume(grpc::ServerContext* ctx, const csi::v1::DeleteVolumeRequest* req,
                            csi::v1::DeleteVolumeResponse* resp) override;

  // Node service (node.cc, node_publish.cc).
  grpc::Status NodePublishVolume(grpc::ServerContext* ctx,
                                 const csi::v1::NodePublishVolumeRequest* req,
                                 csi::v1::NodePublishVolumeResponse* resp) override;
  grpc::Status NodeUnpublishVolume(grpc::ServerContext* ctx,
                                   const csi::v1::NodeUnpublishVolumeRequest* req,
                                   csi::v1::NodeUnpublishVolumeResponse* resp) override;
  grpc::Status NodeGetVolumeStats(grpc::ServerContext* ctx,
                                  const csi::v1::NodeGetVolumeStatsRequest* req,
                                  csi::v1::NodeGetVolumeStatsResponse* resp) override;
  grpc::Status NodeGetCapabilities(grpc::ServerContext* ctx,
                                   const csi::v1::NodeGetCapabilitiesRequest* req,
                                   csi::v1::NodeGetCapabilitiesResponse* resp) override;
  grpc::Status NodeGetInfo(grpc::ServerContext* ctx, const csi::v1::NodeGetInfoRequest* req,
                           csi::v1::NodeGetInfoResponse* resp) override;
  grpc::Status NodeStageVolume(grpc::ServerContext* ctx, const csi::v1::NodeStageVolumeRequest* req,
                               csi::v1::NodeStageVolumeResponse* resp) override;
  grpc::Status NodeUnstageVolume(grpc::ServerContext* ctx,
                                 const csi::v1::NodeUnstageVolumeRequest* req,
                                 csi::v1::NodeUnstageVolumeResponse* resp) override;
  grpc::Status NodeExpandVolume(grpc::ServerContext* ctx,
                                const csi::v1::NodeExpandVolumeRequest* req,
                                csi::v1::NodeExpandVolumeResponse* resp) override;

  // Opens the endpoint, registers the services and serves. Returns only when start-up fails
  // or serving ends.
  util::Result<void> Run();

  // The address being served ("unix:/path" or "127.0.0.1:port"), once Run is serving; empty
  // if it did not get there within `timeout`. For tests and tools that start the driver
  // in-process.
  std::string WaitUntilServing(std::chrono::milliseconds timeout);
  // Stops the driver so Run returns: no new call is accepted, calls in flight have `grace` to
  // finish, after which their mount and unmount commands are stopped (a mount that such a
  // command made is undone) so they end too; then the mount helper's watchdog, the tunnel
  // reaper and the start-up taint removal are stopped. Returns once all of that is done. Safe
  // to call more than once; the process calls it on SIGTERM and SIGINT.
  void Shutdown(std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero());

  const std::string& nodeID() const { return nodeID_; }
  const TagMap& tags() const { return tags_; }
  int64_t volumeAttachLimit() const { return volumeAttachLimit_; }
  const NodeCapabilityTypes& nodeCaps() const { return nodeCaps_; }
  // The targets where `volumeId` is published and not yet unpublished (0 when none); counted
  // only with volume metrics opted in. For tests and inspection.
  int64_t PublishCount(const std::string& volumeId) const;
  // Whether NodeGetVolumeStats of `volumePath` is answered from what is known, without waiting
  // for a first check of the path.
  bool VolumeStatsAnswerAtOnce(const std::string& volumePath) const {
    return volStatter_->conditionKnown(volumePath);
  }
  const mount::InFlightMountTracker* inFlightMountTracker() const {
    return inFlightMountTracker_.get();
  }

 private:
  friend std::unique_ptr<Driver> NewDriver(const DriverOptions& options, DriverDeps deps);
  friend std::expected<CloudChoice, grpc::Status> getCloud(
      const util::Context& ctx, const google::protobuf::Map<std::string, std::string>& secrets,
      Driver& driver);
  Driver() = default;

  // How long a stat of a mounted target may take before its file system counts as hung.
  static constexpr std::chrono::milliseconds kMountProbeTimeout = std::chrono::seconds(3);

  // Waits for mount commands that an earlier process of the driver started for `target` and
  // that still run, until shortly before the call's deadline: OK once none is left, Aborted
  // (the caller retries) when one still runs then.
  grpc::Status awaitEarlierMountCommands(grpc::ServerContext* ctx, std::string_view method,
                                         const std::string& target);

  // The bookkeeping of volumeIdCounter_, with volume metrics opted in: a publish of `target`
  // that answers success starts its publication, an unpublish that does ends it, and the end
  // of a volume's last one drops its cached usage.
  void startPublication(const std::string& volumeId, const std::string& target);
  void endPublication(const std::string& volumeId, const std::string& target);

  // Fields below are set by NewDriver and never change afterwards.
  std::string endpoint_;
  std::string nodeID_;
  NodeCapabilityTypes nodeCaps_;
  bool volMetricsOptIn_ = false;
  double volMetricsRefreshPeriod_ = 0;
  int volMetricsFsRateLimit_ = 0;
  bool deleteAccessPointRootDir_ = false;
  bool adaptiveRetryMode_ = true;
  TagMap tags_;
  int64_t maxInflightMountCalls_ = UnsetMaxInflightMountCounts;
  int64_t volumeAttachLimit_ = 0;
  bool forceUnmountAfterTimeout_ = false;
  std::chrono::nanoseconds unmountTimeout_ = DefaultUnmountTimeout;
  bool metricsEnabled_ = false;
  std::shared_ptr<cloud::Cloud> cloud_;
  CloudWithRoleFactory newCloudWithRole_;

  std::shared_ptr<mount::Mounter> mounter_;
  std::unique_ptr<mount::InFlightMountTracker> inFlightMountTracker_;  // absent: no bound
  std::unique_ptr<efsutils::Watchdog> efsWatchdog_;
  std::unique_ptr<efsutils::Reaper> reaper_;
  kube::ClientFactory kubeClient_;

  // Shared by concurrent calls; each guards itself.
  provision::GidAllocator gidAllocator_;
  provision::AccessPointDeletions accessPointDeletions_;
  provision::AccessPointListings accessPointListings_{gidAllocator_, &accessPointDeletions_};
  provision::LockManagerMap lockManager_;
  std::unique_ptr<volstats::VolStatter> volStatter_;

  // Targets with a publish or unpublish in progress: one call per target at a time.
  mount::TargetLocks targetLocks_;
  // Requested when the grace period of Shutdown has passed: the node mounter stops running
  // commands and starts none, and waits for earlier commands end.
  std::stop_source stopCalls_;

  // The published targets of each volume ID; written only with volume metrics opted in, so a
  // volume's cached usage goes with its last publication. Targets rather than a count: a
  // repeated publish or unpublish of one target, or a publish adopting an earlier process's
  // mount, is then counted once.
  mutable std::mutex volumeIdCounterMu_;
  std::map<std::string, std::set<std::string>> volumeIdCounter_;  // guarded by volumeIdCounterMu_

  int maxBlockingCallThreads_ = kMaxBlockingCallThreads;
  // The services the server calls the handlers through; set once by Run, outlives srv_.
  std::unique_ptr<ServedServices> services_;
  // Set once by Run; guarded by srvMu_ so tests can wait for and stop the server.
  std::mutex srvMu_;
  std::condition_variable srvCv_;
  std::unique_ptr<grpc::Server> srv_;
  std::string servingAddress_;
  bool shutdownRequested_ = false;
  // Removes the node's start-up taint until it succeeds; set once by Run.
  std::jthread taintRemoval_;
};

// Builds the Driver from the command line's settings and the given services. Settings that
// cannot work end the process (invalid limits exit with status 1).
std::unique_ptr<Driver> NewDriver(const DriverOptions& options, DriverDeps deps);

}  // namespace vellomir::driver
