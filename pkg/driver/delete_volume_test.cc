// DeleteVolume against the fake AWS server, removing root directories through a real
// temporary mount made by the test mount helper.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "pkg/driver/node_test_support.h"
#include "pkg/log/testing.h"
#include "test/support/fault_fs.h"

namespace vellomir::driver {
namespace {

using fakes::FakeAwsServer;
using testing::MountCount;
using testing::NodeTest;
using testing::ServedDriver;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kRole[] = "arn:aws:iam::123456789012:role/efs-delete";
const std::string kFaultFs = VELLOMIR_FAULT_FS;

// Sets or clears the immutable attribute of `path`, which keeps even root from removing it.
// False where the file system has no such attribute.
bool SetImmutable(const std::string& path, bool on) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The real facade, except that ListAccessPoints fails while `failListing` is set: the fake
// server cannot fail a listing without failing the describe call before it.
class ListingFailsCloud final : public cloud::Cloud {
 public:
  explicit ListingFailsCloud(std::shared_ptr<cloud::Cloud> real) : real_(std::move(real)) {}
  std::atomic<bool> failListing = false;

  util::Result<cloud::AccessPoint> CreateAccessPoint(
      const util::Context& ctx, const std::string& token,
      const cloud::AccessPointOptions& options) override {
    return real_->CreateAccessPoint(ctx, token, options);
  }
  util::Result<void> DeleteAccessPoint(const util::Context& ctx, const std::string& id) override {
    return real_->DeleteAccessPoint(ctx, id);
  }
  util::Result<cloud::AccessPoint> DescribeAccessPoint(const util::Context& ctx,
                                                       const std::string& id) override {
    return real_->DescribeAccessPoint(ctx, id);
  }
  util::Result<cloud::FileSystem> DescribeFileSystem(const util::Context& ctx,
                                                     const std::string& id) override {
    return real_->DescribeFileSystem(ctx, id);
  }
  util::Result<cloud::MountTarget> DescribeMountTargets(const util::Context& ctx,
                                                        const std::string& id,
                                                        const std::string& az) override {
    return real_->DescribeMountTargets(ctx, id, az);
  }
  util::Result<std::optional<cloud::AccessPoint>> FindAccessPointByClientToken(
      const util::Context& ctx, const std::string& token, const std::string& fsId) override {
    return real_->FindAccessPointByClientToken(ctx, token, fsId);
  }
  const cloud::MetadataService& GetMetadata() const override { return real_->GetMetadata(); }
  util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context& ctx,
                                                                 const std::string& fsId) override {
    if (failListing) return util::Failf("List Access Points failed: injected");
    return real_->ListAccessPoints(ctx, fsId);
  }

 private:
  std::shared_ptr<cloud::Cloud> real_;
};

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
  // A volume of fs-1 made through CreateVolume, as a storage class with these parameters
  // makes it; answers its volume ID.
  std::string Create(const std::string& name, std::map<std::string, std::string> params) {
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status =
        served_->CreateVolume(testing::NewCreateVolumeRequest(
                                  name, testing::AccessPointClass(testing::kFs, std::move(params))),
                              &resp);
    EXPECT_TRUE(status.ok()) << name << ": " << status.error_message();
    return resp.volume().volume_id();
  }
  static std::string AccessPointOf(const std::string& volumeId) {
    size_t at = volumeId.find("::");
    return at == std::string::npos ? "" : volumeId.substr(at + 2);
  }
  // A file written where the access point rooted at `rootDir` shows it.
  std::string WriteFile(const std::string& rootDir, const std::string& name) {
    std::string dir = efs_.FileSystemRoot(testing::kFs) + rootDir;
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name) << name;
    return dir + "/" + name;
  }
  // The entries of a directory of fs-1 whose names match `pattern`.
  std::vector<std::string> Matching(const std::string& dir, const std::string& pattern) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(efs_.FileSystemRoot(testing::kFs) + dir)) {
      std::string name = entry.path().filename();
      if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
    }
    return names;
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
  // A file system the cloud knows and the mount helper cannot find.
  aws_.server().AddFileSystem({.file_system_id = "fs-9"});
  fs::remove_all(efs_.FileSystemRoot("fs-9"));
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

// A mount already standing at the temporary mount point (left by a call whose clean-up could
// not unmount it, or by an earlier process), live, stacked or dead, is taken away and the file
// system mounted afresh: the call succeeds the first time and leaves nothing behind.
TEST_F(DeleteVolumeTest, RecoversAMountLeftAtTheTemporaryMountPoint) {
  const std::string fsRoot = efs_.FileSystemRoot(testing::kFs);
  auto bind = [&](const std::string& at) {
    ASSERT_EQ(::mount(fsRoot.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
  };
  struct {
    std::string name;
    bool needsFaultFs;
    std::function<void(const std::string&)> leave;  // leaves mounts at the mount point
  } cases[] = {
      {"live", false, bind},
      {"stacked", false,
       [&](const std::string& at) {
         bind(at);
         bind(at);
       }},
      {"dead", true, [&](const std::string&) {}},  // made below: it must outlive this call
  };
  ServeDeleting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsFaultFs) {  // the last row: the others have run
      if (std::string why = test::FaultFs::Unavailable(kFaultFs); !why.empty()) GTEST_SKIP() << why;
    }
    std::string ap = AddAccessPoint("/dynamic/left-" + c.name);
    std::string rootPath = FillRootDir("/dynamic/left-" + c.name);
    const std::string at = TemporaryMount(ap);
    fs::create_directories(at);
    std::unique_ptr<test::FaultFs> server;
    if (c.needsFaultFs) {
      server = std::make_unique<test::FaultFs>(kFaultFs, outsideDir_, at);
      server->Kill();  // every look at `at` now fails with ENOTCONN
    }
    c.leave(at);
    ASSERT_GT(MountCount(at), 0);
    const size_t helperRuns = efs_.Mounts().size();

    grpc::Status status = Delete("fs-1::" + ap);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(fs::exists(rootPath));
    EXPECT_FALSE(AccessPointExists(ap));
    EXPECT_EQ(MountCount(at), 0);
    EXPECT_FALSE(fs::exists(at));
    ASSERT_EQ(efs_.Mounts().size(), helperRuns + 1) << "mounted afresh";
    EXPECT_EQ(efs_.Mounts().back().options, "rw,tls,iam");
  }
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

// Data another volume uses is never removed, and each storage class chooses what happens to a
// volume's own directory. Every case makes its volumes through CreateVolume (which records the
// claim and the onDelete choice on the access point) and deletes the first one.
TEST_F(DeleteVolumeTest, RootDirectoryOfOneVolumeOnly) {
  ServeDeleting();
  const std::string kShared = "teams/${.PVC.namespace}";
  struct Volume {
    std::string name;
    std::map<std::string, std::string> params;
    std::string rootDir;  // where its file is written
  };
  struct Case {
    std::string name;
    std::vector<Volume> volumes;
    std::vector<std::string> filesLeft;  // by volume index; "" for a removed one
    std::string logged;                  // a warning or info line the deletion writes
  } cases[] = {
      {"shared directory of one namespace",
       {{"pvc-s1",
         {{"subPathPattern", kShared}, {"csi.storage.k8s.io/pvc/namespace", "team-a"}},
         "/teams/team-a"},
        {"pvc-s2",
         {{"subPathPattern", kShared}, {"csi.storage.k8s.io/pvc/namespace", "team-a"}},
         "/teams/team-a"}},
       {"/teams/team-a/pvc-s1", "/teams/team-a/pvc-s2"},
       "so the data belongs to another volume too"},
      {"nested root",
       {{"pvc-outer", {{"subPathPattern", "nest"}}, "/nest"},
        {"pvc-inner", {{"subPathPattern", "nest/inner"}}, "/nest/inner"}},
       {"/nest/pvc-outer", "/nest/inner/pvc-inner"},
       "has its root directory \"/nest/inner\" there"},
      {"a sibling whose name starts alike",
       {{"pvc-team", {{"subPathPattern", "team"}}, "/team"},
        {"pvc-team-b", {{"subPathPattern", "team-b"}}, "/team-b"}},
       {"", "/team-b/pvc-team-b"},
       ""},
      {"own directory", {{"pvc-own", {{"subPathPattern", "own"}}, "/own"}}, {""}, ""},
      {"retain",
       {{"pvc-kept", {{"subPathPattern", "kept"}, {"onDelete", "retain"}}, "/kept"}},
       {"/kept/pvc-kept"},
       "onDelete is retain"},
      {"archive shared with another volume",
       {{"pvc-as1", {{"subPathPattern", "arch-shared"}, {"onDelete", "archive"}}, "/arch-shared"},
        {"pvc-as2", {{"subPathPattern", "arch-shared"}}, "/arch-shared"}},
       {"/arch-shared/pvc-as1", "/arch-shared/pvc-as2"},
       "so the data belongs to another volume too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& v : c.volumes) {
      ids.push_back(Create(v.name, v.params));
      WriteFile(v.rootDir, v.name);
    }
    log::LogCapture capture;
    ASSERT_TRUE(Delete(ids[0]).ok());
    for (size_t i = 0; i < c.volumes.size(); ++i) {
      const std::string file =
          efs_.FileSystemRoot(testing::kFs) + c.volumes[i].rootDir + "/" + c.volumes[i].name;
      EXPECT_EQ(fs::exists(file), !c.filesLeft[i].empty()) << c.volumes[i].name;
      EXPECT_EQ(AccessPointExists(AccessPointOf(ids[i])), i != 0) << c.volumes[i].name;
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(capture.Count(c.logged), 1u) << capture.Text();
    }
    EXPECT_FALSE(fs::exists(TemporaryMount(AccessPointOf(ids[0]))));
  }
  EXPECT_EQ(MountCount("/var/lib/csi/pv"), 0);
}

// "archive" renames the directory inside its parent; an access point made before onDelete
// existed behaves as "delete"; without the operator's setting no tag touches anything.
TEST_F(DeleteVolumeTest, ArchiveUntaggedAndTheMasterSwitch) {
  ServeDeleting();
  std::string archived =
      Create("pvc-arch", {{"subPathPattern", "arch/pvc-arch"}, {"onDelete", "archive"}});
  WriteFile("/arch/pvc-arch/deep", "file");
  std::string untagged = AddAccessPoint("/legacy");
  WriteFile("/legacy", "file");

  ASSERT_TRUE(Delete(archived).ok());
  EXPECT_FALSE(fs::exists(efs_.FileSystemRoot(testing::kFs) + "/arch/pvc-arch"));
  auto names = Matching("/arch", "archived-pvc-arch-[0-9]{8}T[0-9]{6}Z");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(fs::exists(efs_.FileSystemRoot(testing::kFs) + "/arch/" + names[0] + "/deep/file"));
  EXPECT_FALSE(AccessPointExists(AccessPointOf(archived)));

  ASSERT_TRUE(Delete("fs-1::" + untagged).ok());
  EXPECT_FALSE(fs::exists(efs_.FileSystemRoot(testing::kFs) + "/legacy"));
  EXPECT_FALSE(AccessPointExists(untagged));

  ServeDeleting(/*deleteRootDir=*/false);
  for (const std::string onDelete : {"delete", "archive"}) {
    std::string id = Create("pvc-off-" + onDelete,
                            {{"subPathPattern", "off-" + onDelete}, {"onDelete", onDelete}});
    std::string file = WriteFile("/off-" + onDelete, "file");
    ASSERT_TRUE(Delete(id).ok()) << onDelete;
    EXPECT_TRUE(fs::exists(file)) << onDelete;
    EXPECT_FALSE(AccessPointExists(AccessPointOf(id))) << onDelete;
  }
  EXPECT_EQ(Matching("/", "archived-.*").size(), 0u);
}

// Without a listing nothing may be removed: the call fails with its cause and the provisioner
// retries; nothing was mounted.
TEST_F(DeleteVolumeTest, FailedListingRemovesNothing) {
  auto real = aws_.RealCloudDeps();
  auto failing = std::make_shared<ListingFailsCloud>(real.cloud);
  DriverOptions options;
  options.deleteAccessPointRootDir = true;
  DriverDeps deps;
  deps.cloud = failing;
  Serve(options, std::move(deps));
  std::string id = Create("pvc-list", {{"subPathPattern", "listed"}});
  std::string file = WriteFile("/listed", "file");
  failing->failListing = true;
  grpc::Status status = Delete(id);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Could not list the access points of file system fs-1 to check that no other volume "
            "uses \"/listed\": List Access Points failed: injected");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(AccessPointExists(AccessPointOf(id)));
  EXPECT_TRUE(efs_.Mounts().empty());
  failing->failListing = false;
  ASSERT_TRUE(Delete(id).ok());
  EXPECT_FALSE(fs::exists(file));
}

// Access points no volume ID of this driver can name safely: a root directory holding a NUL
// (made before such paths were refused), and a volume ID whose file system is not the access
// point's. Another volume's files stay in both.
TEST_F(DeleteVolumeTest, NulRootsAndForeignFileSystems) {
  ServeDeleting();
  std::string keep = WriteFile("/keep", "other-volume");
  std::string nested = WriteFile("/keep/pvc-nul-1", "other-volume");
  for (const std::string& root :
       {std::string("/keep\0", 6), std::string("/keep\0x/pvc-nul-1", 17)}) {
    log::LogCapture capture;
    std::string ap = AddAccessPoint(root);
    ASSERT_TRUE(Delete("fs-1::" + ap).ok());
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_FALSE(AccessPointExists(ap));
    EXPECT_EQ(capture.Count("it holds a NUL byte"), 1u) << capture.Text();
  }
  EXPECT_TRUE(efs_.Mounts().empty());

  efs_.AddFileSystem("fs-2");
  aws_.server().AddFileSystem(
      {.file_system_id = "fs-2", .mount_targets = {{.az_name = "us-east-1a"}}});
  std::string ap = AddAccessPoint("/cross/dir");
  std::string ours = WriteFile("/cross/dir", "file");
  fs::create_directories(efs_.FileSystemRoot("fs-2") + "/cross/dir");
  std::ofstream(efs_.FileSystemRoot("fs-2") + "/cross/dir/file") << "x";
  log::LogCapture capture;
  ASSERT_TRUE(Delete("fs-2::" + ap).ok());
  EXPECT_TRUE(fs::exists(efs_.FileSystemRoot("fs-2") + "/cross/dir/file"));
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_TRUE(AccessPointExists(ap));
  EXPECT_EQ(aws_.server().CallCount(FakeAwsServer::kDeleteAccessPoint), 2);  // the NUL cases
  EXPECT_EQ(capture.Count(fmt::format("volume fs-2::{} names file system fs-2, but access point "
                                      "{} belongs to file system fs-1",
                                      ap, ap)),
            1u)
      << capture.Text();
  EXPECT_TRUE(efs_.Mounts().empty());
}

}  // namespace
}  // namespace vellomir::driver
