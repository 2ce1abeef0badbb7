// Rules that turn command-line settings into the Driver's fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "proto/csi/v1/csi.pb.h"

namespace vellomir::driver {

inline constexpr int64_t UnsetMaxInflightMountCounts = -1;
inline constexpr int64_t UnsetVolumeAttachLimit = -1;
inline constexpr std::chrono::nanoseconds DefaultUnmountTimeout = std::chrono::seconds(30);
// The longest a mount command may run by default. The kubelet gives a NodePublishVolume call
// 2 minutes; stopping the command at 90 s leaves the call time to undo what the command left
// and to answer, so the target, its lock and the in-flight slot are free again for the
// kubelet's retry. 0 (set explicitly) means no bound.
inline constexpr std::chrono::nanoseconds DefaultMountTimeout = std::chrono::seconds(90);
// How long calls in flight may take to finish after SIGTERM (-shutdown-grace-period).
inline constexpr std::chrono::nanoseconds DefaultShutdownGracePeriod = std::chrono::seconds(10);
// What the shutdown may take after that grace period: stopping the commands of calls still
// running and undoing a mount such a command made (a 2 s wait for the killed command, then a
// plain and a lazy unmount of up to 5 s each, each with its 2 s wait after a kill: 16 s), then
// stopping the mount helper's watchdog (5 s before SIGKILL) and the side tasks (1 s). The
// driver exits at grace period plus this at the latest, so the pod's
// terminationGracePeriodSeconds must exceed the sum (the manifest test checks the shipped one).
inline constexpr std::chrono::nanoseconds ShutdownStopBudget = std::chrono::seconds(22);

using NodeCapabilityTypes = std::vector<csi::v1::NodeServiceCapability::RPC::Type>;
using TagMap = std::map<std::string, std::string>;

// GET_VOLUME_STATS and VOLUME_CONDITION when volume metrics are opted in, nothing otherwise.
NodeCapabilityTypes SetNodeCapOptInFeatures(bool volMetricsOptIn);

// The in-flight mount limit: the value when opted in (exits with status 1 when it is not
// positive), -1 (no limit) otherwise.
int64_t getMaxInflightMountCalls(bool maxInflightMountCallsOptIn, int64_t maxInflightMountCalls);

// The volume attach limit NodeGetInfo reports: the value when opted in (exits with status 1
// when it is not positive), 0 (the cluster decides) otherwise.
int64_t getVolumeAttachLimit(bool volumeAttachLimitOptIn, int64_t volumeAttachLimit);

// Parses "key:value key2:value2" (backslash-colon escapes a colon). A malformed text logs an
// error and yields no tags at all.
TagMap parseTagsFromStr(std::string_view tagStr);

}  // namespace vellomir::driver
