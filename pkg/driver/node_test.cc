// The Node service's answers that need no mount: capabilities, node facts and refused calls.
#include <gtest/gtest.h>

#include "pkg/driver/controller_test_support.h"
#include "pkg/log/testing.h"
#include "pkg/mount/inflight_mount_tracker.h"

namespace vellomir::driver {
namespace {

using testing::FakeAwsEnvironment;
using testing::ServedDriver;

class NodeInfoTest : public ::testing::Test {
 protected:
  // Replaces the driver served before, so a reference from an earlier call is dead afterwards. The
  // new driver is built before the old one is destroyed.
  ServedDriver& Serve(DriverOptions options) {
    served_ = std::make_unique<ServedDriver>(aws_.RealCloudDeps(), options);
    return *served_;
  }
  FakeAwsEnvironment aws_;
  // Declared after aws_ so that the driver is destroyed before the fake environment it was built
  // on.
  std::unique_ptr<ServedDriver> served_;
};

// Without the opt-in the node service announces no capability at all; with it, volume statistics
// and the volume condition appear together, in this order.
TEST_F(NodeInfoTest, CapabilitiesFollowVolumeMetrics) {
  for (bool metrics : {false, true}) {
    DriverOptions options;
    options.volMetricsOptIn = metrics;
    ServedDriver& served = Serve(options);
    grpc::ClientContext ctx;
    csi::v1::NodeGetCapabilitiesResponse resp;
    ASSERT_TRUE(served.node().NodeGetCapabilities(&ctx, {}, &resp).ok());
    if (!metrics) {
      EXPECT_EQ(resp.capabilities_size(), 0);
    } else {
      ASSERT_EQ(resp.capabilities_size(), 2);
      EXPECT_EQ(resp.capabilities(0).rpc().type(),
                csi::v1::NodeServiceCapability::RPC::GET_VOLUME_STATS);
      EXPECT_EQ(resp.capabilities(1).rpc().type(),
                csi::v1::NodeServiceCapability::RPC::VOLUME_CONDITION);
    }
  }
}

TEST_F(NodeInfoTest, InfoReportsInstanceAndAttachLimit) {
  // The same limit of 10 is set in both cases, but without the opt-in the answer is 0, which in
  // CSI leaves the number to the orchestrator.
  struct {
    bool optIn;
    int64_t limit;
    int64_t want;
  } cases[] = {{false, 10, 0}, {true, 10, 10}};
  for (const auto& c : cases) {
    DriverOptions options;
    options.volumeAttachLimitOptIn = c.optIn;
    options.volumeAttachLimit = c.limit;
    ServedDriver& served = Serve(options);
    grpc::ClientContext ctx;
    csi::v1::NodeGetInfoResponse resp;
    ASSERT_TRUE(served.node().NodeGetInfo(&ctx, {}, &resp).ok());
    EXPECT_EQ(resp.node_id(), fakes::FakeInstanceIdentity{}.instance_id);
    EXPECT_EQ(resp.max_volumes_per_node(), c.want);
    EXPECT_FALSE(resp.has_accessible_topology());
  }
}

// Staging, unstaging and expansion are refused whatever the request holds, silently.
TEST_F(NodeInfoTest, RefusedCallsAreUnimplementedAndSilent) {
  ServedDriver& served = Serve({});
  // Starts after the driver is up, so lines logged while it starts do not enter the count below.
  log::LogCapture capture;
  // This request is filled in while the other two are sent empty, to show that the refusal does
  // not depend on the contents.
  csi::v1::NodeStageVolumeRequest stage;
  stage.set_volume_id("fs-1");
  stage.set_staging_target_path("/x");
  csi::v1::NodeStageVolumeResponse stageResp;
  csi::v1::NodeUnstageVolumeResponse unstageResp;
  csi::v1::NodeExpandVolumeResponse expandResp;
  // A gRPC client context serves one call, so the three calls need three.
  grpc::ClientContext c1, c2, c3;
  // The list is built first, so all three calls have finished before the first status is checked.
  for (const grpc::Status& status : {
           served.node().NodeStageVolume(&c1, stage, &stageResp),
           served.node().NodeUnstageVolume(&c2, {}, &unstageResp),
           served.node().NodeExpandVolume(&c3, {}, &expandResp),
       }) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  // The interceptor logs each failure; the calls themselves log nothing.
  EXPECT_EQ(capture.Lines().size(), 3u) << capture.Text();
  // Together with the total of 3 above, this leaves no room for any other line.
  EXPECT_EQ(capture.Count("GRPC error"), 3u);
}

TEST(InFlightMountTrackerTest, BoundsAndReleases) {
  {
    // The checks in this block do not return early, so the old level is put back before the rest
    // runs.
    int previous = log::SetVerbosityForTesting(4);
    log::LogCapture capture;
    // A limit of zero or less yields no tracker, so whoever holds the result must allow for null.
    EXPECT_EQ(mount::NewInFlightMountTracker(0), nullptr);
    EXPECT_EQ(mount::NewInFlightMountTracker(-1), nullptr);
    EXPECT_EQ(capture.Count("InFlightMountTracker is disabled"), 2u);
    log::SetVerbosityForTesting(previous);
  }
  // With a limit of 2 the count goes 1, 2, is refused a third, drops to 1, rises to 2 again, then
  // falls to 1 and 0. A refused increment leaves the count alone; otherwise the two final
  // decrements would not reach 0.
  auto tracker = mount::NewInFlightMountTracker(2);
  ASSERT_NE(tracker, nullptr);
  EXPECT_TRUE(tracker->increment());
  EXPECT_TRUE(tracker->increment());
  EXPECT_FALSE(tracker->increment());
  EXPECT_TRUE(tracker->decrement());
  EXPECT_TRUE(tracker->increment());
  EXPECT_TRUE(tracker->decrement());
  EXPECT_TRUE(tracker->decrement());
  log::LogCapture capture;
  // One decrement too many is refused and logged, and the count stays at 0 instead of going to -1,
  // which would let an extra mount through later.
  EXPECT_FALSE(tracker->decrement());
  EXPECT_EQ(tracker->count(), 0);
  EXPECT_EQ(capture.Count("InFlightMountTracker: trying to decrement count when it is already 0"),
            1u);
}

}  // namespace
}  // namespace vellomir::driver
