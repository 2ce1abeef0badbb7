// vellomir: the CSI driver executable. The same start-up serves the controller and every node;
// which calls arrive depends only on the side-cars that talk to it.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/vellomir/stop_signals.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/version.h"
#include "pkg/efsutils/config_dir.h"
#include "pkg/efsutils/reaper.h"
#include "pkg/flags/flag_set.h"
#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/log/log_flags.h"
#include "pkg/metrics/http_server.h"
#include "pkg/metrics/instruments.h"
#include "pkg/util/heap_trimmer.h"
#include "pkg/util/quote.h"

namespace vellomir {
namespace {

struct CommandLine {
  driver::DriverOptions driver;
  bool version = false;
  std::string metricsAddress;
  std::string efsUtilsConfigDirPath = "/var/amazon/efs";
  std::string efsUtilsConfigLegacyDirPath = "/etc/amazon/efs-legacy";
  std::chrono::nanoseconds shutdownGracePeriod = driver::DefaultShutdownGracePeriod;
};

void DefineFlags(flags::FlagSet& fs, CommandLine& cl) {
  driver::DriverOptions& d = cl.driver;
  fs.StringVar(&d.endpoint, "endpoint", "unix://tmp/csi.sock", "CSI Endpoint");
  fs.BoolVar(&cl.version, "version", false, "Print the version and exit");
  fs.StringVar(&cl.efsUtilsConfigDirPath, "efs-utils-config-dir-path", "/var/amazon/efs",
               "The preferred path for the efs-utils config directory. The directory of "
               "-efs-utils-config-legacy-dir-path is used instead when it holds efs-utils.conf; "
               "otherwise this one is.");
  fs.StringVar(&cl.efsUtilsConfigLegacyDirPath, "efs-utils-config-legacy-dir-path",
               "/etc/amazon/efs-legacy",
               "The path to the legacy efs-utils config directory mounted from the host path "
               "/etc/amazon/efs");
  fs.StringVar(&d.efsUtilsStaticFilesPath, "efs-utils-static-files-path",
               "/etc/amazon/efs-static-files/", "The path to efs-utils static files directory");
  fs.BoolVar(&d.volMetricsOptIn, "vol-metrics-opt-in", false,
             "Opt in to emit volume metrics: NodeGetVolumeStats with each volume's usage, "
             "measured in the background, and its condition (VOLUME_CONDITION).");
  fs.Float64Var(&d.volMetricsRefreshPeriod, "vol-metrics-refresh-period", 240,
                "Refresh period for volume metrics in minutes");
  fs.IntVar(&d.volMetricsFsRateLimit, "vol-metrics-fs-rate-limit", 5,
            "Volume metrics routines rate limiter per file system");
  fs.BoolVar(&d.deleteAccessPointRootDir, "delete-access-point-root-dir", false,
             "Opt in to delete access point root directory by DeleteVolume. By default, "
             "DeleteVolume will delete the access point behind Persistent Volume and deleting "
             "access point will not delete the access point root directory or its contents.");
  fs.BoolVar(&d.adaptiveRetryMode, "adaptive-retry-mode", true,
             "Opt out to use standard sdk retry configuration. By default, adaptive retry mode "
             "will be used to more heavily client side rate limit EFS API requests.");
  fs.StringVar(&d.tags, "tags", "",
               "Space separated key:value pairs which will be added as tags for EFS resources. "
               "For example, 'environment:prod region:us-east-1'");
  fs.BoolVar(&d.maxInflightMountCallsOptIn, "max-inflight-mount-calls-opt-in", false,
             "Opt in to use max inflight mount calls limit.");
  fs.Int64Var(&d.maxInflightMountCalls, "max-inflight-mount-calls",
              driver::UnsetMaxInflightMountCounts,
              "Most NodePublishVolume calls that may mount at once; a call beyond them is "
              "refused at once with Aborted (the kubelet retries it). With "
              "-max-inflight-mount-calls-opt-in it has to be set to a positive value.");
  fs.BoolVar(&d.volumeAttachLimitOptIn, "volume-attach-limit-opt-in", false,
             "Opt in to use volume attach limit.");
  fs.Int64Var(&d.volumeAttachLimit, "volume-attach-limit", driver::UnsetVolumeAttachLimit,
              "Maximum number of volumes that can be attached to a node. With "
              "-volume-attach-limit-opt-in it has to be set to a positive value.");
  fs.BoolVar(&d.forceUnmountAfterTimeout, "force-unmount-after-timeout", false,
             "Force, then detach, an unmount that does not finish within -unmount-timeout "
             "(a hung file system) during NodeUnpublishVolume.");
  fs.DurationVar(
      &d.unmountTimeout, "unmount-timeout", driver::DefaultUnmountTimeout,
      "Longest an unmount command may run. A plain unmount (mostly NodeUnpublishVolume's) "
      "still running then is stopped and fails; with -force-unmount-after-timeout "
      "NodeUnpublishVolume then forces and detaches it. A dead mount that "
      "NodePublishVolume replaces is always forced after this time.");
  fs.DurationVar(&d.mountTimeout, "mount-timeout", driver::DefaultMountTimeout,
                 "Longest a mount command may run (NodePublishVolume, and the temporary mount of "
                 "DeleteVolume). A mount still running then is stopped; NodePublishVolume then "
                 "fails with DeadlineExceeded, DeleteVolume with Internal, as for any mount it "
                 "could not make. The default, 1m30s, stays below the 2 minutes the kubelet "
                 "gives a call, so a helper that never returns does not hold its target for "
                 "ever. 0 means no limit.");
  fs.DurationVar(&cl.shutdownGracePeriod, "shutdown-grace-period",
                 driver::DefaultShutdownGracePeriod,
                 "How long calls in flight may take to finish after SIGTERM or SIGINT. The driver "
                 "stops accepting calls at once; calls still running after this have their mount "
                 "and unmount commands stopped (a mount such a command made is undone). Then the "
                 "mount helper's watchdog is stopped and the driver exits with status 0. The "
                 "whole shutdown takes at most this plus " +
                     flags::FormatDuration(driver::ShutdownStopBudget) +
                     "; a driver still not done then stops its child processes and exits with "
                     "status 1. Keep the pod's terminationGracePeriodSeconds above that sum.");
  fs.StringVar(&cl.metricsAddress, "metrics-address", "",
               "The address (host:port, for example :9809 or 127.0.0.1:9809) to serve "
               "Prometheus metrics on at /metrics. Empty: no metrics endpoint.");
}

// Serves /metrics when an address is given; an address that cannot be served ends start-up.
std::unique_ptr<metrics::HttpServer> StartMetrics(const std::string& address) {
  if (address.empty()) return nullptr;
  metrics::RegisterAll();
  const driver::VersionInfo v = driver::GetVersion();
  metrics::BuildInfo()
      .With({v.DriverVersion, v.GitCommit, v.BuildDate, v.EfsClientSource, v.CompilerVersion,
             v.Compiler, v.Platform})
      .Set(1);
  auto server = metrics::StartHttpServer(address);
  if (!server) LOG_FATAL("{}; fix -metrics-address or leave it empty", server.error());
  LOG_INFO("Serving metrics on http://{}/metrics", (*server)->Address());
  return std::move(*server);
}

// A look every few seconds at what malloc holds free, and a trim once a burst of calls has left
// a quarter MiB or more: a node plugin serving the kubelet's periodic calls keeps its footprint.
constexpr std::chrono::seconds kHeapTrimInterval(5);
constexpr size_t kHeapTrimMinFree = 256 << 10;

// The variable's value, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

int Main(int argc, char** argv) {
  // glibc gives threads that allocate at the same time malloc arenas of their own, up to eight
  // per core, and an arena's pages stay resident after its threads end: one burst of concurrent
  // calls (gRPC serves each on a thread) would leave megabytes behind for the life of the node
  // plugin. Two arenas keep two busy cores from contending.
  ::mallopt(M_ARENA_MAX, 2);
  // Debian builds abseil without NDEBUG, which leaves the deadlock detection of its mutexes on:
  // every lock of one of gRPC's mutexes then walks a lock graph, and every mutex a call creates
  // adds a node to that graph from an arena that never gives memory back. It is a debugging aid
  // that costs the driver CPU on every call and memory for its life; the tests keep it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CommandLine cl;
  flags::FlagSet fs(argc > 0 ? argv[0] : "vellomir");
  DefineFlags(fs, cl);
  log::RegisterFlags(fs);
  fs.ParseOrExit(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));

  if (cl.version) {
    auto json = driver::GetVersionJSON();
    if (!json) LOG_FATAL("{}", json.error());
    std::cout << *json << "\n";
    return 0;
  }

  // The mount helper's files are always reached through this path; the two directory flags
  // only choose what it points at. The variables exist for tests that run the binary with every
  // directory in a temporary root; nodes never set them.
  const std::string etcAmazonEfs = EnvOr("VELLOMIR_EFS_UTILS_CONFIG_DIR", "/etc/amazon/efs");
  if (auto prepared = efsutils::InitConfigDir(cl.efsUtilsConfigLegacyDirPath,
                                              cl.efsUtilsConfigDirPath, etcAmazonEfs);
      !prepared) {
    LOG_FATAL("{}", prepared.error());
  }
  cl.driver.efsUtilsCfgPath = etcAmazonEfs;
  driver::DriverDeps deps;
  deps.efsStateDir = EnvOr("VELLOMIR_EFS_STATE_DIR", "/var/run/efs");
  // A development setting, for demos on one machine: the base of the 5-15 minute wait before a
  // volume's usage is measured. Production never sets it.
  if (const char* delay = std::getenv("VELLOMIR_VOL_STATS_DELAY"); delay && *delay) {
    auto parsed = flags::ParseDuration(delay);
    if (!parsed || *parsed < std::chrono::nanoseconds::zero()) {
      LOG_FATAL("VELLOMIR_VOL_STATS_DELAY={}: not a duration such as 5m or 1s", util::Quote(delay));
    }
    deps.volStatter.jitter = *parsed;
  }
  if (cl.shutdownGracePeriod < std::chrono::nanoseconds::zero()) {
    std::cerr << "invalid value \"" << flags::FormatDuration(cl.shutdownGracePeriod)
              << "\" for flag -shutdown-grace-period: must not be negative\n";
    return 2;
  }
  cl.driver.metricsEnabled = !cl.metricsAddress.empty();
  // Before the reaper is made, which reaps orphans only where they come to this process.
  if (auto subreaper = efsutils::BecomeSubreaper(); !subreaper) {
    LOG_WARNING("{}: processes left by killed mount commands go to another reaper",
                subreaper.error());
  }
  auto stopSignals = StopSignals::Start(efsutils::NoteChildExit);
  if (!stopSignals) LOG_FATAL("{}", stopSignals.error());
  std::unique_ptr<driver::Driver> d = driver::NewDriver(cl.driver, std::move(deps));
  auto trimmer = util::HeapTrimmer::Start(kHeapTrimInterval, kHeapTrimMinFree);
  if (!trimmer) {
    LOG_WARNING("{}: memory freed after bursts of calls stays resident", trimmer.error());
  }
  const std::unique_ptr<metrics::HttpServer> metricsServer = StartMetrics(cl.metricsAddress);
  const auto stopBudget = cl.shutdownGracePeriod + driver::ShutdownStopBudget;
  std::jthread stopper;
  try {
    stopper = std::jthread([&](std::stop_token runEnded) {
      const std::optional<int> sig = (*stopSignals)->Wait(runEnded);
      if (!sig) return;
      LOG_INFO("Received {}: shutting down; calls in flight have {} to finish",
               StopSignals::Name(*sig), flags::FormatDuration(cl.shutdownGracePeriod));
      (*stopSignals)->CallAt(StopSignals::Clock::now() + stopBudget, [stopBudget] {
        EndOverrunShutdown(stopBudget);
      });
      d->Shutdown(cl.shutdownGracePeriod);
    });
  } catch (const std::system_error& e) {
    LOG_FATAL("cannot start the thread that shuts the driver down: {}", e.what());
  }
  auto result = d->Run();
  if (!result) LOG_FATAL("{}", result.error());
  // Run returns once a signal's shutdown stopped the server; the stopper finishes that
  // shutdown before the process exits.
  stopper.request_stop();
  stopper.join();
  return 0;
}

}  // namespace
}  // namespace vellomir

int main(int argc, char** argv) {
  // First of all, so every thread started from here on inherits the mask: the signals are read
  // by one thread (StopSignals), never handled on whichever thread the kernel picks.
  vellomir::BlockProcessSignals();
  return vellomir::Main(argc, argv);
}
