// A volume's whole life through the real executable: provisioned against the fake cloud,
// mounted by the test mount helper, written, measured, unmounted and deleted with its root
// directory.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proto/csi/v1/csi.grpc.pb.h"
#include "test/e2e/csi_requests.h"
#include "test/e2e/host_root.h"
#include "test/e2e/process.h"
#include "test/fakes/fake_aws_server.h"
#include "test/support/local_efs.h"
#include "test/support/temp_dir.h"

namespace vellomir::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one test in which gRPC stubs for the controller and node services call a driver process
// over a Unix socket in a temporary directory. The fake cloud and the local file system share one
// data directory, so what the driver does through the API or a mount can be checked directly on
// disk and in the mount table. Each step feeds the next: the created volume id yields the access
// point, which yields the root directory, the expected mount options and the paths checked after
// deletion.
const std::string kBinary = VELLOMIR_BINARY;
constexpr char kFs[] = "fs-0e2e0e2e";

// Compares whole strings, so a path matches only when spelled exactly as the mount table lists it.
bool Mounted(const std::string& path) {
  std::vector<std::string> points = test::MountPoints();
  return std::find(points.begin(), points.end(), path) != points.end();
}

TEST(LifecycleTest, ProvisionMountMeasureUnmountDelete) {
  if (std::string why = test::LocalEfs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir("vellomir-e2e");
  test::LocalEfs efs;
  efs.WatchForMounts(dir.path());
  fakes::FakeAwsServer aws;
  aws.AddAccessKey("AKIDLIFECYCLE", "lifecycle-secret");
  aws.SetDataPlaneDir(efs.dir());
  aws.AddFileSystem({.file_system_id = kFs, .mount_targets = {{.az_name = "us-east-1a"}}});

  std::string socket = dir.File("csi.sock");
  HostRoot host;
  std::vector<std::string> args = {"-endpoint", "unix://" + socket, "-v=5", "-vol-metrics-opt-in",
                                   "-delete-access-point-root-dir"};
  for (const auto& flag : host.Flags()) args.push_back(flag);
  std::vector<std::string> env = host.Env();
  // The key pair must match the one given to AddAccessKey, and all three endpoints point at the
  // same fake server.
  env.insert(env.end(), {"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + aws.Url(),
                         "AWS_ENDPOINT_URL_EFS=" + aws.Url(), "AWS_ENDPOINT_URL_STS=" + aws.Url(),
                         "ECS_CONTAINER_METADATA_URI_V4=", "KUBERNETES_SERVICE_HOST=",
                         "KUBECONFIG=", "AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AKIDLIFECYCLE",
                         "AWS_SECRET_ACCESS_KEY=lifecycle-secret", "VELLOMIR_VOL_STATS_DELAY=1ms"});
  // Declared after the directory, file system and fake cloud, so it is destroyed before them, also
  // when an ASSERT returns early.
  BackgroundProcess driver(kBinary, args, env);
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) << driver.Stderr();
  auto controller = csi::v1::Controller::NewStub(channel);
  auto node = csi::v1::Node::NewStub(channel);

  csi::v1::CreateVolumeRequest create;
  create.set_name("pvc-lifecycle");
  *create.add_volume_capabilities() = MountCapability();
  (*create.mutable_parameters())["provisioningMode"] = "efs-ap";
  (*create.mutable_parameters())["fileSystemId"] = kFs;
  (*create.mutable_parameters())["directoryPerms"] = "700";
  (*create.mutable_parameters())["basePath"] = "/dynamic";
  csi::v1::CreateVolumeResponse created;
  {
    grpc::ClientContext ctx;
    grpc::Status status = controller->CreateVolume(&ctx, create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << driver.Stderr();
  }
  const std::string volumeId = created.volume().volume_id();
  // Takes what follows the last colon: for an id such as "fs-0e2e0e2e::fsap-1", rfind gives 12 and
  // substr(13) leaves "fsap-1". Without a colon, npos + 1 wraps to 0 and the whole id is kept.
  const std::string accessPoint = volumeId.substr(volumeId.rfind(':') + 1);
  auto ap = aws.GetAccessPoint(accessPoint);
  // Both the access point and its root directory are optional, and the next statement dereferences
  // both.
  ASSERT_TRUE(ap && ap->root_directory);
  const std::string rootDir = efs.FileSystemRoot(kFs) + ap->root_directory->path;

  const std::string target = dir.File("pods/p/volumes/v/mount");
  csi::v1::NodePublishVolumeRequest publish;
  publish.set_volume_id(volumeId);
  publish.set_target_path(target);
  *publish.mutable_volume_capability() = MountCapability();
  {
    grpc::ClientContext ctx;
    csi::v1::NodePublishVolumeResponse resp;
    grpc::Status status = node->NodePublishVolume(&ctx, publish, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << driver.Stderr();
  }
  ASSERT_TRUE(Mounted(target));
  // An exact comparison: an added, missing or reordered option fails the test.
  ASSERT_EQ(efs.Mounts().back().options, "rw,accesspoint=" + accessPoint + ",tls");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its size is measured.
  std::ofstream(target + "/data") << std::string(3 << 20, 'x');
  EXPECT_TRUE(fs::exists(rootDir + "/data"));  // written through the access point's root

  csi::v1::NodeGetVolumeStatsRequest statsReq;
  statsReq.set_volume_id(volumeId);
  statsReq.set_volume_path(target);
  csi::v1::NodeGetVolumeStatsResponse stats;
  // Usage may not be in bytes at first, so this polls: up to 500 rounds with 10 ms sleeps, about 5
  // s plus the calls. Each round needs a new ClientContext, since gRPC does not allow reusing one.
  for (int i = 0; i < 500; ++i) {
    grpc::ClientContext ctx;
    stats.Clear();
    ASSERT_TRUE(node->NodeGetVolumeStats(&ctx, statsReq, &stats).ok());
    ASSERT_EQ(stats.usage_size(), 1);
    if (stats.usage(0).unit() == csi::v1::VolumeUsage::BYTES) break;
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends when its rounds run out; this tells that apart from a measured result.
  ASSERT_EQ(stats.usage(0).unit(), csi::v1::VolumeUsage::BYTES) << driver.Stderr();
  // A lower bound of 3 << 20 = 3145728 bytes, as the total may include more than the file's data.
  EXPECT_GE(stats.usage(0).used(), 3 << 20);

  {
    grpc::ClientContext ctx;
    csi::v1::NodeUnpublishVolumeRequest req;
    req.set_volume_id(volumeId);
    req.set_target_path(target);
    csi::v1::NodeUnpublishVolumeResponse resp;
    ASSERT_TRUE(node->NodeUnpublishVolume(&ctx, req, &resp).ok()) << driver.Stderr();
  }
  EXPECT_FALSE(Mounted(target));
  EXPECT_FALSE(fs::exists(target));

  {
    grpc::ClientContext ctx;
    csi::v1::DeleteVolumeRequest req;
    req.set_volume_id(volumeId);
    csi::v1::DeleteVolumeResponse resp;
    grpc::Status status = controller->DeleteVolume(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << driver.Stderr();
  }
  EXPECT_FALSE(aws.GetAccessPoint(accessPoint));
  EXPECT_FALSE(fs::exists(rootDir));
  // Neither a directory nor a mount named after the access point may remain here once the delete
  // has answered.
  EXPECT_FALSE(fs::exists("/var/lib/csi/pv/" + accessPoint));
  EXPECT_FALSE(Mounted("/var/lib/csi/pv/" + accessPoint));
}

}  // namespace
}  // namespace vellomir::e2e
