// CreateVolume on file systems that hold thousands of access points, through a real gRPC socket
// and the real facade against the fake AWS server: every page counts for GIDs and for client
// tokens, concurrent calls share listings, and a creation that got no answer keeps its GID.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "pkg/metrics/instruments.h"
#include "test/support/eventually.h"

namespace vellomir::driver {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAwsServer;
using testing::FakeAwsEnvironment;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;
using StringMap = std::map<std::string, std::string>;

constexpr char kFs[] = "fs-0123456789abcdef0";

class ControllerScaleTest : public ::testing::Test {
 protected:
  ControllerScaleTest() { aws_.server().AddFileSystem({.file_system_id = kFs}); }

  // `count` access points holding GIDs gidStart, gidStart + 1, ... in listing order.
  void Fill(int count, int64_t gidStart, const std::string& tokenPrefix = "existing-") {
    for (int i = 0; i < count; ++i) {
      aws_.server().AddAccessPoint(
          {.file_system_id = kFs,
           .client_token = tokenPrefix + std::to_string(i),
           .posix_user = fakes::FakePosixUser{.uid = gidStart + i, .gid = gidStart + i},
           .root_directory = fakes::FakeRootDirectory{.path = "/existing-" + std::to_string(i)}});
    }
  }

  static csi::v1::CreateVolumeRequest Request(const std::string& name, StringMap extra = {}) {
    return testing::NewAccessPointRequest(name, kFs, extra);
  }

  int DescribeAccessPointsCalls() {
    return aws_.server().CallCount(FakeAwsServer::kDescribeAccessPoints);
  }

  // Every GID in use by the file system's access points, with how often each is used.
  std::map<int64_t, int> GidUse() {
    std::map<int64_t, int> use;
    for (const auto& ap : aws_.server().AccessPoints()) {
      if (ap.posix_user) ++use[ap.posix_user->gid];
    }
    return use;
  }

  FakeAwsEnvironment aws_;
};

// GIDs held on the last of three pages are not handed out again, and a repeated creation
// finds its access point on that page.
TEST_F(ControllerScaleTest, EveryPageCounts) {
  Fill(2500, 50000);
  aws_.server().AddAccessPoint(
      {.file_system_id = kFs,
       .client_token = "pvc-on-page-three",
       .posix_user = fakes::FakePosixUser{.uid = 59000, .gid = 59000},
       .root_directory = fakes::FakeRootDirectory{.path = "/pvc-on-page-three"}});
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  const StringMap range{{"gidRangeStart", "50000"}, {"gidRangeEnd", "60000"}};

  csi::v1::CreateVolumeResponse fresh;
  grpc::Status status = served.CreateVolume(Request("pvc-new", range), &fresh);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(GidUse().at(52500), 1) << "the first GID after the 2500 in use";

  const int before = DescribeAccessPointsCalls();
  csi::v1::CreateVolumeResponse retried;
  status = served.CreateVolume(Request("pvc-on-page-three", range), &retried);
  ASSERT_TRUE(status.ok()) << status.error_message();
  auto stored = aws_.server().AccessPoints();
  EXPECT_EQ(retried.volume().volume_id(), std::string(kFs) + "::" + stored[2500].access_point_id);
  EXPECT_EQ(stored.size(), 2502u) << "no second access point for the retried volume";
  EXPECT_EQ(DescribeAccessPointsCalls() - before, 6) << "three pages to list, three to find";
}

// Concurrent calls on one file system read its pages once per shared listing, not once per
// call, and still get GIDs nobody else has.
TEST_F(ControllerScaleTest, ConcurrentCallsShareListings) {
  Fill(2500, 50000);
  // Pages slow enough that every call arrives while the first listing runs, on a loaded
  // machine too.
  aws_.server().SetLatency(FakeAwsServer::kDescribeAccessPoints, 300ms);
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());

  constexpr int kCalls = 24;
  std::vector<grpc::Status> statuses(kCalls);
  std::latch start(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      auto req = Request("pvc-" + std::to_string(i),
                         {{"gidRangeStart", "50000"}, {"gidRangeEnd", "60000"}});
      start.arrive_and_wait();
      csi::v1::CreateVolumeResponse resp;
      statuses[i] = served.CreateVolume(req, &resp);
    });
  }
  for (auto& t : callers) t.join();

  for (const auto& status : statuses) ASSERT_TRUE(status.ok()) << status.error_message();
  for (const auto& [gid, uses] : GidUse()) EXPECT_EQ(uses, 1) << "GID " << gid;
  EXPECT_EQ(aws_.server().AccessPoints().size(), 2500u + kCalls);
  // The calls arrive within a few milliseconds, while the first listing takes three slow
  // pages: all but the first few wait for the second. One listing per call would be 72 pages.
  EXPECT_LE(DescribeAccessPointsCalls(), 3 * 3);
}

// A call whose deadline passes while its creation is still under way (the service carries it
// out after the caller gave up) keeps its GID: a later call that lists before the access point
// shows up must not take the same one.
TEST_F(ControllerScaleTest, UnansweredCreationKeepsItsGid) {
  aws_.server().SetLatency(FakeAwsServer::kCreateAccessPoint, 2s);
  DriverOptions options;
  options.metricsEnabled = true;  // counts the server's own answers by code
  ServedDriver served(aws_.RealCloudDeps(), options);
  ASSERT_FALSE(served.address().empty());

  metrics::Counter& answeredLate = metrics::CsiCalls().With({"CreateVolume", "DeadlineExceeded"});
  const double answeredLateBefore = answeredLate.Value();
  grpc::ClientContext hurried;
  hurried.set_deadline(std::chrono::system_clock::now() + 1s);
  csi::v1::CreateVolumeResponse lost;
  grpc::Status status = served.controller().CreateVolume(&hurried, Request("pvc-a"), &lost);
  ASSERT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  // The server answered so too, not INTERNAL for the cloud call its deadline cut short: the two
  // answers race, and the provisioner takes only the first as "may have landed, keep at it".
  EXPECT_TRUE(test::Eventually([&] { return answeredLate.Value() == answeredLateBefore + 1; }))
      << "the server's answer was not DEADLINE_EXCEEDED";
  ASSERT_TRUE(aws_.server().AccessPoints().empty()) << "the creation has not landed yet";

  csi::v1::CreateVolumeResponse patient;
  status = served.CreateVolume(Request("pvc-b"), &patient);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(aws_.server().AccessPoints().size(), 2u) << "both creations were carried out";
  EXPECT_EQ(GidUse(), (std::map<int64_t, int>{{50000, 1}, {50001, 1}}));

  // Once a listing shows the lost creation, the lowest free GID is the next one.
  aws_.server().SetLatency(FakeAwsServer::kCreateAccessPoint, 0ms);
  csi::v1::CreateVolumeResponse later;
  status = served.CreateVolume(Request("pvc-c"), &later);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(GidUse(), (std::map<int64_t, int>{{50000, 1}, {50001, 1}, {50002, 1}}));
}

}  // namespace
}  // namespace vellomir::driver
