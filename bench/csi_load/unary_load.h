// Closed-loop load: N callers share one channel and each sends its next call as soon as the
// previous one is answered, for a fixed time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/util/error.h"

namespace vellomir::bench {

// Sends one call; the status is the call's.
using UnaryCall = std::function<grpc::Status()>;

// The quick CSI calls the client knows, by method name: GetPluginInfo, Probe,
// GetPluginCapabilities, NodeGetCapabilities, NodeGetInfo, NodeGetVolumeStats. The last asks,
// with `volumes` 1, for volume fs-12345678 at `volume_path` (which must exist); with more, for
// volumes fs-00000000, fs-00000001, ... in turn, volume i at VolumeStatsPath(volume_path, i).
util::Result<UnaryCall> MakeUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                      const std::string& method, const std::string& volume_path,
                                      int volumes = 1);

// Where NodeGetVolumeStats asks for volume `i` of several: "<volume_path>/v<i>".
std::string VolumeStatsPath(const std::string& volume_path, int i);

struct LoadResult {
  long calls = 0;     // answered OK
  long failures = 0;  // answered with an error status
  double calls_per_second = 0;
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p99{0};
  std::string first_failure;  // the first error status, for the report
};

LoadResult RunClosedLoop(const UnaryCall& call, int callers, std::chrono::nanoseconds duration);

// Sends `total` calls from `callers` callers, each sending its next as soon as the last is
// answered; returns the calls that failed.
long RunCalls(const UnaryCall& call, int callers, long total);

}  // namespace vellomir::bench
