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
}

// Throttled creations engage the creation policy's rate limiter and no other.
TEST(RetryManagerTest, ThrottlingStaysWithItsOperation) {
  auto rm = newRetryManager(true);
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
  EXPECT_FALSE(engaged(rm->deleteAccessPointRetryer));
  EXPECT_FALSE(engaged(rm->describeAccessPointsRetryer));
  EXPECT_FALSE(engaged(rm->describeMountTargetsRetryer));
  EXPECT_FALSE(engaged(rm->describeFileSystemsRetryer));

  // A second manager (another facade) starts fresh.
  EXPECT_FALSE(engaged(newRetryManager(true)->createAccessPointRetryer));
}

}  // namespace
}  // namespace vellomir::cloud
