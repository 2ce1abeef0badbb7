#include "pkg/cloud/retry_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/cloud/aws/api_error.h"

namespace vellomir::cloud {
namespace {

std::vector<std::shared_ptr<aws::Retryer>> Policies(const retryManager& rm) {
  return {rm.createAccessPointRetryer, rm.deleteAccessPointRetryer, rm.describeAccessPointsRetryer,
          rm.describeMountTargetsRetryer, rm.describeFileSystemsRetryer};
}

// Five policies of the chosen mode, one per kind of operation and sharing no state:
// throttled creations engage the creation policy's rate limiter and no other, not even that
// of another manager (another facade).
TEST(RetryManagerTest, FiveIndependentPoliciesOfTheChosenMode) {
  for (bool adaptive : {true, false}) {
    auto rm = newRetryManager(adaptive);
    ASSERT_NE(rm, nullptr);
    std::set<aws::Retryer*> distinct;
    for (const auto& p : Policies(*rm)) {
      ASSERT_NE(p, nullptr);
      distinct.insert(p.get());
      EXPECT_EQ(p->MaxAttempts(), adaptive ? adaptiveRetryMaxAttempt : 3);
      EXPECT_EQ(dynamic_cast<aws::AdaptiveRetryer*>(p.get()) != nullptr, adaptive);
    }
    EXPECT_EQ(distinct.size(), 5u) << "adaptive=" << adaptive;
  }

  auto rm = newRetryManager(true);
  auto other = newRetryManager(true);
  aws::ApiError api;
  api.http_status = 400;
  api.code = "ThrottlingException";
  const auto throttle = aws::MakeApiError(api);
  auto report = rm->createAccessPointRetryer->GetAttemptToken(util::Context::Background());
  ASSERT_TRUE(report);
  (*report)(&throttle);

  auto engaged = [](const std::shared_ptr<aws::Retryer>& p) {
    return dynamic_cast<aws::AdaptiveRetryer&>(*p).LimiterState().enabled;
  };
  EXPECT_TRUE(engaged(rm->createAccessPointRetryer));
  for (const auto& p : Policies(*rm)) {
    if (p != rm->createAccessPointRetryer) {
      EXPECT_FALSE(engaged(p));
    }
  }
  for (const auto& p : Policies(*other)) EXPECT_FALSE(engaged(p));
}

}  // namespace
}  // namespace vellomir::cloud
