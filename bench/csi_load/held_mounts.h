// Slow calls in flight: NodePublishVolume calls that the test mount helper holds back while
// its hold file exists, so quick calls can be measured while mounts are blocked.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::bench {

class HeldMounts {
 public:
  // Creates `hold_file`, then sends `count` NodePublishVolume calls of `volume_id`, one per
  // target below `target_dir`, each from its own thread.
  static util::Result<std::unique_ptr<HeldMounts>> Start(std::shared_ptr<grpc::Channel> channel,
                                                         int count, const std::string& volume_id,
                                                         const std::string& target_dir,
                                                         const std::string& hold_file);
  // Releases and waits, ignoring the outcome, when Release was not called.
  ~HeldMounts();

  int count() const { return static_cast<int>(targets_.size()); }
  // Calls answered so far (none should be while the hold file exists).
  int answered() const { return answered_.load(); }

  // Removes the hold file, waits for every call, then unpublishes every target. Fails when a
  // publish or an unpublish failed.
  util::Result<void> Release();

 private:
  HeldMounts() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::string volume_id_;
  std::string hold_file_;
  std::vector<std::string> targets_;
  std::vector<grpc::Status> results_;
  std::atomic<int> answered_{0};
  std::vector<std::jthread> calls_;
  bool released_ = false;
};

}  // namespace vellomir::bench
