// One retry policy per kind of EFS operation, so that throttling and the retry budget of
// one kind (say, access point creations) do not slow down the others (say, the listings).
#pragma once

#include <memory>

#include "pkg/cloud/aws/retry.h"

namespace vellomir::cloud {

// Attempts per call, the first one included, of every adaptive policy.
inline constexpr int adaptiveRetryMaxAttempt = 5;

// Owned by one facade. The policies are shared by all concurrent calls of their kind and
// guard their own state.
struct retryManager {
  std::shared_ptr<aws::Retryer> createAccessPointRetryer;
  std::shared_ptr<aws::Retryer> deleteAccessPointRetryer;
  // DescribeAccessPoint, FindAccessPointByClientToken and ListAccessPoints share it.
  std::shared_ptr<aws::Retryer> describeAccessPointsRetryer;
  std::shared_ptr<aws::Retryer> describeMountTargetsRetryer;
  std::shared_ptr<aws::Retryer> describeFileSystemsRetryer;
};

// Five fresh policies, all adaptive or all in the standard mode with its defaults.
std::unique_ptr<retryManager> newRetryManager(bool adaptiveRetryMode);

// The adaptive mode with adaptiveRetryMaxAttempt attempts.
std::shared_ptr<aws::Retryer> newAdaptiveRetryer();

}  // namespace vellomir::cloud
