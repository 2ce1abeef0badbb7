// The Controller service through a real gRPC socket: CreateVolume against a scripted facade
// where the facade's answer is the point, and against the real facade talking to the fake AWS
// and Kubernetes servers; ValidateVolumeCapabilities, ControllerGetCapabilities and the calls
// the controller refuses.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/driver/access_point_directory.h"
#include "pkg/driver/controller_test_support.h"
#include "test/fakes/fake_kube_server.h"

namespace vellomir::driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeAwsEnvironment;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;
using ::testing::StartsWith;
using StringMap = std::map<std::string, std::string>;

constexpr char kFs[] = "fs-1";
constexpr char kBrokenRole[] = "arn:aws:iam::111122223333:role/broken";

// The options as one line, so a mismatch shows every field at once.
std::string Show(const cloud::AccessPointOptions& o) {
  return fmt::format("cap={} fs={} uid={} gid={} perms={} path={} tags={}", o.CapacityGiB,
                     o.FileSystemId, o.Uid, o.Gid, o.DirectoryPerms, o.DirectoryPath, o.Tags);
}

cloud::AccessPoint Ap(std::string id, std::optional<int64_t> gid, std::string rootDir = "") {
  cloud::AccessPoint ap;
  ap.AccessPointId = std::move(id);
  ap.FileSystemId = kFs;
  ap.AccessPointRootDir = std::move(rootDir);
  if (gid) ap.PosixUser = cloud::PosixUser{.Gid = *gid, .Uid = *gid};
  return ap;
}

// A facade whose answers a test scripts and which records what it was asked. Every member is
// guarded by mu, since gRPC handler threads call it while the test thread reads it.
class ScriptedCloud final : public cloud::Cloud {
 public:
  struct Script {
    std::optional<util::Error> findError, listError, describeError, createError, mountTargetError;
    std::optional<cloud::AccessPoint> found;       // FindAccessPointByClientToken's match
    std::vector<cloud::AccessPoint> accessPoints;  // ListAccessPoints
    std::string createdId = "fsap-new";
    // Runs (outside the lock) when DescribeMountTargets is called, so a test can hold a
    // CreateVolume at a point where it owns an access point's lock.
    std::function<void()> onDescribeMountTargets;
  };

  void Reset(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    calls_.clear();
    options_.reset();
    token_.clear();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<cloud::AccessPointOptions> Options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  std::string Token() const {
    std::lock_guard lock(mu_);
    return token_;
  }

  util::Result<cloud::AccessPoint> CreateAccessPoint(
      const util::Context&, const std::string& clientToken,
      const cloud::AccessPointOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Create");
    options_ = options;
    token_ = clientToken;
    if (script_.createError) return util::Fail(*script_.createError);
    cloud::AccessPoint ap = Ap(script_.createdId, std::nullopt);
    ap.FileSystemId = options.FileSystemId;
    ap.CapacityGiB = options.CapacityGiB;
    return ap;
  }
  util::Result<void> DeleteAccessPoint(const util::Context&, const std::string&) override {
    return util::Failf("not scripted");
  }
  util::Result<cloud::AccessPoint> DescribeAccessPoint(const util::Context&,
                                                       const std::string&) override {
    return util::Failf("not scripted");
  }
  util::Result<cloud::FileSystem> DescribeFileSystem(const util::Context&,
                                                     const std::string& fsId) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DescribeFileSystem");
    if (script_.describeError) return util::Fail(*script_.describeError);
    return cloud::FileSystem{fsId};
  }
  util::Result<cloud::MountTarget> DescribeMountTargets(const util::Context&, const std::string&,
                                                        const std::string& azName) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("DescribeMountTargets(" + azName + ")");
      hook = script_.onDescribeMountTargets;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (script_.mountTargetError) return util::Fail(*script_.mountTargetError);
    return cloud::MountTarget{
        .AZName = azName, .AZId = "use1-az2", .MountTargetId = "fsmt-1", .IPAddress = "10.0.2.1"};
  }
  util::Result<std::optional<cloud::AccessPoint>> FindAccessPointByClientToken(
      const util::Context&, const std::string& clientToken, const std::string&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Find");
    token_ = clientToken;
    if (script_.findError) return util::Fail(*script_.findError);
    return script_.found;
  }
  const cloud::MetadataService& GetMetadata() const override { return metadata_; }
  util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context&,
                                                                 const std::string&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("List");
    if (script_.listError) return util::Fail(*script_.listError);
    return script_.accessPoints;
  }

 private:
  cloud::metadata metadata_{"i-0123456789abcdef0", "us-east-1", "us-east-1a"};
  mutable std::mutex mu_;
  Script script_;
  std::vector<std::string> calls_;
  std::optional<cloud::AccessPointOptions> options_;
  std::string token_;
};

// A driver whose own facade and role facades are one ScriptedCloud; the role kBrokenRole
// cannot be assumed.
class ScriptedControllerTest : public ::testing::Test {
 protected:
  static DriverDeps Deps(const std::shared_ptr<ScriptedCloud>& cloud) {
    DriverDeps deps;
    deps.cloud = cloud;
    deps.newCloudWithRole = [cloud](const std::string& roleArn,
                                    bool) -> util::Result<std::shared_ptr<cloud::Cloud>> {
      if (roleArn == kBrokenRole) return util::Failf("AssumeRole failed: AccessDenied");
      return cloud;
    };
    return deps;
  }
  static DriverOptions WithTags(std::string tags) {
    DriverOptions options;
    options.tags = std::move(tags);
    return options;
  }

  // A request that succeeds against an empty script: name pvc-1, file system fs-1.
  static csi::v1::CreateVolumeRequest BaseRequest() {
    return NewCreateVolumeRequest("pvc-1", {{"provisioningMode", "efs-ap"}, {"fileSystemId", kFs}});
  }

  std::shared_ptr<ScriptedCloud> cloud_ = std::make_shared<ScriptedCloud>();
};

using Edit = std::function<void(csi::v1::CreateVolumeRequest&)>;
constexpr char kUnset[] = "<unset>";

// Applies parameter and secret overrides (kUnset removes a key) and a free-form edit.
void Apply(csi::v1::CreateVolumeRequest& req, const StringMap& params, const StringMap& secrets,
           const Edit& edit) {
  for (const auto& [key, value] : params) {
    if (value == kUnset) {
      req.mutable_parameters()->erase(key);
    } else {
      (*req.mutable_parameters())[key] = value;
    }
  }
  for (const auto& [key, value] : secrets) (*req.mutable_secrets())[key] = value;
  if (edit) edit(req);
}

void SetOnlyCapability(csi::v1::CreateVolumeRequest& req,
                       csi::v1::VolumeCapability::AccessMode::Mode mode, bool block,
                       std::string fsType = "") {
  req.clear_volume_capabilities();
  auto* cap = req.add_volume_capabilities();
  cap->mutable_access_mode()->set_mode(mode);
  if (block) {
    cap->mutable_block();
  } else {
    cap->mutable_mount()->set_fs_type(fsType);
  }
}

TEST_F(ScriptedControllerTest, CreateVolumeFailures) {
  using AccessMode = csi::v1::VolumeCapability::AccessMode;
  const util::Error boom("boom");
  const std::string longBase(95, 'b');
  struct Case {
    std::string name;
    StringMap params;
    StringMap secrets;
    Edit edit;
    std::function<void(ScriptedCloud::Script&)> script;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      // Request checks, in the order they run.
      {"invalid reuse flag is reported before the missing name",
       {{"reuseAccessPoint", "yes"}},
       {},
       [](auto& r) { r.clear_name(); },
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid value for reuseAccessPoint parameter"},
      {"no name",
       {},
       {},
       [](auto& r) { r.clear_name(); },
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume name not provided"},
      {"no capabilities",
       {},
       {},
       [](auto& r) { r.clear_volume_capabilities(); },
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume capabilities not provided"},
      {"unsupported access mode",
       {},
       {},
       [](auto& r) { SetOnlyCapability(r, AccessMode::SINGLE_NODE_READER_ONLY, false); },
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume capabilities not supported: invalid access mode: SINGLE_NODE_READER_ONLY"},
      {"block access type",
       {},
       {},
       [](auto& r) { SetOnlyCapability(r, AccessMode::SINGLE_NODE_WRITER, true); },
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume capabilities not supported: only filesystem volumes are supported"},
      {"unsupported fstype",
       {},
       {},
       [](auto& r) { SetOnlyCapability(r, AccessMode::MULTI_NODE_MULTI_WRITER, false, "ext4"); },
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume fstype not supported: invalid fstype: ext4"},
      {"no provisioning mode",
       {{"provisioningMode", kUnset}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Missing provisioningMode parameter"},
      {"other provisioning mode",
       {{"provisioningMode", "efs-fs"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Provisioning mode efs-fs is not supported. Only Access point provisioning: 'efs-ap' is "
       "supported"},
      {"no file system",
       {{"fileSystemId", kUnset}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to resolve filesystem Id one of fileSystemId, fileSystemIdConfigRef, or "
       "fileSystemIdSecretRef must be specified"},
      {"invalid crossaccount secret without a role",
       {},
       {{"crossaccount", "yes"}},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "crossaccount parameter must have boolean value."},
      {"role that cannot be assumed",
       {},
       {{"awsRoleArn", kBrokenRole}},
       nullptr,
       nullptr,
       grpc::StatusCode::UNAUTHENTICATED,
       "Unable to initialize aws cloud: AssumeRole failed: AccessDenied. Please verify role has "
       "the correct AWS permissions for cross account mount"},
      {"reuse lookup fails",
       {{"reuseAccessPoint", "true"}},
       {},
       nullptr,
       [&](auto& s) { s.findError = boom; },
       grpc::StatusCode::UNKNOWN,
       "failed to find access point: boom"},

      // Storage-class parameters of the creation path.
      {"uid not an integer",
       {{"uid", "abc"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to parse invalid uid: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"uid negative",
       {{"uid", "-5"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "uid must be greater or equal than 0"},
      {"gid negative",
       {{"gid", "-1"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "gid must be greater or equal than 0"},
      {"range start zero",
       {{"gidRangeStart", "0"}, {"gidRangeEnd", "10"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "gidRangeStart must be greater than 0"},
      {"range end alone",
       {{"gidRangeEnd", "100"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Missing gidRangeStart parameter"},
      {"range start alone",
       {{"gidRangeStart", "100"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Missing gidRangeEnd parameter"},
      {"empty range",
       {{"gidRangeStart", "100"}, {"gidRangeEnd", "100"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "gidRangeEnd must be greater than gidRangeStart"},
      {"range end not an integer",
       {{"gidRangeStart", "1"}, {"gidRangeEnd", "x"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to parse invalid gidRangeEnd: strconv.ParseInt: parsing \"x\": invalid syntax"},

      // The facade's answers while listing or describing.
      {"listing denied",
       {},
       {},
       nullptr,
       [](auto& s) { s.listError = cloud::ErrAccessDenied; },
       grpc::StatusCode::UNAUTHENTICATED,
       "Access Denied. Please ensure you have the right AWS permissions: Access denied"},
      {"listing a missing file system",
       {},
       {},
       nullptr,
       [](auto& s) { s.listError = cloud::ErrNotFound; },
       grpc::StatusCode::INVALID_ARGUMENT,
       "File System does not exist: Resource was not found"},
      {"listing fails otherwise",
       {},
       {},
       nullptr,
       [](auto& s) { s.listError = util::Errorf("List Access Points failed: boom"); },
       grpc::StatusCode::INTERNAL,
       "Failed to fetch Access Points or Describe File System: List Access Points failed: boom"},
      {"describing a missing file system when uid and gid are given",
       {{"uid", "1"}, {"gid", "2"}},
       {},
       nullptr,
       [](auto& s) { s.describeError = cloud::ErrNotFound; },
       grpc::StatusCode::INVALID_ARGUMENT,
       "File System does not exist: Resource was not found"},
      {"no free GID",
       {{"gidRangeStart", "5"}, {"gidRangeEnd", "6"}},
       {},
       nullptr,
       [](auto& s) {
         s.accessPoints = {Ap("fsap-a", 5), Ap("fsap-b", 6)};
       },
       grpc::StatusCode::INTERNAL,
       "Failed to locate a free GID for given file system: fs-1. Please create a new storage "
       "class with a new file-system"},

      // Root directory path.
      {"unknown placeholder",
       {{"subPathPattern", "${.PVC.uid}"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Path specified \"${.PVC.uid}\" contains invalid elements. Can only contain [.PV.name "
       ".PVC.name .PVC.namespace]"},
      {"path over 100 bytes",
       {{"basePath", longBase}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Proposed path '/" + longBase + "/pvc-1' exceeds EFS limit of 100 characters"},
      {"path with six levels",
       {{"basePath", "a/b/c/d/e"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Proposed path '/a/b/c/d/e/pvc-1' EFS limit of 4 subdirectories"},

      // Creation.
      {"creation denied",
       {},
       {},
       nullptr,
       [](auto& s) { s.createError = cloud::ErrAccessDenied; },
       grpc::StatusCode::UNAUTHENTICATED,
       "Access Denied. Please ensure you have the right AWS permissions: Access denied"},
      {"creation fails otherwise",
       {},
       {},
       nullptr,
       [&](auto& s) { s.createError = boom; },
       grpc::StatusCode::INTERNAL,
       "Failed to create Access point in File System fs-1 : boom"},
      {"already exists but the lookup fails",
       {},
       {},
       nullptr,
       [&](auto& s) {
         s.createError = cloud::ErrAlreadyExists;
         s.findError = boom;
       },
       grpc::StatusCode::UNKNOWN,
       "Error attempting to retrieve existing access point for client token pvc-1: boom"},
      {"already exists but the lookup finds nothing",
       {},
       {},
       nullptr,
       [](auto& s) { s.createError = cloud::ErrAlreadyExists; },
       grpc::StatusCode::UNKNOWN,
       "No access point for client token pvc-1 was returned: <nil>"},
      {"already exists with IDs outside the range",
       {{"uid", "10"}, {"gid", "10"}},
       {},
       nullptr,
       [](auto& s) {
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", 10);
       },
       grpc::StatusCode::ALREADY_EXISTS,
       "Invalid existing access point: Access point found but its GID is outside the specified "
       "range"},
      {"already exists under another base path",
       {{"basePath", "/dynamic"}},
       {},
       nullptr,
       [](auto& s) {
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", 50000, "/static/pvc-1");
       },
       grpc::StatusCode::ALREADY_EXISTS,
       "Invalid existing access point: Access point found but has different base path than "
       "what's specified in storage class"},
      {"already exists without a POSIX user",
       {},
       {},
       nullptr,
       [](auto& s) {
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", std::nullopt, "/pvc-1");
       },
       grpc::StatusCode::ALREADY_EXISTS,
       "Invalid existing access point: Access point found but PosixUser is nil"},
  };

  ServedDriver served(Deps(cloud_));
  ASSERT_FALSE(served.address().empty());
  for (const auto& c : cases) {
    ScriptedCloud::Script script;
    if (c.script) c.script(script);
    cloud_->Reset(std::move(script));
    csi::v1::CreateVolumeRequest req = BaseRequest();
    Apply(req, c.params, c.secrets, c.edit);

    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }
}

// What reaches the facade, in what order, and what the caller is answered.
TEST_F(ScriptedControllerTest, CreateVolumeAsksTheFacadeAndAnswers) {
  const std::string cluster = "efs.vellomir.io/cluster=true";
  struct Case {
    std::string name;
    StringMap params;
    StringMap secrets;
    Edit edit;
    std::function<void(ScriptedCloud::Script&)> script;
    std::vector<std::string> calls;
    std::string token;
    std::string options;  // Show() of the options given to CreateAccessPoint; "" if none
    std::string volumeId;
    int64_t capacity;
    StringMap context;
  } cases[] = {
      {"allocated GID is both user and group; bytes are passed on unchanged",
       {},
       {},
       [](auto& r) { r.mutable_capacity_range()->set_required_bytes(5368709120); },
       [](auto& s) {
         s.accessPoints = {Ap("fsap-a", 50000), Ap("fsap-b", std::nullopt), Ap("fsap-c", 50001)};
       },
       {"List", "Create"},
       "pvc-1",
       "cap=5368709120 fs=fs-1 uid=50002 gid=50002 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       5368709120,
       {}},
      {"no capacity range answers 0",
       {},
       {},
       nullptr,
       nullptr,
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"uid given, group allocated in the given range",
       {{"uid", "1000"}, {"gidRangeStart", "700"}, {"gidRangeEnd", "800"}},
       {},
       nullptr,
       [](auto& s) { s.accessPoints = {Ap("fsap-a", 700)}; },
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=1000 gid=701 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"gid given, user allocated",
       {{"gid", "1000"}},
       {},
       nullptr,
       nullptr,
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=1000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"uid and gid given: the file system is only described, the range is not applied",
       {{"uid", "10"}, {"gid", "20"}, {"gidRangeStart", "100"}, {"gidRangeEnd", "200"}},
       {},
       nullptr,
       nullptr,
       {"DescribeFileSystem", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=10 gid=20 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"pattern, base path and permissions",
       {{"subPathPattern", "${.PVC.namespace}/${.PVC.name}"},
        {"ensureUniqueDirectory", "false"},
        {"basePath", "dyn"},
        {"directoryPerms", "0700"},
        {"csi.storage.k8s.io/pvc/namespace", "ns1"},
        {"csi.storage.k8s.io/pvc/name", "data"}},
       {},
       nullptr,
       nullptr,
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms=0700 path=/dyn/ns1/data "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"reuse without a match creates with the claim name's hash",
       {{"reuseAccessPoint", "true"}, {"csi.storage.k8s.io/pvc/name", "data"}},
       {},
       nullptr,
       nullptr,
       {"Find", "List", "Create"},
       get64LenHash("data"),
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"reuse with a match reads no further parameter and creates nothing",
       {{"reuseAccessPoint", "1"},
        {"uid", "bad"},
        {"gidRangeEnd", "1"},
        {"subPathPattern", "}"},
        {"az", "us-east-1b"}},
       {{"awsRoleArn", "arn:aws:iam::111122223333:role/ok"}},
       [](auto& r) { r.mutable_capacity_range()->set_required_bytes(1024); },
       [](auto& s) { s.found = Ap("fsap-old", 1, "/elsewhere"); },
       {"Find", "DescribeMountTargets()"},
       get64LenHash(""),
       "",
       "fs-1::fsap-old",
       1024,
       {{"mounttargetip", "10.0.2.1"}}},
      {"already exists and fits: the existing one is answered",
       {},
       {},
       nullptr,
       [](auto& s) {
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", 50005, "/pvc-1");
       },
       {"List", "Create", "Find"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-old",
       0,
       {}},
      {"role with crossaccount: no mount target lookup",
       {{"az", "us-east-1b"}},
       {{"awsRoleArn", "arn:aws:iam::111122223333:role/ok"}, {"crossaccount", "true"}},
       nullptr,
       nullptr,
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {{"crossaccount", "true"}}},
      {"role without crossaccount: mount target of the zone",
       {{"az", "us-east-1b"}},
       {{"awsRoleArn", "arn:aws:iam::111122223333:role/ok"}, {"crossaccount", "false"}},
       nullptr,
       nullptr,
       {"List", "Create", "DescribeMountTargets(us-east-1b)"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {{"mounttargetip", "10.0.2.1"}}},
      {"failed mount target lookup still succeeds",
       {},
       {{"awsRoleArn", "arn:aws:iam::111122223333:role/ok"}},
       nullptr,
       [](auto& s) { s.mountTargetError = util::Error("no mount targets"); },
       {"List", "Create", "DescribeMountTargets()"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"without a role the context stays empty",
       {{"az", "us-east-1b"}},
       {{"crossaccount", "true"}},
       nullptr,
       nullptr,
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
  };

  ServedDriver served(Deps(cloud_), WithTags("team:a"));
  ASSERT_FALSE(served.address().empty());
  for (const auto& c : cases) {
    ScriptedCloud::Script script;
    if (c.script) c.script(script);
    cloud_->Reset(std::move(script));
    csi::v1::CreateVolumeRequest req = BaseRequest();
    Apply(req, c.params, c.secrets, c.edit);

    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(req, &resp);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(cloud_->Calls(), c.calls) << c.name;
    EXPECT_EQ(cloud_->Token(), c.token) << c.name;
    auto options = cloud_->Options();
    EXPECT_EQ(options ? Show(*options) : "", c.options) << c.name;
    EXPECT_EQ(resp.volume().volume_id(), c.volumeId) << c.name;
    EXPECT_EQ(resp.volume().capacity_bytes(), c.capacity) << c.name;
    EXPECT_EQ(
        StringMap(resp.volume().volume_context().begin(), resp.volume().volume_context().end()),
        c.context)
        << c.name;
    EXPECT_THAT(resp.volume().accessible_topology(), IsEmpty()) << c.name;
    EXPECT_FALSE(resp.volume().has_content_source()) << c.name;
  }
}

TEST_F(ScriptedControllerTest, DriverTagReplacesTheClusterTagValue) {
  ServedDriver served(Deps(cloud_), WithTags("efs.vellomir.io/cluster:owned env:prod"));
  ASSERT_FALSE(served.address().empty());
  csi::v1::CreateVolumeResponse resp;
  ASSERT_TRUE(served.CreateVolume(BaseRequest(), &resp).ok());
  auto options = cloud_->Options();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Tags, (StringMap{{"efs.vellomir.io/cluster", "owned"}, {"env", "prod"}}));
}

// A CreateVolume that holds an access point's lock (stopped in its mount target lookup) makes
// a second one for the same access point give up after the lock's time-out, on both paths.
TEST_F(ScriptedControllerTest, LockHeldByAnotherCallTimesOut) {
  ServedDriver served(Deps(cloud_));
  ASSERT_FALSE(served.address().empty());
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedCloud::Script script;
  script.createdId = "fsap-held";
  script.onDescribeMountTargets = [&holding, released] {
    holding.set_value();
    released.wait();
  };
  cloud_->Reset(script);

  csi::v1::CreateVolumeRequest first = BaseRequest();
  (*first.mutable_secrets())["awsRoleArn"] = "arn:aws:iam::111122223333:role/ok";
  std::thread holder([&] {
    csi::v1::CreateVolumeResponse resp;
    EXPECT_TRUE(served.CreateVolume(first, &resp).ok());
  });
  holding.get_future().wait();

  struct Case {
    std::string name;
    std::function<void(ScriptedCloud::Script&)> script;
    StringMap params;
    std::string message;
  } cases[] = {
      {"creation path: the same name meets the existing access point",
       [](auto& s) {
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-held", 50000, "/pvc-1");
       },
       {},
       "Could not take the lock after creating access point: fsap-held"},
      {"reuse path",
       [](auto& s) { s.found = Ap("fsap-held", 50000, "/pvc-1"); },
       {{"reuseAccessPoint", "true"}},
       "Could not take the lock for existing access point: fsap-held"},
  };
  for (const auto& c : cases) {
    ScriptedCloud::Script second;
    c.script(second);
    cloud_->Reset(second);
    csi::v1::CreateVolumeRequest req = BaseRequest();
    Apply(req, c.params, {}, nullptr);
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(req, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }

  release.set_value();
  holder.join();
  // Released on the way out: the same access point can be taken again at once.
  ScriptedCloud::Script again;
  again.found = Ap("fsap-held", 50000, "/pvc-1");
  cloud_->Reset(again);
  csi::v1::CreateVolumeRequest req = BaseRequest();
  (*req.mutable_parameters())["reuseAccessPoint"] = "true";
  csi::v1::CreateVolumeResponse resp;
  grpc::Status status = served.CreateVolume(req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.volume().volume_id(), "fs-1::fsap-held");
}

TEST_F(ScriptedControllerTest, ValidateVolumeCapabilities) {
  using AccessMode = csi::v1::VolumeCapability::AccessMode;
  auto caps = [](AccessMode::Mode mode, bool block, std::string fsType = "") {
    csi::v1::ValidateVolumeCapabilitiesRequest req;
    auto* cap = req.add_volume_capabilities();
    cap->mutable_access_mode()->set_mode(mode);
    if (block) {
      cap->mutable_block();
    } else {
      cap->mutable_mount()->set_fs_type(fsType);
    }
    return req;
  };
  struct Case {
    std::string name;
    std::string volumeId;
    bool withCaps;
    csi::v1::ValidateVolumeCapabilitiesRequest req;
    grpc::StatusCode code;
    std::string message;
    bool confirmed;
  } cases[] = {
      {"no volume ID is reported first",
       "",
       false,
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume ID not provided",
       false},
      {"no capabilities",
       "fs-1::fsap-1",
       false,
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "Volume capabilities not provided",
       false},
      {"volume ID that does not parse", "vol-1", true, caps(AccessMode::SINGLE_NODE_WRITER, false),
       grpc::StatusCode::NOT_FOUND,
       "Volume not found, err: rpc error: code = InvalidArgument desc = volume ID 'vol-1' is "
       "invalid: Expected a file system ID of the form 'fs-...'",
       false},
      {"supported, for an access point nobody checks exists", "fs-1::fsap-deleted", true,
       caps(AccessMode::MULTI_NODE_MULTI_WRITER, false), grpc::StatusCode::OK, "", true},
      {"fstype is not checked here", "fs-1", true,
       caps(AccessMode::SINGLE_NODE_WRITER, false, "ext4"), grpc::StatusCode::OK, "", true},
      {"block access type: no confirmation, no error", "fs-1", true,
       caps(AccessMode::SINGLE_NODE_WRITER, true), grpc::StatusCode::OK, "", false},
      {"unsupported access mode: no confirmation, no error", "fs-1", true,
       caps(AccessMode::MULTI_NODE_READER_ONLY, false), grpc::StatusCode::OK, "", false},
  };

  ServedDriver served(Deps(cloud_));
  ASSERT_FALSE(served.address().empty());
  cloud_->Reset({});
  for (auto& c : cases) {
    c.req.set_volume_id(c.volumeId);
    if (!c.withCaps) c.req.clear_volume_capabilities();
    (*c.req.mutable_volume_context())["ignored"] = "x";
    grpc::ClientContext ctx;
    csi::v1::ValidateVolumeCapabilitiesResponse resp;
    grpc::Status status = served.controller().ValidateVolumeCapabilities(&ctx, c.req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    EXPECT_EQ(resp.has_confirmed(), c.confirmed) << c.name;
    if (c.confirmed) {
      ASSERT_EQ(resp.confirmed().volume_capabilities_size(), c.req.volume_capabilities_size());
      EXPECT_EQ(resp.confirmed().volume_capabilities(0).SerializeAsString(),
                c.req.volume_capabilities(0).SerializeAsString())
          << c.name;
      EXPECT_THAT(resp.confirmed().volume_context(), IsEmpty()) << c.name;
    }
    EXPECT_TRUE(resp.message().empty()) << c.name;
  }
  EXPECT_THAT(cloud_->Calls(), IsEmpty()) << "validation never reaches the cloud";
}

TEST_F(ScriptedControllerTest, CapabilitiesAndRefusedCalls) {
  ServedDriver served(Deps(cloud_));
  ASSERT_FALSE(served.address().empty());
  csi::v1::Controller::Stub& stub = served.controller();
  {
    grpc::ClientContext ctx;
    csi::v1::ControllerGetCapabilitiesResponse resp;
    ASSERT_TRUE(stub.ControllerGetCapabilities(&ctx, {}, &resp).ok());
    ASSERT_EQ(resp.capabilities_size(), 1);
    EXPECT_EQ(resp.capabilities(0).rpc().type(),
              csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME);
  }

  // Each refused call, with a request that would be meaningful if it were offered.
  auto call = [&stub](auto method, auto req, auto resp) {
    grpc::ClientContext ctx;
    return (stub.*method)(&ctx, req, &resp);
  };
  csi::v1::ControllerExpandVolumeRequest expand;
  expand.set_volume_id("fs-1::fsap-1");
  expand.mutable_capacity_range()->set_required_bytes(1 << 30);
  csi::v1::ControllerPublishVolumeRequest publish;
  publish.set_volume_id("fs-1");
  publish.set_node_id("i-1");
  struct Case {
    std::string name;
    grpc::Status status;
  } cases[] = {
      {"ControllerPublishVolume", call(&csi::v1::Controller::Stub::ControllerPublishVolume, publish,
                                       csi::v1::ControllerPublishVolumeResponse())},
      {"ControllerUnpublishVolume", call(&csi::v1::Controller::Stub::ControllerUnpublishVolume,
                                         csi::v1::ControllerUnpublishVolumeRequest(),
                                         csi::v1::ControllerUnpublishVolumeResponse())},
      {"ListVolumes", call(&csi::v1::Controller::Stub::ListVolumes, csi::v1::ListVolumesRequest(),
                           csi::v1::ListVolumesResponse())},
      {"GetCapacity", call(&csi::v1::Controller::Stub::GetCapacity, csi::v1::GetCapacityRequest(),
                           csi::v1::GetCapacityResponse())},
      {"CreateSnapshot", call(&csi::v1::Controller::Stub::CreateSnapshot,
                              csi::v1::CreateSnapshotRequest(), csi::v1::CreateSnapshotResponse())},
      {"DeleteSnapshot", call(&csi::v1::Controller::Stub::DeleteSnapshot,
                              csi::v1::DeleteSnapshotRequest(), csi::v1::DeleteSnapshotResponse())},
      {"ListSnapshots", call(&csi::v1::Controller::Stub::ListSnapshots,
                             csi::v1::ListSnapshotsRequest(), csi::v1::ListSnapshotsResponse())},
      {"ControllerExpandVolume", call(&csi::v1::Controller::Stub::ControllerExpandVolume, expand,
                                      csi::v1::ControllerExpandVolumeResponse())},
      {"ControllerGetVolume",
       call(&csi::v1::Controller::Stub::ControllerGetVolume, csi::v1::ControllerGetVolumeRequest(),
            csi::v1::ControllerGetVolumeResponse())},
      {"ControllerModifyVolume",
       call(&csi::v1::Controller::Stub::ControllerModifyVolume,
            csi::v1::ControllerModifyVolumeRequest(), csi::v1::ControllerModifyVolumeResponse())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name;
    EXPECT_EQ(c.status.error_message(), "") << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The real facade against the fake AWS server.

constexpr char kRealFs[] = "fs-0123456789abcdef0";

class FakeAwsControllerTest : public ::testing::Test {
 protected:
  FakeAwsControllerTest() {
    aws_.server().AddFileSystem(
        {.file_system_id = kRealFs,
         .mount_targets = {
             {.az_name = "us-east-1a", .az_id = "use1-az1", .ip_address = "10.0.1.1"},
             {.az_name = "us-east-1b", .az_id = "use1-az2", .ip_address = "10.0.2.1"},
         }});
  }

  static csi::v1::CreateVolumeRequest Request(const std::string& name, StringMap extra = {}) {
    // The service wants the root directory's permissions; storage classes give them.
    StringMap params{
        {"provisioningMode", "efs-ap"}, {"fileSystemId", kRealFs}, {"directoryPerms", "0700"}};
    for (auto& [key, value] : extra) params.insert_or_assign(key, value);
    return NewCreateVolumeRequest(name, params);
  }

  // The stored access points of a file system carrying `token`.
  std::vector<fakes::FakeAccessPoint> WithToken(const std::string& token) {
    std::vector<fakes::FakeAccessPoint> found;
    for (const auto& ap : aws_.server().AccessPoints()) {
      if (ap.client_token == token) found.push_back(ap);
    }
    return found;
  }

  FakeAwsEnvironment aws_;
};

TEST_F(FakeAwsControllerTest, CreatesAndFindsAgainByClientToken) {
  ServedDriver served(aws_.RealCloudDeps(), [] {
    DriverOptions options;
    options.tags = "team:storage";
    return options;
  }());
  ASSERT_FALSE(served.address().empty());

  csi::v1::CreateVolumeRequest req =
      Request("pvc-1", {{"basePath", "dynamic"}, {"directoryPerms", "0750"}});
  req.mutable_capacity_range()->set_required_bytes(5368709120);
  csi::v1::CreateVolumeResponse first;
  grpc::Status status = served.CreateVolume(req, &first);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(first.volume().volume_id(), StartsWith(std::string(kRealFs) + "::fsap-"));
  EXPECT_EQ(first.volume().capacity_bytes(), 5368709120);
  EXPECT_THAT(first.volume().volume_context(), IsEmpty());

  auto stored = WithToken("pvc-1");
  ASSERT_EQ(stored.size(), 1u);
  const fakes::FakeAccessPoint& ap = stored[0];
  EXPECT_EQ(first.volume().volume_id(), std::string(kRealFs) + "::" + ap.access_point_id);
  ASSERT_TRUE(ap.posix_user && ap.root_directory && ap.root_directory->creation_info);
  EXPECT_EQ(ap.posix_user->uid, 50000);
  EXPECT_EQ(ap.posix_user->gid, 50000);
  EXPECT_EQ(ap.root_directory->path, "/dynamic/pvc-1");
  EXPECT_EQ(ap.root_directory->creation_info->permissions, "0750");
  EXPECT_EQ(ap.root_directory->creation_info->owner_uid, 50000);
  EXPECT_THAT(ap.tags, ::testing::UnorderedElementsAre(
                           std::pair<std::string, std::string>{"efs.vellomir.io/cluster", "true"},
                           std::pair<std::string, std::string>{"team", "storage"}));

  // The side-car retrying the same volume meets the access point through its client token.
  csi::v1::CreateVolumeResponse again;
  status = served.CreateVolume(req, &again);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(again.volume().volume_id(), first.volume().volume_id());
  EXPECT_EQ(WithToken("pvc-1").size(), 1u);

  // With reuse on, the claim name alone makes the token: two volumes of one claim share one
  // access point.
  StringMap reuse{{"reuseAccessPoint", "true"}, {"csi.storage.k8s.io/pvc/name", "data"}};
  csi::v1::CreateVolumeResponse a, b;
  status = served.CreateVolume(Request("pvc-a", reuse), &a);
  ASSERT_TRUE(status.ok()) << status.error_message();
  status = served.CreateVolume(Request("pvc-b", reuse), &b);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(a.volume().volume_id(), b.volume().volume_id());
  auto shared = WithToken(get64LenHash("data"));
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].root_directory->path, "/pvc-a");
  EXPECT_EQ(shared[0].posix_user->gid, 50001) << "the lowest GID left free";
  EXPECT_EQ(aws_.server().AccessPoints().size(), 2u);
}

// Concurrent creations of one volume: the service keeps one access point per client token and
// every caller is answered with it.
TEST_F(FakeAwsControllerTest, ConcurrentCreationsOfOneVolumeShareOneAccessPoint) {
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  aws_.server().SetLatency(fakes::FakeAwsServer::kCreateAccessPoint, std::chrono::milliseconds(50));

  constexpr int kCalls = 8;
  std::vector<std::string> ids(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      csi::v1::CreateVolumeResponse resp;
      statuses[i] = served.CreateVolume(Request("pvc-race"), &resp);
      ids[i] = resp.volume().volume_id();
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << i << ": " << statuses[i].error_message();
    EXPECT_EQ(ids[i], ids[0]) << i;
  }
  auto stored = WithToken("pvc-race");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ids[0], std::string(kRealFs) + "::" + stored[0].access_point_id);
}

TEST_F(FakeAwsControllerTest, CrossAccountRoleThroughSts) {
  const std::string role = "arn:aws:iam::" + aws_.server().AccountId() + ":role/efs-provisioner";
  aws_.server().AddRole(role);
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());

  struct Case {
    std::string name;
    StringMap secrets;
    StringMap context;
    int mountTargetLookups;
  } cases[] = {
      {"mount target of the requested zone",
       {{"awsRoleArn", role}},
       {{"mounttargetip", "10.0.2.1"}},
       1},
      {"crossaccount DNS",
       {{"awsRoleArn", role}, {"crossaccount", "true"}},
       {{"crossaccount", "true"}},
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    size_t seen = aws_.server().Requests().size();
    int lookups = aws_.server().CallCount(fakes::FakeAwsServer::kDescribeMountTargets);
    int assumed = aws_.server().CallCount(fakes::FakeAwsServer::kAssumeRole);
    csi::v1::CreateVolumeRequest req =
        Request("pvc-x" + std::to_string(n++), {{"az", "us-east-1b"}});
    for (const auto& [key, value] : c.secrets) (*req.mutable_secrets())[key] = value;
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(req, &resp);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(
        StringMap(resp.volume().volume_context().begin(), resp.volume().volume_context().end()),
        c.context)
        << c.name;
    EXPECT_EQ(aws_.server().CallCount(fakes::FakeAwsServer::kDescribeMountTargets) - lookups,
              c.mountTargetLookups)
        << c.name;
    // A fresh facade per call, so a fresh AssumeRole per call.
    EXPECT_EQ(aws_.server().CallCount(fakes::FakeAwsServer::kAssumeRole) - assumed, 1) << c.name;

    // Every EFS call of this request was signed with the role's temporary key.
    auto requests = aws_.server().Requests();
    int efsCalls = 0;
    for (size_t i = seen; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.op == fakes::FakeAwsServer::kAssumeRole) {
        EXPECT_EQ(r.access_key_id, FakeAwsEnvironment::kAccessKeyId) << c.name;
      } else if (r.op == fakes::FakeAwsServer::kCreateAccessPoint ||
                 r.op == fakes::FakeAwsServer::kDescribeAccessPoints ||
                 r.op == fakes::FakeAwsServer::kDescribeMountTargets) {
        ++efsCalls;
        EXPECT_FALSE(r.access_key_id.empty()) << c.name;
        EXPECT_NE(r.access_key_id, FakeAwsEnvironment::kAccessKeyId) << c.name << ": " << r.op;
      }
    }
    EXPECT_GE(efsCalls, 2) << c.name;
  }
}

TEST_F(FakeAwsControllerTest, AllocatesTheLowestFreeGidOfTheFileSystem) {
  int seeded = 0;
  auto seed = [&](const std::string& fs, std::optional<int64_t> gid) {
    fakes::FakeAccessPoint ap{.file_system_id = fs,
                              .client_token = fmt::format("seed-{}", seeded++)};
    if (gid) ap.posix_user = fakes::FakePosixUser{.uid = 1, .gid = *gid};
    aws_.server().AddAccessPoint(ap);
  };
  aws_.server().AddFileSystem({.file_system_id = "fs-other"});
  seed(kRealFs, 50000);
  seed(kRealFs, 50001);
  seed(kRealFs, std::nullopt);
  seed(kRealFs, 50003);
  seed("fs-other", 50002);  // another file system's GIDs do not count

  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  std::vector<int64_t> gids;
  for (const char* name : {"pvc-g1", "pvc-g2"}) {
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(Request(name), &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto stored = WithToken(name);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].posix_user);
    EXPECT_EQ(stored[0].posix_user->uid, stored[0].posix_user->gid);
    gids.push_back(stored[0].posix_user->gid);
  }
  EXPECT_THAT(gids, ElementsAre(50002, 50004));

  // A range whose every GID is taken.
  csi::v1::CreateVolumeResponse resp;
  grpc::Status status = served.CreateVolume(
      Request("pvc-g3", {{"gidRangeStart", "50000"}, {"gidRangeEnd", "50001"}}), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            fmt::format("Failed to locate a free GID for given file system: {}. Please create a "
                        "new storage class with a new file-system",
                        kRealFs));
}

// File system IDs kept in a ConfigMap or Secret, read from the fake Kubernetes API server.
TEST_F(FakeAwsControllerTest, FileSystemIdFromTheCluster) {
  fakes::FakeKubeServer kube;
  kube.PutConfigMap("kube-system", "efs-config", {{"fsid", std::string(kRealFs) + "\n"}});
  kube.PutSecret("storage", "efs-secret", {{"fsid", std::string(" ") + kRealFs}});
  kube.PutConfigMap("kube-system", "locked", {{"fsid", kRealFs}});
  kube.Forbid("configmaps", "kube-system", "locked");
  testing::TempDir dir;
  kube.WriteKubeconfig(dir.path() + "/kubeconfig");

  aws_.env().Set("KUBECONFIG", dir.path() + "/kubeconfig");
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());

  const std::string prefix = "Failed to resolve filesystem Id ";
  struct Case {
    std::string name;
    StringMap params;
    grpc::StatusCode code;
    std::string messageStart, messageEnd;
  } cases[] = {
      {"ConfigMap key, trimmed",
       {{"fileSystemId", kUnset}, {"fileSystemIdConfigRef", " kube-system / efs-config / fsid "}},
       grpc::StatusCode::OK,
       "",
       ""},
      {"Secret key, trimmed",
       {{"fileSystemId", " "}, {"fileSystemIdSecretRef", "storage/efs-secret/fsid"}},
       grpc::StatusCode::OK,
       "",
       ""},
      {"missing key",
       {{"fileSystemId", kUnset}, {"fileSystemIdConfigRef", "kube-system/efs-config/other"}},
       grpc::StatusCode::INVALID_ARGUMENT,
       prefix + "key other not found or empty in ConfigMap kube-system/efs-config",
       ""},
      {"read refused for lack of rights",
       {{"fileSystemId", kUnset}, {"fileSystemIdConfigRef", "kube-system/locked/fsid"}},
       grpc::StatusCode::INVALID_ARGUMENT,
       prefix + "fileSystemIdConfigRef 'kube-system/locked' is forbidden: ",
       ". This feature requires RBAC permissions. See documentation for details"},
      {"missing object",
       {{"fileSystemId", kUnset}, {"fileSystemIdSecretRef", "storage/nothing/fsid"}},
       grpc::StatusCode::INVALID_ARGUMENT,
       prefix + "failed to get fileSystemIdSecretRef storage/nothing: ",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    csi::v1::CreateVolumeRequest req = Request("pvc-ref" + std::to_string(n++));
    Apply(req, c.params, {}, nullptr);
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_THAT(resp.volume().volume_id(), StartsWith(std::string(kRealFs) + "::fsap-"))
          << c.name;
    } else {
      EXPECT_THAT(status.error_message(), StartsWith(c.messageStart)) << c.name;
      EXPECT_THAT(status.error_message(), ::testing::EndsWith(c.messageEnd)) << c.name;
    }
  }
  bool readConfigMap = false;
  for (const auto& r : kube.Requests()) {
    readConfigMap |= r.path == "/api/v1/namespaces/kube-system/configmaps/efs-config";
  }
  EXPECT_TRUE(readConfigMap);
}

}  // namespace
}  // namespace vellomir::driver
