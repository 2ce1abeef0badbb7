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
// How long calls in flight may take to finish after SIGTERM: with the watchdog's 5 seconds to
// stop it fits well within the kubelet's default 30-second termination grace period.
inline constexpr std::chrono::nanoseconds DefaultShutdownGracePeriod = std::chrono::seconds(10);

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
