// Shared by the tests that mount for real: the fake AWS server with its data plane, the test
// mount helper's private directory, a served driver and request builders.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "test/support/local_efs.h"

namespace vellomir::driver::testing {

inline constexpr char kFs[] = "fs-1";

// How many mounts stand at `path`.
inline int MountCount(const std::string& path) {
  int count = 0;
  for (const std::string& point : test::MountPoints()) count += point == path ? 1 : 0;
  return count;
}

// A NodePublishVolume request with one multi-node writer filesystem capability.
inline csi::v1::NodePublishVolumeRequest NewPublishRequest(
    const std::string& volumeId, const std::string& target,
    const std::map<std::string, std::string>& context = {},
    const std::vector<std::string>& mountFlags = {}, bool readonly = false) {
  csi::v1::NodePublishVolumeRequest req;
  req.set_volume_id(volumeId);
  req.set_target_path(target);
  req.set_readonly(readonly);
  auto* cap = req.mutable_volume_capability();
  cap->mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  for (const auto& flag : mountFlags) cap->mutable_mount()->add_mount_flags(flag);
  cap->mutable_mount();
  for (const auto& [key, value] : context) (*req.mutable_volume_context())[key] = value;
  return req;
}

// The fake cloud with file system fs-1 whose content the test mount helper serves from its
// private directory, and helpers to serve a driver and call its Node service.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::LocalEfs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    aws_.server().SetDataPlaneDir(efs_.dir());
    aws_.server().AddFileSystem(
        {.file_system_id = kFs,
         .mount_targets = {{.az_name = "us-east-1a", .ip_address = "127.0.0.1"}}});
    efs_.WatchForMounts(targets_.path());
  }

  // A driver with the real facade and node mounter unless `deps` names others.
  ServedDriver& Serve(DriverOptions options = {}, DriverDeps deps = {}) {
    DriverDeps real = aws_.RealCloudDeps();
    if (!deps.cloud) deps.cloud = real.cloud;
    if (!deps.newCloudWithRole) deps.newCloudWithRole = real.newCloudWithRole;
    served_ = std::make_unique<ServedDriver>(std::move(deps), options);
    return *served_;
  }

  grpc::Status Publish(const csi::v1::NodePublishVolumeRequest& req) {
    grpc::ClientContext ctx;
    csi::v1::NodePublishVolumeResponse resp;
    return served_->node().NodePublishVolume(&ctx, req, &resp);
  }
  grpc::Status Unpublish(const std::string& volumeId, const std::string& target) {
    grpc::ClientContext ctx;
    csi::v1::NodeUnpublishVolumeRequest req;
    req.set_volume_id(volumeId);
    req.set_target_path(target);
    csi::v1::NodeUnpublishVolumeResponse resp;
    return served_->node().NodeUnpublishVolume(&ctx, req, &resp);
  }
  grpc::Status Stats(const std::string& volumeId, const std::string& path,
                     csi::v1::NodeGetVolumeStatsResponse* resp) {
    grpc::ClientContext ctx;
    csi::v1::NodeGetVolumeStatsRequest req;
    req.set_volume_id(volumeId);
    req.set_volume_path(path);
    return served_->node().NodeGetVolumeStats(&ctx, req, resp);
  }
  // An access point of fs-1 rooted at `rootDir`, as the cloud knows it.
  std::string AddAccessPoint(const std::string& rootDir) {
    return aws_.server().AddAccessPoint(
        {.file_system_id = kFs,
         .posix_user = fakes::FakePosixUser{.uid = 1000, .gid = 1000},
         .root_directory = fakes::FakeRootDirectory{
             .path = rootDir,
             .creation_info = fakes::FakeCreationInfo{
                 .owner_uid = 1000, .owner_gid = 1000, .permissions = "0755"}}});
  }
  std::string Target(const std::string& name) const { return targets_.path() + "/" + name; }

  // Destroyed bottom-up: the driver stops, then every mount left below the targets goes
  // before their directory is removed, and the environment goes back last.
  FakeAwsEnvironment aws_;
  TempDir targets_;
  test::LocalEfs efs_;
  std::unique_ptr<ServedDriver> served_;
};

}  // namespace vellomir::driver::testing
