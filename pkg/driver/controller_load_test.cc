// Many CreateVolume calls at once, through gRPC and the real facade, against the fake AWS
// server while it throttles part of the calls: every call succeeds, each volume name gets
// exactly one access point, and no two access points of a file system share a GID.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pkg/driver/controller_test_support.h"

namespace vellomir::driver {
namespace {

using fakes::FakeAwsServer;
using testing::FakeAwsEnvironment;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;

TEST(ControllerLoadTest, ConcurrentCreateVolumeWithThrottling) {
  constexpr int kFileSystems = 4;
  constexpr int kNames = 150;
  constexpr int kCalls = 200;  // the first kCalls - kNames names are asked for twice

  FakeAwsEnvironment aws;
  std::vector<std::string> fileSystems;
  for (int i = 0; i < kFileSystems; ++i) {
    fileSystems.push_back("fs-0000000000000100" + std::to_string(i));
    aws.server().AddFileSystem({.file_system_id = fileSystems.back()});
  }
  // Throttling is retried by the facade's retry policies; with five attempts per call in
  // the adaptive mode, a call fails only if all of them are throttled: at 5% that is about
  // 3 in 10 million per operation, so a run of ~400 throttled operations stays reliable
  // (at 10% it failed about once in a few hundred runs).
  aws.server().SetSeed(20240601);
  aws.server().SetThrottleRate(FakeAwsServer::kCreateAccessPoint, 0.05);
  aws.server().SetThrottleRate(FakeAwsServer::kDescribeAccessPoints, 0.05);

  ServedDriver served(aws.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());

  auto nameOf = [](int call) { return "pvc-load-" + std::to_string(call % kNames); };
  auto fsOf = [&](int call) { return fileSystems[(call % kNames) % kFileSystems]; };

  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::string> volumeIds(kCalls);
  std::latch start(kCalls);
  std::vector<std::thread> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.emplace_back([&, i] {
      csi::v1::CreateVolumeRequest req = NewCreateVolumeRequest(
          nameOf(i),
          {{"provisioningMode", "efs-ap"}, {"fileSystemId", fsOf(i)}, {"directoryPerms", "700"}});
      start.arrive_and_wait();
      csi::v1::CreateVolumeResponse resp;
      statuses[i] = served.CreateVolume(req, &resp);
      volumeIds[i] = resp.volume().volume_id();
    });
  }
  for (auto& t : clients) t.join();

  int failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (!statuses[i].ok() && ++failed <= 5) {
      ADD_FAILURE() << nameOf(i) << ": " << statuses[i].error_message();
    }
  }
  ASSERT_EQ(failed, 0);

  // One access point per name, and every answer for a name names it.
  std::map<std::string, std::vector<fakes::FakeAccessPoint>> byToken;
  for (const auto& ap : aws.server().AccessPoints()) byToken[ap.client_token].push_back(ap);
  ASSERT_EQ(byToken.size(), static_cast<size_t>(kNames));
  for (int i = 0; i < kCalls; ++i) {
    const auto& stored = byToken[nameOf(i)];
    ASSERT_EQ(stored.size(), 1u) << nameOf(i);
    EXPECT_EQ(stored[0].file_system_id, fsOf(i)) << nameOf(i);
    EXPECT_EQ(volumeIds[i], fsOf(i) + "::" + stored[0].access_point_id) << nameOf(i);
  }

  // GIDs are unique within each file system.
  std::map<std::string, std::multiset<int64_t>> gids;
  for (const auto& [token, stored] : byToken) {
    ASSERT_TRUE(stored[0].posix_user) << token;
    gids[stored[0].file_system_id].insert(stored[0].posix_user->gid);
  }
  for (const auto& [fs, used] : gids) {
    EXPECT_EQ(std::set<int64_t>(used.begin(), used.end()).size(), used.size()) << fs;
  }

  // The throttling did happen, and was absorbed.
  int throttled = 0;
  for (const auto& r : aws.server().Requests()) throttled += r.status == 429;
  EXPECT_GT(throttled, 0);
}

}  // namespace
}  // namespace vellomir::driver
