// A bound on how many NodePublishVolume calls may be mounting at once. Every mount starts the
// EFS mount helper and its tunnel, so an operator can cap the burst a node takes on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace vellomir::mount {

class InFlightMountTracker {
 public:
  explicit InFlightMountTracker(int64_t maxCount) : maxCount_(maxCount) {}

  // Takes a slot; false when all `maxCount` slots are taken.
  bool increment();
  // Releases a slot; false (and an error line) when none was taken.
  bool decrement();

  int64_t count() const;
  int64_t maxCount() const { return maxCount_; }

 private:
  mutable std::mutex mux_;
  int64_t count_ = 0;  // guarded by mux_; never negative
  const int64_t maxCount_;
};

// A tracker with `maxCount` slots, or none (no bound) when `maxCount` is not positive.
std::unique_ptr<InFlightMountTracker> NewInFlightMountTracker(int64_t maxCount);

}  // namespace vellomir::mount
