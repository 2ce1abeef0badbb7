// CreateVolume and DeleteVolume racing each other through a real gRPC socket, against the fake
// AWS server slowed down or failing on purpose, with root directories removed through real
// temporary mounts made by the test mount helper. Each case is judged by the access points and
// directories left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "pkg/driver/node_test_support.h"
#include "test/support/eventually.h"

namespace vellomir::driver {
namespace {

using fakes::FakeAwsServer;
using testing::ServedDriver;
namespace fs = std::filesystem;
using StringMap = std::map<std::string, std::string>;

// What a case expects to find afterwards.
struct Left {
  std::vector<std::string> keptVolumes{}, goneVolumes{};  // by their access points
  std::vector<std::string> keptPaths{}, gonePaths{};      // below the file system's root
};

class ControllerRacesTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped()) return;
    DriverOptions options;
    options.deleteAccessPointRootDir = true;
    Serve(options);
  }

  // CreateVolume as a storage class with these parameters asks for it.
  grpc::Status TryCreate(const std::string& name, StringMap params, std::string* volumeId) {
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status =
        served_->CreateVolume(testing::NewCreateVolumeRequest(
                                  name, testing::AccessPointClass(testing::kFs, std::move(params))),
                              &resp);
    *volumeId = resp.volume().volume_id();
    return status;
  }
  std::string Create(const std::string& name, StringMap params) {
    std::string id;
    grpc::Status status = TryCreate(name, std::move(params), &id);
    EXPECT_TRUE(status.ok()) << name << ": " << status.error_message();
    return id;
  }
  grpc::Status Delete(const std::string& volumeId) { return served_->DeleteVolume(volumeId); }
  // Deletes the volumes from threads of their own, the second `stagger` after the first.
  std::vector<grpc::Status> DeleteAtOnce(const std::vector<std::string>& volumeIds,
                                         std::chrono::milliseconds stagger) {
    std::vector<grpc::Status> statuses(volumeIds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < volumeIds.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(stagger);
      threads.emplace_back([&, i] { statuses[i] = Delete(volumeIds[i]); });
    }
    for (auto& t : threads) t.join();
    return statuses;
  }
  static std::string AccessPointOf(const std::string& volumeId) {
    size_t at = volumeId.find("::");
    return at == std::string::npos ? "" : volumeId.substr(at + 2);
  }
  std::string RootOf(const std::string& volumeId) {
    auto ap = aws_.server().GetAccessPoint(AccessPointOf(volumeId));
    return ap && ap->root_directory ? ap->root_directory->path : "";
  }
  // A file written where the access point rooted at `rootDir` shows it; its path below the
  // file system's root.
  std::string WriteFile(const std::string& rootDir, const std::string& name) {
    fs::create_directories(efs_.FileSystemRoot(testing::kFs) + rootDir);
    std::ofstream(efs_.FileSystemRoot(testing::kFs) + rootDir + "/" + name) << name;
    return rootDir + "/" + name;
  }
  static StringMap Claim(const std::string& ns, const std::string& name, StringMap extra = {}) {
    extra.insert({{"csi.storage.k8s.io/pvc/namespace", ns}, {"csi.storage.k8s.io/pvc/name", name}});
    return extra;
  }
  static StringMap Reuse(const std::string& ns, const std::string& name, StringMap extra = {}) {
    extra["reuseAccessPoint"] = "true";
    return Claim(ns, name, std::move(extra));
  }
};

TEST_F(ControllerRacesTest, WhatIsLeft) {
  struct Case {
    std::string name;
    std::function<Left()> run;
  } cases[] = {
      // The reuse call finds the access point while its deletion is under way; once the
      // deletion is over it must not answer with the deleted access point.
      {"reuse during a slow delete",
       [this] {
         StringMap params = Reuse("ns-slow", "data", {{"subPathPattern", "slow"}});
         std::string old = Create("pvc-slow-1", params);
         WriteFile("/slow", "old");
         aws_.server().SetLatency(FakeAwsServer::kDeleteAccessPoint, std::chrono::seconds(1));
         grpc::Status deleted;
         std::thread deletion([&] { deleted = Delete(old); });
         EXPECT_TRUE(test::Eventually(
             [&] { return aws_.server().CallCount(FakeAwsServer::kDeleteAccessPoint) > 0; }));
         std::string reused;
         grpc::Status status = TryCreate("pvc-slow-2", params, &reused);
         deletion.join();
         aws_.server().SetLatency(FakeAwsServer::kDeleteAccessPoint, {});
         EXPECT_TRUE(deleted.ok()) << deleted.error_message();
         EXPECT_TRUE(status.ok()) << status.error_message();
         return Left{.keptVolumes = {reused}, .goneVolumes = {old}, .gonePaths = {"/slow/old"}};
       }},
      // A deletion that fails after its first steps keeps its access point for the retry; a
      // claim reusing it meanwhile would lose its data to that retry.
      {"reuse during a failing delete",
       [this] {
         StringMap params = Reuse("ns-fail", "data", {{"subPathPattern", "fail"}});
         std::string old = Create("pvc-fail-1", params);
         aws_.server().InjectErrors(FakeAwsServer::kDeleteAccessPoint, "BadRequest", 400, 1);
         EXPECT_FALSE(Delete(old).ok());
         std::string reused, written;
         grpc::Status status = TryCreate("pvc-fail-2", params, &reused);
         EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED) << status.error_message();
         if (status.ok()) written = WriteFile(RootOf(reused), "new");
         EXPECT_TRUE(Delete(old).ok());
         if (!status.ok()) {
           status = TryCreate("pvc-fail-2", params, &reused);
           EXPECT_TRUE(status.ok()) << status.error_message();
           written = WriteFile(RootOf(reused), "new");
         }
         return Left{.keptVolumes = {reused}, .goneVolumes = {old}, .keptPaths = {written}};
       }},
      // Both listings still show the other sharer: each alone would keep the directory.
      {"two sharers deleted at once",
       [this] {
         StringMap params = Claim("team-z", "", {{"subPathPattern", "teams/${.PVC.namespace}"}});
         std::string first = Create("pvc-z1", params);
         std::string second = Create("pvc-z2", params);
         WriteFile("/teams/team-z", "pvc-z1");
         WriteFile("/teams/team-z", "pvc-z2");
         aws_.server().SetLatency(FakeAwsServer::kDescribeAccessPoints,
                                  std::chrono::milliseconds(300));
         auto statuses = DeleteAtOnce({first, second}, std::chrono::milliseconds(0));
         aws_.server().SetLatency(FakeAwsServer::kDescribeAccessPoints, {});
         for (const auto& s : statuses) EXPECT_TRUE(s.ok()) << s.error_message();
         return Left{.goneVolumes = {first, second}, .gonePaths = {"/teams/team-z"}};
       }},
      // The outer deletion starts first and sees the inner access point below its directory.
      {"nested roots deleted at once, outer first",
       [this] {
         std::string outer = Create("pvc-outer", {{"subPathPattern", "nest"}});
         std::string inner = Create("pvc-inner", {{"subPathPattern", "nest/inner"}});
         WriteFile("/nest", "pvc-outer");
         WriteFile("/nest/inner", "pvc-inner");
         aws_.server().SetLatency(FakeAwsServer::kDescribeAccessPoints,
                                  std::chrono::milliseconds(300));
         auto statuses = DeleteAtOnce({outer, inner}, std::chrono::milliseconds(100));
         aws_.server().SetLatency(FakeAwsServer::kDescribeAccessPoints, {});
         for (const auto& s : statuses) EXPECT_TRUE(s.ok()) << s.error_message();
         return Left{.goneVolumes = {outer, inner}, .gonePaths = {"/nest"}};
       }},
      // The other access point of the directory is on its way out at the service.
      {"sharer the service reports deleting",
       [this] {
         aws_.server().AddAccessPoint({.file_system_id = testing::kFs,
                                       .root_directory = fakes::FakeRootDirectory{.path = "/dying"},
                                       .life_cycle_state = "deleting"});
         std::string id = Create("pvc-dying", {{"subPathPattern", "dying"}});
         WriteFile("/dying", "pvc-dying");
         EXPECT_TRUE(Delete(id).ok());
         return Left{.goneVolumes = {id}, .gonePaths = {"/dying"}};
       }},
      // An access point of the claim that the service reports deleting is not handed out.
      {"reuse of an access point the service reports deleting",
       [this] {
         StringMap params = Reuse("ns-dying", "data", {{"subPathPattern", "dying-reuse"}});
         std::string old = Create("pvc-dr-1", params);
         auto stored = aws_.server().GetAccessPoint(AccessPointOf(old));
         EXPECT_TRUE(stored.has_value());
         // Made again in the "deleting" state, with the claim's token but another ID.
         stored->access_point_id.clear();
         stored->life_cycle_state = "deleting";
         std::string dying =
             std::string(testing::kFs) + "::" + aws_.server().AddAccessPoint(*stored);
         EXPECT_TRUE(Delete(old).ok());
         std::string reused;
         grpc::Status status = TryCreate("pvc-dr-2", params, &reused);
         EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED) << status.error_message();
         EXPECT_NE(reused, dying);
         return Left{.keptVolumes = {dying}, .goneVolumes = {old}};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Left left = c.run();
    const std::string root = efs_.FileSystemRoot(testing::kFs);
    for (const auto& id : left.keptVolumes) {
      EXPECT_TRUE(aws_.server().GetAccessPoint(AccessPointOf(id))) << "kept: " << id;
    }
    for (const auto& id : left.goneVolumes) {
      EXPECT_FALSE(aws_.server().GetAccessPoint(AccessPointOf(id))) << "gone: " << id;
    }
    for (const auto& path : left.keptPaths) EXPECT_TRUE(fs::exists(root + path)) << path;
    for (const auto& path : left.gonePaths) EXPECT_FALSE(fs::exists(root + path)) << path;
  }
  EXPECT_EQ(testing::MountCount("/var/lib/csi/pv"), 0);
}

}  // namespace
}  // namespace vellomir::driver
