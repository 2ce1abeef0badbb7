// How calls are served: quick calls stay answered while blocking calls hang in the mount
// helper, and blocking calls beyond their pool are refused rather than queued behind hung ones.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/driver/node_test_support.h"
#include "pkg/log/log.h"
#include "test/support/eventually.h"

namespace vellomir::driver {
namespace {

using namespace std::chrono_literals;
using testing::NewPublishRequest;
using testing::NodeTest;
using testing::ServedDriver;

// A client context that gives up after `wait`: a quick call that is not answered by then fails
// with DEADLINE_EXCEEDED instead of hanging the test.
std::unique_ptr<grpc::ClientContext> Hurried(std::chrono::milliseconds wait = 5s) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + wait);
  return ctx;
}

// Every quick call once, with the code each must answer.
void ExpectQuickCallsAnswered(const std::shared_ptr<grpc::Channel>& channel,
                              const std::string& volumePath) {
  auto identity = csi::v1::Identity::NewStub(channel);
  auto controller = csi::v1::Controller::NewStub(channel);
  auto node = csi::v1::Node::NewStub(channel);
  struct Case {
    const char* method;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    grpc::StatusCode want;
  };
  const std::vector<Case> cases = {
      {"GetPluginInfo",
       [&](auto* ctx) {
         csi::v1::GetPluginInfoResponse resp;
         return identity->GetPluginInfo(ctx, {}, &resp);
       },
       grpc::StatusCode::OK},
      {"Probe",
       [&](auto* ctx) {
         csi::v1::ProbeResponse resp;
         return identity->Probe(ctx, {}, &resp);
       },
       grpc::StatusCode::OK},
      {"ControllerGetCapabilities",
       [&](auto* ctx) {
         csi::v1::ControllerGetCapabilitiesResponse resp;
         return controller->ControllerGetCapabilities(ctx, {}, &resp);
       },
       grpc::StatusCode::OK},
      {"ValidateVolumeCapabilities",
       [&](auto* ctx) {
         csi::v1::ValidateVolumeCapabilitiesRequest req;
         req.set_volume_id("fs-1");
         csi::v1::ValidateVolumeCapabilitiesResponse resp;
         return controller->ValidateVolumeCapabilities(ctx, req, &resp);
       },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"NodeGetCapabilities",
       [&](auto* ctx) {
         csi::v1::NodeGetCapabilitiesResponse resp;
         return node->NodeGetCapabilities(ctx, {}, &resp);
       },
       grpc::StatusCode::OK},
      {"NodeGetInfo",
       [&](auto* ctx) {
         csi::v1::NodeGetInfoResponse resp;
         return node->NodeGetInfo(ctx, {}, &resp);
       },
       grpc::StatusCode::OK},
      {"NodeGetVolumeStats",
       [&](auto* ctx) {
         csi::v1::NodeGetVolumeStatsRequest req;
         req.set_volume_id("fs-1");
         req.set_volume_path(volumePath);
         csi::v1::NodeGetVolumeStatsResponse resp;
         return node->NodeGetVolumeStats(ctx, req, &resp);
       },
       grpc::StatusCode::OK},
      {"NodeStageVolume",
       [&](auto* ctx) {
         csi::v1::NodeStageVolumeResponse resp;
         return node->NodeStageVolume(ctx, {}, &resp);
       },
       grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Case& c : cases) {
    auto ctx = Hurried();
    EXPECT_EQ(c.call(ctx.get()).error_code(), c.want) << c.method;
  }
}

// With every thread of the blocking calls' pool held in the mount helper, the quick calls are
// still answered at once, further blocking calls are refused with RESOURCE_EXHAUSTED (the
// caller retries) instead of waiting behind the hung ones, and once the helper lets go every
// held call completes and the pool serves again.
TEST_F(NodeTest, HungMountsHoldOnlyTheBlockingCallsPool) {
  DriverOptions options;
  options.maxBlockingCallThreads = 4;
  options.maxInflightMountCallsOptIn = true;  // counts the calls in the mount helper
  options.maxInflightMountCalls = 100;
  ServedDriver& served = Serve(options);
  const mount::InFlightMountTracker* tracker = served.driver().inFlightMountTracker();
  ASSERT_NE(tracker, nullptr);

  efs_.Hold();
  constexpr int kCalls = 8;
  std::vector<std::future<grpc::Status>> publishes;
  for (int i = 0; i < kCalls; ++i) {
    publishes.push_back(std::async(std::launch::async, [&, i] {
      return Publish(NewPublishRequest("fs-1", Target("held" + std::to_string(i))));
    }));
  }
  // Each call is either in the mount helper or refused.
  auto refused = [&] {
    int n = 0;
    for (auto& p : publishes) n += p.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(test::Eventually([&] { return tracker->count() + refused() == kCalls; }))
      << tracker->count() << " calls in the mount helper, " << refused() << " answered";
  const int held = static_cast<int>(tracker->count());
  EXPECT_GE(held, 1);
  EXPECT_LT(held, options.maxBlockingCallThreads) << "one thread of the pool keeps polling";
  for (auto& p : publishes) {
    if (p.wait_for(0s) != std::future_status::ready) continue;
    EXPECT_EQ(p.get().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }

  ExpectQuickCallsAnswered(served.channel(), targets_.path());

  efs_.Release();
  int mounted = 0;
  for (auto& p : publishes) {
    if (!p.valid()) continue;
    EXPECT_TRUE(p.get().ok());
    ++mounted;
  }
  EXPECT_EQ(mounted, held);
  EXPECT_EQ(tracker->count(), 0);
  EXPECT_TRUE(Publish(NewPublishRequest("fs-1", Target("after"))).ok());
}

}  // namespace
}  // namespace vellomir::driver
