// The volume condition of real mounts made through mount(8) and the test mount helper.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "pkg/driver/node_test_support.h"
#include "pkg/volstats/path_check.h"

namespace vellomir::driver {
namespace {

using namespace std::chrono_literals;
using testing::NewPublishRequest;

class VolumeConditionMountTest : public testing::NodeTest {};

// A published volume reads as normal; unmounted behind the driver's back (its pod would now
// write to the node's own disk), it reads as not mounted at the next check.
TEST_F(VolumeConditionMountTest, UnmountedTargetIsReported) {
  DriverOptions options;
  options.volMetricsOptIn = true;
  DriverDeps deps;
  deps.volStatter.health.interval = 50ms;
  Serve(options, std::move(deps));
  const std::string volId = "fs-1::" + AddAccessPoint("/condition");
  const std::string target = Target("condition");
  ASSERT_TRUE(Publish(NewPublishRequest(volId, target)).ok());

  csi::v1::NodeGetVolumeStatsResponse resp;
  ASSERT_TRUE(Stats(volId, target, &resp).ok());
  EXPECT_FALSE(resp.volume_condition().abnormal()) << resp.volume_condition().message();

  ASSERT_EQ(::umount2(target.c_str(), 0), 0) << std::strerror(errno);
  bool reported = false;
  for (int i = 0; i < 500 && !reported; ++i) {
    std::this_thread::sleep_for(20ms);
    resp.Clear();
    ASSERT_TRUE(Stats(volId, target, &resp).ok());
    reported = resp.volume_condition().abnormal();
  }
  ASSERT_TRUE(reported);
  EXPECT_EQ(resp.volume_condition().message(), volstats::kNotMountedMessage);
  EXPECT_TRUE(Unpublish(volId, target).ok());
}

}  // namespace
}  // namespace vellomir::driver
