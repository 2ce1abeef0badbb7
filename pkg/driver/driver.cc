#include "pkg/driver/driver.h"

#include <condition_variable>
#include <system_error>
#include <unordered_map>

#include "pkg/driver/listener.h"
#include "pkg/driver/log_err_interceptor.h"
#include "pkg/driver/metrics_interceptor.h"
#include "pkg/driver/node_taint.h"
#include "pkg/driver/version.h"
#include "pkg/log/log.h"
#include "pkg/mount/mount_info.h"
#include "pkg/util/endpoint.h"
#include "pkg/util/strings.h"

namespace vellomir::driver {
std::unique_ptr<Driver> NewDriver(const DriverOptions& options, DriverDeps deps) {
  std::unique_ptr<Driver> d(new Driver());
  // The default facade needs the instance metadata: a driver that cannot learn who it is
  // does not start.
  if (!deps.cloud) {
    auto cloud = cloud::NewCloud(options.adaptiveRetryMode);
    if (!cloud) LOG_FATAL("{}", cloud.error());
    deps.cloud = std::move(*cloud);
  }
  // One facade per role for the life of the driver, so requests naming a role share its
  // credentials and its retry and throttling state.
  if (!deps.newCloudWithRole) {
    deps.newCloudWithRole = cloud::CachingCloudWithRole(cloud::NewCloudWithRole);
  }
  d->cloud_ = std::move(deps.cloud);
  d->newCloudWithRole_ = std::move(deps.newCloudWithRole);
  d->nodeID_ = d->cloud_->GetMetadata().GetInstanceID();
  d->endpoint_ = options.endpoint;
  d->nodeCaps_ = SetNodeCapOptInFeatures(options.volMetricsOptIn);
  d->efsWatchdog_ =
      deps.watchdog
          ? std::move(deps.watchdog)
          : efsutils::newExecWatchdog(
                options.efsUtilsCfgPath, options.efsUtilsStaticFilesPath,
                "amazon-efs-mount-watchdog", {},
                {.efsClientSource = GetVersion().EfsClientSource, .stateDir = deps.efsStateDir});
  d->volMetricsOptIn_ = options.volMetricsOptIn;
  d->volMetricsRefreshPeriod_ = options.volMetricsRefreshPeriod;
  d->volMetricsFsRateLimit_ = options.volMetricsFsRateLimit;
  d->deleteAccessPointRootDir_ = options.deleteAccessPointRootDir;
  d->adaptiveRetryMode_ = options.adaptiveRetryMode;
  d->tags_ = parseTagsFromStr(util::TrimSpace(options.tags));
  d->maxInflightMountCalls_ =
      getMaxInflightMountCalls(options.maxInflightMountCallsOptIn, options.maxInflightMountCalls);
  d->volumeAttachLimit_ =
      getVolumeAttachLimit(options.volumeAttachLimitOptIn, options.volumeAttachLimit);
  d->forceUnmountAfterTimeout_ = options.forceUnmountAfterTimeout;
  d->unmountTimeout_ = options.unmountTimeout;
  d->metricsEnabled_ = options.metricsEnabled;
  d->maxBlockingCallThreads_ = options.maxBlockingCallThreads;
  d->mounter_ = deps.mounter ? std::move(deps.mounter)
                             : mount::newNodeMounter({.mountTimeout = options.mountTimeout,
                                                      .unmountTimeout = options.unmountTimeout,
                                                      .stop = d->stopCalls_.get_token()});
  d->inFlightMountTracker_ = mount::NewInFlightMountTracker(d->maxInflightMountCalls_);
  // "Not mounted" and which mount stands at a path come from the kernel's mount tables, which
  // never wait for a file system.
  if (!deps.volStatter.health.mountPoints) {
    deps.volStatter.health.mountPoints =
        [mounter = d->mounter_]() -> util::Result<std::vector<volstats::MountedPath>> {
      auto mounts = mounter->List();
      if (!mounts) return util::Fail(mounts.error());
      std::unordered_map<std::string, std::string> identities;
      if (auto info = mount::ReadMountInfo()) {
        for (mount::MountInfo& m : *info) identities[m.path] = std::move(m.identity);
      }
      std::vector<volstats::MountedPath> points;
      points.reserve(mounts->size());
      for (mount::MountPoint& mp : *mounts) {
        auto found = identities.find(mp.Path);
        points.push_back(
            {.path = std::move(mp.Path), .mount = found != identities.end() ? found->second : ""});
      }
      return points;
    };
  }
  d->volStatter_ = std::make_unique<volstats::VolStatterImpl>(std::move(deps.volStatter));
  // Child-exit signals are noted from here on, so no tunnel that ends during start-up is missed.
  d->reaper_ = efsutils::newReaper();
  d->kubeClient_ = deps.kubeClient ? std::move(deps.kubeClient) : kube::DefaultKubernetesAPIClient;
  return d;
}

util::Result<void> Driver::Run() {
  auto endpoint = util::ParseEndpoint(endpoint_);
  if (!endpoint) return util::Fail(endpoint.error());
  auto address = PrepareListenAddress(endpoint->scheme, endpoint->address);
  if (!address) return util::Fail(address.error());

  grpc::ServerBuilder builder;
  // Quick calls are answered on the thread that received them and blocking calls run on a
  // bounded pool of their own (see ServedServices). In bench/csi_load.sh a quick call cost about
  // half the server CPU of gRPC's synchronous server, where a polling thread hands every call
  // to another thread, from 16 callers up; and a hung mount holds only a thread of the blocking
  // calls' pool.
  int selectedPort = 0;
  builder.AddListeningPort(address->grpcAddress, grpc::InsecureServerCredentials(),
                           address->network == "tcp" ? &selectedPort : nullptr);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<LogErrInterceptorFactory>());
  if (metricsEnabled_) interceptors.push_back(std::make_unique<MetricsInterceptorFactory>());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));

  LOG_INFO("Registering Node Server");
  LOG_INFO("Registering Controller Server");
  services_ = std::make_unique<ServedServices>(*this);
  services_->RegisterWith(builder, maxBlockingCallThreads_);

  // Held while the side tasks start, so a Shutdown either comes first (and nothing starts) or
  // finds every task started.
  std::unique_lock lock(srvMu_);
  if (shutdownRequested_) return {};
  // The side tasks start before the server accepts its first call, so everything they prepare
  // (the mount helper's files above all) is in place when requests arrive.
  LOG_INFO("Starting efs-utils watchdog");
  if (auto started = efsWatchdog_->start(); !started) return started;
  LOG_INFO("Starting reaper");
  if (auto started = reaper_->start(); !started) return started;
  auto taintRemoval = StartNotReadyTaintRemoval(std::chrono::seconds(1), kubeClient_, kDriverName);
  if (!taintRemoval) return std::unexpected(taintRemoval.error());
  taintRemoval_ = std::move(*taintRemoval);

  srv_ = builder.BuildAndStart();
  if (!srv_ || (address->network == "tcp" && selectedPort == 0)) {
    srv_.reset();
    return util::Failf("listen {} {}: the gRPC server could not listen on this address",
                       address->network, endpoint->address);
  }
  if (address->network == "tcp") {
    address->port = selectedPort;
    servingAddress_ = address->grpcAddress.substr(0, address->grpcAddress.rfind(':') + 1) +
                      std::to_string(selectedPort);
  } else {
    servingAddress_ = address->grpcAddress;
  }
  LOG_INFO("Listening for connections on address: {}", DescribeListenAddress(*address));
  grpc::Server* server = srv_.get();
  srvCv_.notify_all();
  lock.unlock();

  server->Wait();
  return {};
}

int64_t Driver::PublishCount(const std::string& volumeId) const {
  std::lock_guard lock(volumeIdCounterMu_);
  auto it = volumeIdCounter_.find(volumeId);
  return it == volumeIdCounter_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

void Driver::startPublication(const std::string& volumeId, const std::string& target) {
  if (!volMetricsOptIn_) return;
  std::lock_guard lock(volumeIdCounterMu_);
  volumeIdCounter_[volumeId].insert(target);
}

void Driver::endPublication(const std::string& volumeId, const std::string& target) {
  if (!volMetricsOptIn_) return;
  {
    std::lock_guard lock(volumeIdCounterMu_);
    auto it = volumeIdCounter_.find(volumeId);
    if (it == volumeIdCounter_.end() || it->second.erase(target) == 0 || !it->second.empty()) {
      return;
    }
    volumeIdCounter_.erase(it);
  }
  // The statistics lock is taken without the counter's lock held.
  VLOG(4, "Evicting vol ID: {}, vol path : {} from cache", volumeId, target);
  volStatter_->removeFromCache(volumeId);
}

std::string Driver::WaitUntilServing(std::chrono::milliseconds timeout) {
  std::unique_lock lock(srvMu_);
  srvCv_.wait_for(lock, timeout, [&] { return !servingAddress_.empty(); });
  return servingAddress_;
}

void Driver::Shutdown(std::chrono::nanoseconds grace) {
  const auto deadline = std::chrono::system_clock::now() + grace;
  // Calls still running when the grace period ends have their commands stopped, so they end
  // and the server's shutdown below can return.
  std::jthread stopCommandsAtDeadline;
  try {
    stopCommandsAtDeadline = std::jthread([this, grace](std::stop_token callsEnded) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, callsEnded, grace, [] { return false; });
      if (!callsEnded.stop_requested()) stopCalls_.request_stop();
    });
  } catch (const std::system_error& e) {
    // Out of threads: nothing could stop the commands at the deadline, and a call waiting on
    // one would hold the shutdown until the process is killed. They are stopped now instead.
    LOG_ERROR("Cannot wait for the grace period ({}); stopping the calls' commands now", e.what());
    stopCalls_.request_stop();
  }
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(srvMu_);
    shutdownRequested_ = true;
    server = srv_.get();
  }
  // Refuses new calls at once and returns when the last call in flight has returned; calls
  // still running at the deadline are cancelled for their callers.
  if (server != nullptr) server->Shutdown(deadline);
  stopCommandsAtDeadline.request_stop();
  if (stopCommandsAtDeadline.joinable()) stopCommandsAtDeadline.join();

  taintRemoval_.request_stop();
  if (taintRemoval_.joinable() && taintRemoval_.get_id() != std::this_thread::get_id()) {
    taintRemoval_.join();
  }
  efsWatchdog_->stop();
  reaper_->stop();
}

}  // namespace vellomir::driver
