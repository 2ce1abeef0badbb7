/*
 * Checks each opt-in flag before the value it guards: with the flag off the value is ignored,
 * however wrong, and with the flag on a limit of zero or less ends the process. Tags are handled
 * more leniently, as malformed text is logged and gives an empty map, and the caller carries on.
 * The functions share no state, and none needs another to have run first.
 */
#include "pkg/driver/settings.h"

#include <cstdlib>
#include <vector>

#include "pkg/log/log.h"

namespace vellomir::driver {
namespace {

// A configuration error the operator must fix: say so, flush, and stop with status 1.
[[noreturn]] void ExitWithConfigError(std::string_view message) {
  LOG_ERROR("{}", message);
  log::Flush();
  std::exit(1);
}

}  // namespace

NodeCapabilityTypes SetNodeCapOptInFeatures(bool volMetricsOptIn) {
  if (volMetricsOptIn) {
    VLOG(4, "Enabling Node Service capability for Get Volume Stats");
    // The volume condition travels in NodeGetVolumeStats' answers, so it comes with them.
    return {csi::v1::NodeServiceCapability::RPC::GET_VOLUME_STATS,
            csi::v1::NodeServiceCapability::RPC::VOLUME_CONDITION};
  }
  VLOG(4, "Node Service capability for Get Volume Stats Not enabled");
  return {};
}

int64_t getMaxInflightMountCalls(bool maxInflightMountCallsOptIn, int64_t maxInflightMountCalls) {
  if (!maxInflightMountCallsOptIn) {
    VLOG(4,
         "MaxInflightMountCallsOptIn is false, setting maxInflightMountCalls to {} and inflight "
         "check is disabled",
         UnsetMaxInflightMountCounts);
    return UnsetMaxInflightMountCounts;
  }
  if (maxInflightMountCalls <= 0) {
    ExitWithConfigError(
        "Fatal error: maxInflightMountCalls must be greater than 0 when "
        "maxInflightMountCallsOptIn is true!");
  }
  VLOG(4, "MaxInflightMountCalls is manually set to {}", maxInflightMountCalls);
  return maxInflightMountCalls;
}

// Opted out gives 0 here, not UnsetVolumeAttachLimit (-1), while the in-flight limit above uses
// -1, so the two results cannot be tested for "no limit" in the same way.
int64_t getVolumeAttachLimit(bool volumeAttachLimitOptIn, int64_t volumeAttachLimit) {
  if (!volumeAttachLimitOptIn) {
    VLOG(4,
         "VolumeAttachLimitOptIn is false, setting maxVolumesPerNode to zero so that container "
         "orchestrator will decide the value");
    return 0;
  }
  if (volumeAttachLimit <= 0) {
    ExitWithConfigError(
        "Fatal error: volumeAttachLimit must be greater than 0 when volumeAttachLimitOptIn is "
        "true!");
  }
  VLOG(4, "VolumeAttachLimit is manually set to {}", volumeAttachLimit);
  return volumeAttachLimit;
}

TagMap parseTagsFromStr(std::string_view tagStr) {
  if (tagStr.empty()) {
    LOG_INFO("Did not find any input tags.");
    return {};
  }
  TagMap tags;
  size_t start = 0;
  while (true) {
    // Spaces split the text before backslashes are looked at, so a space cannot be escaped. Two
    // spaces in a row, or one at either end, give an empty piece, which is stored as an empty key
    // with an empty value.
    size_t end = tagStr.find(' ', start);
    std::string_view piece =
        tagStr.substr(start, end == std::string_view::npos ? end : end - start);
    std::string key, value;
    std::string* part = &key;
    for (size_t i = 0; i < piece.size(); ++i) {
      char c = piece[i];
      if (c == ':') {
        if (part == &value) break;  // a second colon ends the piece
        part = &value;
      } else if (c == '\\') {
        if (i + 1 == piece.size()) {
          LOG_ERROR("Failed to parse input tag string: {}", tagStr);
          return {};
        }
        if (piece[i + 1] == ':') {
          part->push_back(':');
          ++i;
        } else {
          // The backslash stays, and the next character is read in its own turn, so a backslash
          // cannot escape another: `a\\:b` gives the key `a\:b` and no value.
          part->push_back(c);
        }
      } else {
        part->push_back(c);
      }
    }
    // Assignment lets the last of several equal keys win.
    tags[key] = value;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return tags;
}

}  // namespace vellomir::driver
