/*
 * Gives the driver's metrics as accessor functions that register in the Default() registry on
 * first use and return the same reference from then on. Metrics with labels come back as a Family,
 * from which the caller picks a child by label values; those without labels are resolved with
 * Get() and come back as the single metric. RegisterAll calls the accessors up front, so that
 * registration does not depend on which code path runs first.
 */
#include "pkg/metrics/instruments.h"

#include "pkg/metrics/process_metrics.h"

namespace vellomir::metrics {
namespace {

// Walks take from milliseconds on an empty volume to hours on a large one.
constexpr double kWalkBuckets[] = {0.01, 0.1, 1, 10, 60, 300, 900, 1800, 3600, 7200};

}  // namespace

// A function-local static is initialised once even when threads race to the first call. The cached
// reference relies on the registry keeping the family in place.
Family<Counter>& CsiCalls() {
  static auto& f =
      Default().Counters("vellomir_csi_calls_total", "CSI calls answered, by method and gRPC code.",
                         {"method", "code"});
  return f;
}

// No buckets are passed, so the registry's default ones apply, unlike for the volume walks below.
Family<Histogram>& CsiCallDuration() {
  static auto& f = Default().Histograms("vellomir_csi_call_duration_seconds",
                                        "Time to answer a CSI call, by method and gRPC code.",
                                        {"method", "code"});
  return f;
}

// Counts operations, not attempts: one that succeeds on its third attempt adds 1 here and 2 to
// CloudRetries. The number of attempts is the sum of both.
Family<Counter>& CloudCalls() {
  static auto& f =
      Default().Counters("vellomir_cloud_api_calls_total",
                         "Cloud API operations called (retries not counted).", {"operation"});
  return f;
}

Family<Counter>& CloudRetries() {
  static auto& f = Default().Counters("vellomir_cloud_api_retries_total",
                                      "Cloud API attempts that were retries.", {"operation"});
  return f;
}

// Counts attempts, so a single operation can add several.
Family<Counter>& CloudThrottles() {
  static auto& f =
      Default().Counters("vellomir_cloud_api_throttles_total",
                         "Cloud API attempts answered with a throttling error.", {"operation"});
  return f;
}

// Counts operations by their final outcome: one throttled twice that then succeeds adds 2 to
// CloudThrottles and nothing here.
Family<Counter>& CloudErrors() {
  static auto& f = Default().Counters(
      "vellomir_cloud_api_errors_total",
      "Cloud API operations that failed after their last attempt; answers the driver "
      "takes as success (an access point that exists already or is gone) are "
      "not counted.",
      {"operation"});
  return f;
}

Family<Histogram>& MountCommandDuration() {
  static auto& f = Default().Histograms("vellomir_mount_command_duration_seconds",
                                        "Run time of mount and unmount commands.", {"operation"});
  return f;
}

Family<Counter>& MountCommandFailures() {
  static auto& f =
      Default().Counters("vellomir_mount_command_failures_total",
                         "Mount and unmount commands that failed or timed out.", {"operation"});
  return f;
}

Gauge& InFlightMounts() {
  static auto& g = Default()
                       .Gauges("vellomir_inflight_mounts",
                               "NodePublishVolume calls holding an in-flight mount slot.")
                       .Get();
  return g;
}

// Since 0 stands for no limit, a ratio of used slots to this gauge must leave that value out.
Gauge& InFlightMountsLimit() {
  static auto& g = Default()
                       .Gauges("vellomir_inflight_mounts_limit",
                               "Most in-flight mount slots; 0 when there is no limit.")
                       .Get();
  return g;
}

// Launches less exits gives the watchdogs still running: 5 launches and 4 exits leave one.
Counter& WatchdogLaunches() {
  static auto& c =
      Default()
          .Counters("vellomir_watchdog_launches_total", "Mount helper watchdog launches.")
          .Get();
  return c;
}

Counter& WatchdogExits() {
  static auto& c =
      Default().Counters("vellomir_watchdog_exits_total", "Mount helper watchdog exits.").Get();
  return c;
}

Counter& ReapedTunnels() {
  static auto& c =
      Default()
          .Counters("vellomir_reaped_tunnels_total", "Exited TLS tunnel processes reaped.")
          .Get();
  return c;
}

Gauge& VolumeStatsJobsRunning() {
  static auto& g =
      Default().Gauges("vellomir_volume_stats_jobs_running", "Volume usage walks running.").Get();
  return g;
}

Gauge& VolumeStatsJobsQueued() {
  static auto& g = Default()
                       .Gauges("vellomir_volume_stats_jobs_queued",
                               "Volume usage walks waiting for their start.")
                       .Get();
  return g;
}

// The cap is per file system, so this can grow while VolumeStatsJobsRunning is low overall.
Counter& VolumeStatsJobsRefused() {
  static auto& c = Default()
                       .Counters("vellomir_volume_stats_jobs_refused_total",
                                 "Volume usage walks not started because their file "
                                 "system had as many running as allowed.")
                       .Get();
  return c;
}

// The empty label list is there to reach the bucket argument after it. A walk of 45 s first counts
// in the 60 s bucket, and one beyond 7200 s shows up only in the +Inf bucket.
Histogram& VolumeStatsWalkDuration() {
  static auto& h = Default()
                       .Histograms("vellomir_volume_stats_walk_duration_seconds",
                                   "Run time of volume usage walks.", {}, kWalkBuckets)
                       .Get();
  return h;
}

// Lack of progress is what counts, so a long walk that keeps advancing is not included.
Counter& VolumeStatsWalksGivenUp() {
  static auto& c = Default()
                       .Counters("vellomir_volume_stats_walks_given_up_total",
                                 "Volume usage walks given up after making no progress for "
                                 "their budget.")
                       .Get();
  return c;
}

// Counts paths, not volumes: an abnormal volume published at two paths can add 2.
Gauge& VolumesAbnormal() {
  static auto& g = Default()
                       .Gauges("vellomir_volume_condition_abnormal",
                               "Published volume paths whose volume condition is abnormal.")
                       .Get();
  return g;
}

// The facts are in the labels. Registering only names them; whoever fills in the values also has
// to set the child to 1.
Family<Gauge>& BuildInfo() {
  static auto& f =
      Default().Gauges("vellomir_build_info", "The build's version record; the value is always 1.",
                       {"driver_version", "git_commit", "build_date", "efs_client_source",
                        "compiler_version", "compiler", "platform"});
  return f;
}

// The returned references are dropped because the calls matter only for running the static
// initialisers. A new accessor must be added here, or its metric stays unregistered until first
// used. Repeated calls leave the accessors unchanged, but RegisterProcessMetrics runs each time.
void RegisterAll() {
  CsiCalls();
  CsiCallDuration();
  CloudCalls();
  CloudRetries();
  CloudThrottles();
  CloudErrors();
  MountCommandDuration();
  MountCommandFailures();
  InFlightMounts();
  InFlightMountsLimit();
  WatchdogLaunches();
  WatchdogExits();
  ReapedTunnels();
  VolumeStatsJobsRunning();
  VolumeStatsJobsQueued();
  VolumeStatsJobsRefused();
  VolumeStatsWalkDuration();
  VolumeStatsWalksGivenUp();
  VolumesAbnormal();
  BuildInfo();
  RegisterProcessMetrics(Default());
}

}  // namespace vellomir::metrics
