// The driver's metrics, by name, in one place: every series the /metrics endpoint can show.
// Names follow Prometheus conventions: the vellomir_ prefix, base units (seconds), _total on
// counters. Each accessor registers its family in the default registry on first use;
// RegisterAll makes every family visible from the first scrape.
#pragma once

#include "pkg/metrics/registry.h"

namespace vellomir::metrics {

// CSI calls, by method ("NodePublishVolume") and gRPC code ("OK", "Internal", ...).
Family<Counter>& CsiCalls();
Family<Histogram>& CsiCallDuration();

// EFS, STS and metadata API operations, by operation ("CreateAccessPoint").
Family<Counter>& CloudCalls();
Family<Counter>& CloudRetries();
Family<Counter>& CloudThrottles();
Family<Counter>& CloudErrors();

// mount(8) and umount(8) commands, by operation ("mount", "unmount").
Family<Histogram>& MountCommandDuration();
Family<Counter>& MountCommandFailures();
Gauge& InFlightMounts();
Gauge& InFlightMountsLimit();  // 0: no limit

Counter& WatchdogLaunches();
Counter& WatchdogExits();
Counter& ReapedTunnels();

Gauge& VolumeStatsJobsRunning();
Gauge& VolumeStatsJobsQueued();
Counter& VolumeStatsJobsRefused();
Histogram& VolumeStatsWalkDuration();
// Walks given up after making no progress for their budget (a hung file system).
Counter& VolumeStatsWalksGivenUp();
// Published volume paths whose condition is abnormal now (NodeGetVolumeStats says why).
Gauge& VolumesAbnormal();

// vellomir_build_info{driver_version=...,...} 1, from the version record's fields.
Family<Gauge>& BuildInfo();

// Registers every family above and the standard process_* families (process_metrics.h).
void RegisterAll();

}  // namespace vellomir::metrics
