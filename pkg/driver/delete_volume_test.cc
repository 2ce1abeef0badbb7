// DeleteVolume against the fake AWS server, removing root directories through a real
// temporary mount made by the test mount helper.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <fstream>

#include "pkg/driver/node_test_support.h"
#include "pkg/log/testing.h"

namespace vellomir::driver {
namespace {

using fakes::FakeAwsServer;
using testing::MountCount;
using testing::NodeTest;
using testing::ServedDriver;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kRole[] = "arn:aws:iam::123456789012:role/efs-delete";

// Sets or clears the immutable attribute of `path`, which keeps even root from removing it.
// False where the file system has no such attribute.
bool SetImmutable(const std::string& path, bool on) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

class DeleteVolumeTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped()) return;
    aws_.server().AddRole(kRole);
    previousVerbosity_ = log::SetVerbosityForTesting(5);
  }
  void TearDown() override { log::SetVerbosityForTesting(previousVerbosity_); }

  ServedDriver& ServeDeleting(bool deleteRootDir = true) {
    DriverOptions options;
    options.deleteAccessPointRootDir = deleteRootDir;
    return Serve(options);
  }
  grpc::Status Delete(const std::string& volumeId,
                      const std::map<std::string, std::string>& secrets = {}) {
    grpc::ClientContext ctx;
    csi::v1::DeleteVolumeRequest req;
    req.set_volume_id(volumeId);
    for (const auto& [k, v] : secrets) (*req.mutable_secrets())[k] = v;
    csi::v1::DeleteVolumeResponse resp;
    return served_->controller().DeleteVolume(&ctx, req, &resp);
  }
  // A root directory with content on fs-1.
  std::string FillRootDir(const std::string& rootDir) {
    std::string path = efs_.FileSystemRoot(testing::kFs) + rootDir;
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/file") << "data";
    fs::create_directory_symlink(outsideDir_, path + "/a/link");
    return path;
  }
  static std::string TemporaryMount(const std::string& accessPointId) {
    return "/var/lib/csi/pv/" + accessPointId;
  }
  bool AccessPointExists(const std::string& id) {
    return aws_.server().GetAccessPoint(id).has_value();
  }

  TempDir outside_;
  std::string outsideDir_ = outside_.path();
  int previousVerbosity_ = 0;
};

// The tree goes, the access point goes, the temporary mount and directory go; the whole file
// system was mounted with "tls" and "iam" only, and a link inside the tree was not followed.
TEST_F(DeleteVolumeTest, RemovesRootDirectoryThenAccessPoint) {
  std::ofstream(outsideDir_ + "/keep") << "x";
  std::string ap = AddAccessPoint("/dynamic/pvc-1");
  std::string rootPath = FillRootDir("/dynamic/pvc-1");
  std::ofstream(efs_.FileSystemRoot(testing::kFs) + "/dynamic/neighbour") << "stays";
  ServeDeleting();
  ASSERT_TRUE(Delete("fs-1::" + ap).ok());
  EXPECT_FALSE(fs::exists(rootPath));
  EXPECT_TRUE(fs::exists(efs_.FileSystemRoot(testing::kFs) + "/dynamic/neighbour"));
  EXPECT_TRUE(fs::exists(outsideDir_ + "/keep"));
  EXPECT_FALSE(AccessPointExists(ap));
  EXPECT_FALSE(fs::exists(TemporaryMount(ap)));
  EXPECT_EQ(MountCount(TemporaryMount(ap)), 0);
  auto mounts = efs_.Mounts();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, "fs-1");
  EXPECT_EQ(mounts[0].target, TemporaryMount(ap));
  EXPECT_EQ(mounts[0].options, "rw,tls,iam");
}

// With a role, the options name how to reach the file system from the other account.
TEST_F(DeleteVolumeTest, MountOptionsForRoles) {
  struct {
    std::map<std::string, std::string> secrets;
    std::string wantOptions;
  } cases[] = {
      {{{"awsRoleArn", kRole}, {"crossaccount", "true"}}, "rw,tls,iam,crossaccount"},
      {{{"awsRoleArn", kRole}}, "rw,tls,iam,mounttargetip=127.0.0.1"},
  };
  ServeDeleting();
  for (const auto& c : cases) {
    std::string ap = AddAccessPoint("/dynamic/" + c.wantOptions);
    FillRootDir("/dynamic/" + c.wantOptions);
    ASSERT_TRUE(Delete("fs-1::" + ap, c.secrets).ok()) << c.wantOptions;
    ASSERT_FALSE(efs_.Mounts().empty());
    EXPECT_EQ(efs_.Mounts().back().options, c.wantOptions);
    EXPECT_FALSE(AccessPointExists(ap));
  }
}

// The file system's root is never emptied; a root directory gone already removes nothing;
// the access point is deleted either way.
TEST_F(DeleteVolumeTest, RootDirectoriesThatAreNotRemoved) {
  std::ofstream(efs_.FileSystemRoot(testing::kFs) + "/precious") << "x";
  ServeDeleting();
  for (const std::string rootDir : {"/", "//", "/dynamic/..", "/dynamic/gone"}) {
    log::LogCapture capture;
    std::string ap = AddAccessPoint(rootDir);
    ASSERT_TRUE(Delete("fs-1::" + ap).ok()) << rootDir;
    EXPECT_TRUE(fs::exists(efs_.FileSystemRoot(testing::kFs) + "/precious")) << rootDir;
    EXPECT_FALSE(AccessPointExists(ap)) << rootDir;
    EXPECT_FALSE(fs::exists(TemporaryMount(ap))) << rootDir;
    if (rootDir != "/dynamic/gone") {
      EXPECT_EQ(capture.Count("not a directory below the file system's root"), 1u) << rootDir;
    }
  }
}

// A failed mount leaves neither mount nor directory; a failed delete after the removal keeps
// the access point, and the repeated call succeeds.
TEST_F(DeleteVolumeTest, FailuresLeaveNothingBehind) {
  ServeDeleting();
  std::string orphan = aws_.server().AddAccessPoint(
      {.file_system_id = "fs-9", .root_directory = fakes::FakeRootDirectory{.path = "/x"}});
  grpc::Status status = Delete("fs-9::" + orphan);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(status.error_message().starts_with(
      fmt::format("Could not mount \"fs-9\" at \"{}\": ", TemporaryMount(orphan))))
      << status.error_message();
  EXPECT_FALSE(fs::exists(TemporaryMount(orphan)));
  EXPECT_TRUE(AccessPointExists(orphan));

  std::string ap = AddAccessPoint("/dynamic/pvc-2");
  std::string rootPath = FillRootDir("/dynamic/pvc-2");
  aws_.server().InjectErrors(FakeAwsServer::kDeleteAccessPoint, "BadRequest", 400, 1);
  status = Delete("fs-1::" + ap);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(
      status.error_message().starts_with(fmt::format("Failed to Delete volume fs-1::{}: ", ap)))
      << status.error_message();
  EXPECT_FALSE(fs::exists(rootPath));
  EXPECT_TRUE(AccessPointExists(ap));
  EXPECT_FALSE(fs::exists(TemporaryMount(ap)));
  ASSERT_TRUE(Delete("fs-1::" + ap).ok());
  EXPECT_FALSE(AccessPointExists(ap));
}

// A root directory that keeps an entry is not reported deleted: the call fails saying what was
// left, the access point stays, the temporary mount goes, and once the entry can be removed
// the next call (the lock released) carries on.
TEST_F(DeleteVolumeTest, ATreeThatKeepsEntriesFailsAndTheNextCallCarriesOn) {
  std::string ap = AddAccessPoint("/dynamic/pvc-4");
  std::string rootPath = FillRootDir("/dynamic/pvc-4");
  const std::string stuck = rootPath + "/a/stuck";
  std::ofstream(stuck) << "x";
  if (!SetImmutable(stuck, true)) GTEST_SKIP() << "the test's file system has no immutable files";
  ServeDeleting();
  grpc::Status status = Delete("fs-1::" + ap);
  SetImmutable(stuck, false);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  EXPECT_EQ(status.error_message(),
            fmt::format("Could not delete the root directory of access point {0}: removing "
                        "{1}/dynamic/pvc-4: 1 entry could not be removed, the first "
                        "{1}/dynamic/pvc-4/a/stuck: operation not permitted",
                        ap, TemporaryMount(ap)));
  EXPECT_TRUE(AccessPointExists(ap));
  EXPECT_FALSE(fs::exists(rootPath + "/a/b/file"));
  EXPECT_FALSE(fs::exists(TemporaryMount(ap)));
  EXPECT_EQ(MountCount(TemporaryMount(ap)), 0);

  ASSERT_TRUE(Delete("fs-1::" + ap).ok());
  EXPECT_FALSE(fs::exists(rootPath));
  EXPECT_FALSE(AccessPointExists(ap));
}

// A temporary mount that outlasts -mount-timeout fails the call with Internal, the code of
// every failed mount here (the help text says so), and leaves nothing behind.
TEST_F(DeleteVolumeTest, MountTimeoutIsAnInternalError) {
  std::string ap = AddAccessPoint("/dynamic/pvc-5");
  DriverOptions options;
  options.deleteAccessPointRootDir = true;
  options.mountTimeout = std::chrono::milliseconds(400);
  Serve(options);
  efs_.Hold();
  grpc::Status status = Delete("fs-1::" + ap);
  efs_.Release();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  EXPECT_TRUE(status.error_message().starts_with(
      fmt::format("Could not mount \"fs-1\" at \"{}\": mount timed out", TemporaryMount(ap))))
      << status.error_message();
  EXPECT_TRUE(AccessPointExists(ap));
  EXPECT_FALSE(fs::exists(TemporaryMount(ap)));
  EXPECT_EQ(MountCount(TemporaryMount(ap)), 0);
}

// Answers that need no mount: what is already gone, what is not ours to delete, and requests
// that name no access point.
TEST_F(DeleteVolumeTest, AnswersWithoutMounting) {
  std::string denied = AddAccessPoint("/denied");
  aws_.server().DenyAccess(denied);
  ServeDeleting();
  struct {
    std::string volumeId;
    std::map<std::string, std::string> secrets;
    grpc::StatusCode code;
    std::string messageStart;
  } cases[] = {
      {"", {}, grpc::StatusCode::INVALID_ARGUMENT, "Volume ID not provided"},
      {"fs-1::fsap-0123456789abcdef0", {}, grpc::StatusCode::OK, ""},  // already deleted
      {"fs-1", {}, grpc::StatusCode::OK, ""},
      {"fs-1:/sub", {}, grpc::StatusCode::OK, ""},
      {"vol-1", {}, grpc::StatusCode::OK, ""},
      {"fs-1::fsap-../../etc", {}, grpc::StatusCode::OK, ""},  // never a host path
      {"fs-1::" + denied,
       {},
       grpc::StatusCode::UNAUTHENTICATED,
       "Access Denied. Please ensure you have the right AWS permissions: "},
      {"fs-1::fsap-1",
       {{"crossaccount", "maybe"}},
       grpc::StatusCode::INVALID_ARGUMENT,
       "crossaccount parameter must have boolean value."},
  };
  for (const auto& c : cases) {
    grpc::Status status = Delete(c.volumeId, c.secrets);
    EXPECT_EQ(status.error_code(), c.code) << c.volumeId;
    EXPECT_TRUE(status.error_message().starts_with(c.messageStart))
        << c.volumeId << ": " << status.error_message();
  }
  EXPECT_TRUE(efs_.Mounts().empty());
  EXPECT_EQ(aws_.server().CallCount(FakeAwsServer::kDeleteAccessPoint), 0);
  EXPECT_TRUE(AccessPointExists(denied));
}

// Without the setting only the access point is deleted: nothing is mounted or removed.
TEST_F(DeleteVolumeTest, WithoutTheSettingOnlyTheAccessPointGoes) {
  std::string ap = AddAccessPoint("/dynamic/pvc-3");
  std::string rootPath = FillRootDir("/dynamic/pvc-3");
  ServeDeleting(/*deleteRootDir=*/false);
  ASSERT_TRUE(Delete("fs-1::" + ap).ok());
  EXPECT_FALSE(AccessPointExists(ap));
  EXPECT_TRUE(fs::exists(rootPath + "/a/b/file"));
  EXPECT_TRUE(efs_.Mounts().empty());
  ASSERT_TRUE(Delete("fs-1::" + ap).ok());  // and again: already gone
}

}  // namespace
}  // namespace vellomir::driver
