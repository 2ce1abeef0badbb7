/*
 * Builds the retry policies, deciding between adaptive and standard mode once for the whole set.
 */
#include "pkg/cloud/retry_manager.h"

namespace vellomir::cloud {

std::shared_ptr<aws::Retryer> newAdaptiveRetryer() {
  aws::AdaptiveRetryerOptions options;
  options.standard.max_attempts = adaptiveRetryMaxAttempt;
  return std::make_shared<aws::AdaptiveRetryer>(std::move(options));
}

std::unique_ptr<retryManager> newRetryManager(bool adaptiveRetryMode) {
  // Called once per field below, so each gets an object of its own; one result copied into all
  // five would make them share retry state.
  auto make = [adaptiveRetryMode]() -> std::shared_ptr<aws::Retryer> {
    if (adaptiveRetryMode) return newAdaptiveRetryer();
    return std::make_shared<aws::StandardRetryer>();
  };
  auto rm = std::make_unique<retryManager>();
  rm->createAccessPointRetryer = make();
  rm->deleteAccessPointRetryer = make();
  rm->describeAccessPointsRetryer = make();
  rm->describeMountTargetsRetryer = make();
  rm->describeFileSystemsRetryer = make();
  return rm;
}

}  // namespace vellomir::cloud
