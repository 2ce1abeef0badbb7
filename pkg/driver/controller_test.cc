// The Controller service through a real gRPC socket, against a scripted facade where the
// facade's answer is the point: CreateVolume's steps and failures, locking,
// ValidateVolumeCapabilities, ControllerGetCapabilities and the calls the controller refuses.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "pkg/log/testing.h"
#include "pkg/provision/access_point_directory.h"

namespace vellomir::driver {
namespace {

using testing::Apply;
using testing::Edit;
using testing::FakeAwsEnvironment;
using ::testing::IsEmpty;
using testing::kUnset;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;
using StringMap = std::map<std::string, std::string>;

// ValidateVolumeCapabilities shows that a volume ID has to begin with a file system ID of the form
// "fs-...", so this short value still parses. It is also the first half of the expected volume
// IDs, as in "fs-1::fsap-new".
constexpr char kFs[] = "fs-1";
// Deps compares the requested role with this ARN and fails the role facade for it. Another ARN,
// such as the one ending in role/ok, gets the scripted facade.
constexpr char kBrokenRole[] = "arn:aws:iam::111122223333:role/broken";
// Reuse needs this key and the next one together: their values joined as "ns1/data" are hashed
// into the client token. Without reuse they are optional, and the ones present end up in the
// access point's tags.
constexpr char kClaimName[] = "csi.storage.k8s.io/pvc/name";
constexpr char kClaimNamespace[] = "csi.storage.k8s.io/pvc/namespace";

// The options as one line, so a mismatch shows every field at once.
std::string Show(const cloud::AccessPointOptions& o) {
  // Formatting the tag map needs fmt/ranges.h. The map prints in key order, so expected strings
  // list "efs.vellomir.io/..." before "team", and an unset permission string shows as "perms= "
  // with nothing after the equals sign.
  return fmt::format("cap={} fs={} uid={} gid={} perms={} path={} tags={}", o.CapacityGiB,
                     o.FileSystemId, o.Uid, o.Gid, o.DirectoryPerms, o.DirectoryPath, o.Tags);
}

// Builds an access point of kFs whose user and group are the same number, so Ap("fsap-a", 5) holds
// uid 5 and gid 5. Without a gid the PosixUser stays unset, which is how the tests describe an
// access point that holds no GID. A test that needs the two numbers to differ changes the result
// afterwards.
cloud::AccessPoint Ap(std::string id, std::optional<int64_t> gid, std::string rootDir = "") {
  cloud::AccessPoint ap;
  ap.AccessPointId = std::move(id);
  ap.FileSystemId = kFs;
  ap.AccessPointRootDir = std::move(rootDir);
  // Designated initializers have to follow the order in which the struct declares its members, so
  // Gid stays in front of Uid here.
  if (gid) ap.PosixUser = cloud::PosixUser{.Gid = *gid, .Uid = *gid};
  return ap;
}

// A facade whose answers a test scripts and which records what it was asked. Every member is
// guarded by mu, since gRPC handler threads call it while the test thread reads it.
class ScriptedCloud final : public cloud::Cloud {
 public:
  // A default Script lets creation, listing, describing the file system and the mount target
  // lookup succeed, finds no access point and lists none. A case therefore sets just the answers
  // that matter to it.
  struct Script {
    // An error set here wins over the data scripted for the same call: with both findError and
    // found set, the lookup fails.
    std::optional<util::Error> findError, listError, describeError, createError, mountTargetError;
    // DescribeAccessPoint also answers from this one, provided the ID asked for is the same.
    std::optional<cloud::AccessPoint> found;       // FindAccessPointByClientToken's match
    // What a listing shows decides which GIDs count as taken. Creations are not added to it, so
    // each listing under one script gives the same answer.
    std::vector<cloud::AccessPoint> accessPoints;  // ListAccessPoints
    // Becomes the second half of the volume ID when a creation succeeds, as in "fs-1::fsap-new".
    std::string createdId = "fsap-new";
    // Runs (outside the lock) when DescribeMountTargets is called, so a test can hold a
    // CreateVolume at a point where it owns an access point's lock.
    std::function<void()> onDescribeMountTargets;
  };

  // Replaces the script and wipes the record in one step under the lock, so what one case did
  // cannot show up in the next. A call still in progress goes on with the new script from its next
  // look at script_; LockHeldByAnotherCallTimesOut depends on that being harmless for the call it
  // keeps waiting.
  void Reset(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    calls_.clear();
    options_.reset();
    token_.clear();
  }
  // Hands out a copy made under the lock, because a handler thread may append to calls_ while the
  // test is still looking at the result.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Empty means that CreateAccessPoint has not been called since the last Reset, which is how a
  // test tells that nothing was created.
  std::optional<cloud::AccessPointOptions> Options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  // The token most recently passed to a creation or a lookup, whichever came last. For a reuse
  // without a match the order is Find, Find, Create, so this is the token the access point was
  // created with.
  std::string Token() const {
    std::lock_guard lock(mu_);
    return token_;
  }

  // Answers with the scripted ID and echoes the file system and capacity from the options. The new
  // access point is not remembered: later listings, lookups and describes do not find it unless
  // the script says so.
  util::Result<cloud::AccessPoint> CreateAccessPoint(
      const util::Context&, const std::string& clientToken,
      const cloud::AccessPointOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Create");
    // The options and the token are recorded before the scripted error is looked at, so a creation
    // answered with ErrAlreadyExists still shows what it asked for. The cases that end with an
    // existing access point check exactly that.
    options_ = options;
    token_ = clientToken;
    if (script_.createError) return util::Fail(*script_.createError);
    cloud::AccessPoint ap = Ap(script_.createdId, std::nullopt);
    ap.FileSystemId = options.FileSystemId;
    ap.CapacityGiB = options.CapacityGiB;
    return ap;
  }
  // Fails whatever the ID and adds nothing to calls_.
  util::Result<void> DeleteAccessPoint(const util::Context&, const std::string&) override {
    return util::Failf("not scripted");
  }
  // The reuse match, described again once its lock is held; nothing else exists.
  util::Result<cloud::AccessPoint> DescribeAccessPoint(const util::Context&,
                                                       const std::string& id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Describe");
    if (script_.found && script_.found->AccessPointId == id) return *script_.found;
    return util::Fail(cloud::ErrNotFound);
  }
  // Any file system ID exists here unless describeError is set; the ID is simply echoed back. The
  // controller takes this route instead of a listing when uid and gid are both given.
  util::Result<cloud::FileSystem> DescribeFileSystem(const util::Context&,
                                                     const std::string& fsId) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DescribeFileSystem");
    if (script_.describeError) return util::Fail(*script_.describeError);
    return cloud::FileSystem{fsId};
  }
  // Works in two locked parts with the hook between them: first the call is recorded and the hook
  // copied, then the hook runs unlocked, and last the answer is read from the script in force at
  // that moment.
  util::Result<cloud::MountTarget> DescribeMountTargets(const util::Context&, const std::string&,
                                                        const std::string& azName) override {
    // The hook is copied out of the script so that it can run without mu_. Were the lock held
    // while a hook waits, Reset and all the recording calls would block behind it, and the test
    // that has to release the hook could not get that far. The copy also stays valid when Reset
    // replaces script_ meanwhile.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // The zone is part of the recorded name so that a case can check which one was asked for.
      // With no az parameter the entry reads "DescribeMountTargets()".
      calls_.push_back("DescribeMountTargets(" + azName + ")");
      hook = script_.onDescribeMountTargets;
    }
    if (hook) hook();
    // Locks again, since the hook may have waited a long time and the script may have been
    // replaced since the first look.
    std::lock_guard lock(mu_);
    if (script_.mountTargetError) return util::Fail(*script_.mountTargetError);
    // The address is what comes back to the caller as "mounttargetip" in the volume context when a
    // role is used without crossaccount.
    return cloud::MountTarget{
        .AZName = azName, .AZId = "use1-az2", .MountTargetId = "fsmt-1", .IPAddress = "10.0.2.1"};
  }
  // The token is recorded but not compared: the scripted match is returned for whichever token is
  // asked for. A reuse that finds a match therefore stops after one "Find", while one without a
  // match asks for a second token and records two.
  util::Result<std::optional<cloud::AccessPoint>> FindAccessPointByClientToken(
      const util::Context&, const std::string& clientToken, const std::string&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Find");
    token_ = clientToken;
    if (script_.findError) return util::Fail(*script_.findError);
    return script_.found;
  }
  // Needs no lock, because metadata_ is set at construction and handed out as const.
  const cloud::MetadataService& GetMetadata() const override { return metadata_; }
  // Returns the scripted list whatever the file system ID, so a case has to script access points
  // that belong to the file system it asks for.
  util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context&,
                                                                 const std::string&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("List");
    if (script_.listError) return util::Fail(*script_.listError);
    return script_.accessPoints;
  }

 private:
  cloud::metadata metadata_{"i-0123456789abcdef0", "us-east-1", "us-east-1a"};
  // Mutable so that the const readers Calls, Options and Token can lock it too.
  mutable std::mutex mu_;
  Script script_;
  // Method names in the order in which the calls took mu_. With several handler threads at work,
  // their entries can interleave.
  std::vector<std::string> calls_;
  std::optional<cloud::AccessPointOptions> options_;
  std::string token_;
};

// A driver whose own facade and role facades are one ScriptedCloud; the role kBrokenRole
// cannot be assumed.
class ScriptedControllerTest : public ::testing::Test {
 protected:
  // The driver's own facade and the ones it gets for roles are the same object, so Calls() gathers
  // the calls of both and does not tell them apart. The factory holds its own shared_ptr, which
  // keeps the facade alive for as long as the driver keeps the factory.
  static DriverDeps Deps(const std::shared_ptr<ScriptedCloud>& cloud) {
    DriverDeps deps;
    deps.cloud = cloud;
    deps.newCloudWithRole = [cloud](const util::Context&, const std::string& roleArn,
                                    bool) -> util::Result<std::shared_ptr<cloud::Cloud>> {
      // This text comes back inside the caller's message, after "Unable to initialize aws cloud:
      // ", so the failure case for this role has to match it word for word.
      if (roleArn == kBrokenRole) return util::Failf("AssumeRole failed: AccessDenied");
      return cloud;
    };
    return deps;
  }
  // Takes the tags in the form the driver option has: key:value pairs separated by spaces.
  // "team:a" ends up as the tag team with the value a.
  static DriverOptions WithTags(std::string tags) {
    DriverOptions options;
    options.tags = std::move(tags);
    return options;
  }

  // A request that succeeds against an empty script: name pvc-1, file system fs-1.
  static csi::v1::CreateVolumeRequest BaseRequest() {
    // The name counts twice: it is the client token and, without a basePath or pattern, the root
    // directory "/pvc-1". With neither uid nor gid set, the controller lists the access points and
    // allocates; an empty listing gives 50000 for both.
    return NewCreateVolumeRequest("pvc-1", {{"provisioningMode", "efs-ap"}, {"fileSystemId", kFs}});
  }

  // Scripts the facade (an empty script without `script`), then sends the base request with
  // the case's parameters, secrets and edit.
  grpc::Status SendCase(ServedDriver& served,
                        const std::function<void(ScriptedCloud::Script&)>& script,
                        const StringMap& params, const StringMap& secrets, const Edit& edit,
                        csi::v1::CreateVolumeResponse* resp) {
    // Starting from an empty Script means that a case without a script runs against a facade that
    // succeeds, and that nothing is carried over from the case before.
    ScriptedCloud::Script scripted;
    if (script) script(scripted);
    // The script has to be in place before the request is sent, because the handler threads read
    // it as soon as the call arrives.
    cloud_->Reset(std::move(scripted));
    csi::v1::CreateVolumeRequest req = BaseRequest();
    // A parameter named by the case replaces the base request's value, for example "efs-fs" in
    // place of "efs-ap" for provisioningMode.
    Apply(req, params, secrets, edit);
    return served.CreateVolume(req, resp);
  }

  // Shared with the driver, so the test can rescript the facade and read its record while the
  // server is running. Each test gets a new one, as GoogleTest builds a new fixture for each.
  std::shared_ptr<ScriptedCloud> cloud_ = std::make_shared<ScriptedCloud>();
};

void SetOnlyCapability(csi::v1::CreateVolumeRequest& req,
                       csi::v1::VolumeCapability::AccessMode::Mode mode, bool block,
                       std::string fsType = "") {
  // The request already carries capabilities. They have to go first, or the one under test would
  // be judged together with them.
  req.clear_volume_capabilities();
  auto* cap = req.add_volume_capabilities();
  cap->mutable_access_mode()->set_mode(mode);
  if (block) {
    // Block and mount are alternatives of one protobuf oneof. Calling the mutable accessor is
    // enough to select block, although the message itself has no content; the mount branch selects
    // the other and sets its fstype, which may be empty.
    cap->mutable_block();
  } else {
    cap->mutable_mount()->set_fs_type(fsType);
  }
}

// The line logErr writes for a failed call: a plain error (the caller gets Unknown) as its
// text, a status error as "rpc error: code = <name> desc = <message>".
std::string Logged(grpc::StatusCode code, const std::string& message) {
  static const std::map<grpc::StatusCode, std::string> kNames = {
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {grpc::StatusCode::INTERNAL, "Internal"},
  };
  // An UNKNOWN status stands for a plain error that carries no code of its own, so its log line
  // has no "rpc error" part: "boom" gives "GRPC error: boom".
  if (code == grpc::StatusCode::UNKNOWN) return "GRPC error: " + message + "\n";
  auto name = kNames.find(code);
  // A code missing from the table is written with its number, so UNIMPLEMENTED would read "code =
  // code 12". A known one reads, for ABORTED and "busy", "GRPC error: rpc error: code = Aborted
  // desc = busy". The newline belongs to the captured text, so it is part of the comparison.
  return "GRPC error: rpc error: code = " +
         (name == kNames.end() ? "code " + std::to_string(code) : name->second) +
         " desc = " + message + "\n";
}

// The messages of the error lines logErr wrote ("GRPC error: ..."); each must be at error
// severity.
std::vector<std::string> ErrorLines(const log::LogCapture& capture) {
  std::vector<std::string> logged;
  for (const auto& line : capture.Lines()) {
    // Other lines that the driver logs during the call are left out, so they neither help nor
    // disturb the comparison.
    if (line.text.find("GRPC error: ") == std::string::npos) continue;
    EXPECT_EQ(line.severity, log::Severity::kError) << line.text;
    // The log header ends at the first "] ". Skipping those two characters leaves the message
    // itself, which starts with "GRPC error: " and can be compared with what Logged builds. The
    // line must have that header for the cut to be right.
    logged.push_back(line.text.substr(line.text.find("] ") + 2));
  }
  return logged;
}

// Every failure: the code and message the caller gets, and the error line logged for it.
TEST_F(ScriptedControllerTest, CreateVolumeFailures) {
  using AccessMode = csi::v1::VolumeCapability::AccessMode;
  // The lambdas below capture this by reference and run in the loop at the end, so it has to live
  // as long as the cases do.
  const util::Error boom("boom");
  // Chosen to go just over the limit of 100: a slash, 95 letters and "/pvc-1" make 1 + 95 + 6 =
  // 102 characters.
  const std::string longBase(95, 'b');
  // A null edit or script means that the step is left out. Code and message are each checked
  // twice, in the status the caller receives and in the line that is logged.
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
      {"reuse without the claim's namespace",
       {{"reuseAccessPoint", "true"}, {kClaimName, "data"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "reuseAccessPoint needs the claim's namespace and name, but the parameter "
       "csi.storage.k8s.io/pvc/namespace is missing or empty: the provisioner must pass them "
       "(run it with --extra-create-metadata)"},
      {"reuse without the claim",
       {{"reuseAccessPoint", "true"}, {kClaimNamespace, ""}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "reuseAccessPoint needs the claim's namespace and name, but the parameters "
       "csi.storage.k8s.io/pvc/namespace and csi.storage.k8s.io/pvc/name are missing or empty: "
       "the provisioner must pass them (run it with --extra-create-metadata)"},
      {"reuse lookup fails",
       {{"reuseAccessPoint", "true"}, {kClaimNamespace, "ns1"}, {kClaimName, "data"}},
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
      {"unknown onDelete",
       {{"onDelete", "keep"}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid value \"keep\" for onDelete parameter: it must be delete, retain or archive"},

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
         // Takes 5 and 6, the two ends of the range, so there is nothing left to allocate.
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
      {"NUL in a value the pattern uses",
       {{"subPathPattern", "${.PVC.name}"}, {kClaimName, std::string("keep\0", 5)}},
       {},
       nullptr,
       nullptr,
       grpc::StatusCode::INVALID_ARGUMENT,
       "Parameter csi.storage.k8s.io/pvc/name \"keep\\x00\" holds a control character, which "
       "an access point's directory path may not contain"},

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
         // ErrAlreadyExists is what sends the controller on to look up the access point by its
         // client token. Without reuse no lookup comes before it, so the findError set next hits
         // that second step and not an earlier one.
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
      {"already exists with allocated IDs outside the range",
       {},
       {},
       nullptr,
       [](auto& s) {
         // Neither uid nor gid is given, so the existing access point is measured against the
         // default range. Allocation in that range starts at 50000, and GID 10 lies below it.
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", 10);
       },
       grpc::StatusCode::ALREADY_EXISTS,
       "Invalid existing access point: Access point found but its GID is outside the specified "
       "range"},
      {"already exists with other IDs than the storage class sets",
       {{"uid", "10"}, {"gid", "10"}},
       {},
       nullptr,
       [](auto& s) {
         // With uid and gid both fixed there is no range to check, and the existing IDs must be
         // the ones given. Ap sets user and group to 11, so both differ from 10; the expected
         // message names the GID.
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", 11);
       },
       grpc::StatusCode::ALREADY_EXISTS,
       "Invalid existing access point: Access point found but its GID 11 differs from the gid 10 "
       "specified in storage class"},
      {"already exists under another base path",
       {{"basePath", "/dynamic"}},
       {},
       nullptr,
       [](auto& s) {
         // The GID of 50000 is within the default range, so the base path is the one thing that
         // does not fit: "/static" was found where "/dynamic" is asked for.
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
         // The root directory is the one the request would produce, which leaves the missing POSIX
         // user as the reason for the refusal.
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", std::nullopt, "/pvc-1");
       },
       grpc::StatusCode::ALREADY_EXISTS,
       "Invalid existing access point: Access point found but PosixUser is nil"},
  };

  // One server handles all the cases in turn. SendCase resets the facade before each, so their
  // order does not matter.
  ServedDriver served(Deps(cloud_));
  // Every case goes through the socket, so without an address there is no point in going on.
  ASSERT_FALSE(served.address().empty());
  for (const auto& c : cases) {
    // A new capture for each case, opened before the call, so that it holds the lines of this call
    // and not those of earlier ones.
    log::LogCapture capture;
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = SendCase(served, c.script, c.params, c.secrets, c.edit, &resp);
    // These are EXPECT checks so that one wrong answer does not hide the results of the remaining
    // cases; the case name in each message tells them apart.
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // ElementsAre wants exactly one matching line: a failure that is not logged fails the test,
    // and so does one that is logged twice.
    EXPECT_THAT(ErrorLines(capture), ::testing::ElementsAre(Logged(c.code, c.message))) << c.name;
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
    // The cloud calls made, in any order: which ones is what counts (no creation when reuse
    // finds a match, a describe instead of a listing when uid and gid are fixed, a mount
    // target lookup only with a role), not the sequence the code happens to use.
    std::vector<std::string> calls;
    // The token of the last creation or lookup: the volume name normally, and the hash of
    // "namespace/name" for a reuse.
    std::string token;
    std::string options;  // Show() of the options given to CreateAccessPoint; "" if none
    // File system ID and access point ID joined by "::". An ID ending in fsap-old shows that an
    // existing access point was answered instead of the scripted new one.
    std::string volumeId;
    // In bytes, as requested. The first case asks for 5368709120, which is 5 GiB, and expects that
    // same number in the options' CapacityGiB field: no conversion takes place on the way.
    int64_t capacity;
    StringMap context;
  } cases[] = {
      {"allocated GID is both user and group; bytes are passed on unchanged",
       {},
       {},
       [](auto& r) { r.mutable_capacity_range()->set_required_bytes(5368709120); },
       [](auto& s) {
         // 50000 and 50001 are taken and fsap-b has no POSIX user, so it takes none. The lowest
         // free GID is 50002, which the expected options show as both uid and gid.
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
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"efs.vellomir.io/pvc-name\": \"data\", "
       "\"efs.vellomir.io/pvc-namespace\": \"ns1\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"reuse without a match looks for both tokens, then creates with the claim's",
       {{"reuseAccessPoint", "true"}, {kClaimNamespace, "ns1"}, {kClaimName, "data"}},
       {},
       nullptr,
       nullptr,
       {"Find", "Find", "List", "Create"},
       provision::get64LenHash("ns1/data").value(),
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"efs.vellomir.io/pvc-name\": \"data\", "
       "\"efs.vellomir.io/pvc-namespace\": \"ns1\", \"team\": \"a\"}",
       "fs-1::fsap-new",
       0,
       {}},
      {"reuse with a match reads no further parameter but onDelete and creates nothing",
       {{"reuseAccessPoint", "1"},
        {kClaimNamespace, "ns1"},
        {kClaimName, "data"},
        {"uid", "bad"},
        {"gidRangeEnd", "1"},
        {"subPathPattern", "}"},
        {"az", "us-east-1b"}},
       {{"awsRoleArn", "arn:aws:iam::111122223333:role/ok"}},
       [](auto& r) { r.mutable_capacity_range()->set_required_bytes(1024); },
       [](auto& s) { s.found = Ap("fsap-old", 1, "/elsewhere"); },
       {"Find", "Describe", "DescribeMountTargets()"},
       provision::get64LenHash("ns1/data").value(),
       "",
       "fs-1::fsap-old",
       1024,
       {{"mounttargetip", "10.0.2.1"}}},
      {"already exists and fits: the existing one is answered",
       {},
       {},
       nullptr,
       [](auto& s) {
         // The creation asked for GID 50000 but the existing access point has 50005. That still
         // fits: an allocated GID has to lie within the range, not equal the one just picked. The
         // options record the attempt, while the volume ID names fsap-old.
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
      {"already exists with the user the storage class sets, outside the range",
       {{"uid", "1000"}},
       {},
       nullptr,
       [](auto& s) {
         // Ap gives user and group the same number, so the user is changed afterwards to the 1000
         // that the storage class sets. That user is outside the allocation range and is accepted
         // because it was asked for by number; the group, 50000, is an allocated one and within
         // the range.
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-old", 50000, "/pvc-1");
         s.found->PosixUser->Uid = 1000;
       },
       {"List", "Create", "Find"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=1000 gid=50000 perms= path=/pvc-1 "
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
      {"onDelete is recorded",
       {{"onDelete", "archive"}},
       {},
       nullptr,
       nullptr,
       {"List", "Create"},
       "pvc-1",
       "cap=0 fs=fs-1 uid=50000 gid=50000 perms= path=/pvc-1 "
       "tags={\"efs.vellomir.io/cluster\": \"true\", \"efs.vellomir.io/on-delete\": "
       "\"archive\", \"team\": \"a\"}",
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

  // This driver option is the source of the "team": "a" entry at the end of every expected tag
  // list.
  ServedDriver served(Deps(cloud_), WithTags("team:a"));
  ASSERT_FALSE(served.address().empty());
  for (const auto& c : cases) {
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = SendCase(served, c.script, c.params, c.secrets, c.edit, &resp);
    // An assertion, since the comparisons below would say little about the answer of a failed
    // call.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    // Each call has to appear as often as listed, so two lookups must be written as two "Find"
    // entries.
    EXPECT_THAT(cloud_->Calls(), ::testing::UnorderedElementsAreArray(c.calls)) << c.name;
    EXPECT_EQ(cloud_->Token(), c.token) << c.name;
    // No options means that no creation was attempted. It is compared as an empty string, which is
    // what the reuse case with a match expects.
    auto options = cloud_->Options();
    EXPECT_EQ(options ? Show(*options) : "", c.options) << c.name;
    EXPECT_EQ(resp.volume().volume_id(), c.volumeId) << c.name;
    EXPECT_EQ(resp.volume().capacity_bytes(), c.capacity) << c.name;
    // The protobuf map is copied into a std::map, so that it can be compared with the expected one
    // and prints in key order on a mismatch.
    EXPECT_EQ(
        StringMap(resp.volume().volume_context().begin(), resp.volume().volume_context().end()),
        c.context)
        << c.name;
    EXPECT_THAT(resp.volume().accessible_topology(), IsEmpty()) << c.name;
    EXPECT_FALSE(resp.volume().has_content_source()) << c.name;
  }
}

// The operator's tags replace the cluster tag's value, never the records DeleteVolume and
// reuse rely on.
TEST_F(ScriptedControllerTest, DriverTagReplacesTheClusterTagValue) {
  // Four operator tags, two for each side of the rule: the cluster value and env have to survive,
  // while on-delete and pvc-name clash with what the request records and have to lose.
  ServedDriver served(Deps(cloud_), WithTags("efs.vellomir.io/cluster:owned env:prod "
                                             "efs.vellomir.io/on-delete:delete "
                                             "efs.vellomir.io/pvc-name:other"));
  ASSERT_FALSE(served.address().empty());
  csi::v1::CreateVolumeResponse resp;
  csi::v1::CreateVolumeRequest req = BaseRequest();
  // The request says "retain" where the operator's tag says "delete", and "data" where it says
  // "other", so the result shows which side won. No namespace is passed, which is allowed without
  // reuse.
  Apply(req, {{"onDelete", "retain"}, {kClaimName, "data"}}, {}, nullptr);
  ASSERT_TRUE(served.CreateVolume(req, &resp).ok());
  auto options = cloud_->Options();
  ASSERT_TRUE(options);
  // Comparing the whole map also proves that nothing else was added: with no claim namespace in
  // the request there is no pvc-namespace tag.
  EXPECT_EQ(options->Tags, (StringMap{{"efs.vellomir.io/cluster", "owned"},
                                      {"efs.vellomir.io/on-delete", "retain"},
                                      {"efs.vellomir.io/pvc-name", "data"},
                                      {"env", "prod"}}));
}

// A CreateVolume that holds an access point's lock (stopped in its mount target lookup) makes
// a second one for the same access point give up after the lock's time-out, on both paths.
TEST_F(ScriptedControllerTest, LockHeldByAnotherCallTimesOut) {
  ServedDriver served(Deps(cloud_));
  ASSERT_FALSE(served.address().empty());
  // Two signals between the threads: "holding" tells the test that the first call has reached the
  // hook, and "release" lets that call go on.
  std::promise<void> holding, release;
  // A std::function needs a callable that can be copied, and a plain std::future cannot be. The
  // shared_future can, so the hook keeps its own copy of it.
  std::shared_future<void> released = release.get_future().share();
  ScriptedCloud::Script script;
  script.createdId = "fsap-held";
  script.onDescribeMountTargets = [&holding, released] {
    // A promise can be set once; a second set_value would throw. The hook must therefore run for
    // the first call alone, which holds because the scripts installed later do not have it.
    holding.set_value();
    released.wait();
  };
  cloud_->Reset(script);

  // The role, given without crossaccount, is what makes CreateVolume look up a mount target.
  // Without it the call would never reach the hook and would finish without waiting.
  csi::v1::CreateVolumeRequest first = BaseRequest();
  (*first.mutable_secrets())["awsRoleArn"] = "arn:aws:iam::111122223333:role/ok";
  // Needs a thread of its own, because the call does not return until the test sets "release".
  std::thread holder([&] {
    csi::v1::CreateVolumeResponse resp;
    EXPECT_TRUE(served.CreateVolume(first, &resp).ok());
  });
  // Waits until the first call is inside its mount target lookup, by which time it owns the lock
  // on fsap-held. Started earlier, a second call could take the lock first and succeed.
  holding.get_future().wait();

  struct Case {
    std::string name;
    std::function<void(ScriptedCloud::Script&)> script;
    StringMap params;
    std::string message;
  } cases[] = {
      {"creation path: the same name meets the existing access point",
       [](auto& s) {
         // The same name meets the access point that the first call is holding. Its GID and path
         // fit the request, so nothing but the lock stands in the way.
         s.createError = cloud::ErrAlreadyExists;
         s.found = Ap("fsap-held", 50000, "/pvc-1");
       },
       {},
       "Could not take the lock after creating access point: fsap-held"},
      {"reuse path",
       [](auto& s) { s.found = Ap("fsap-held", 50000, "/pvc-1"); },
       {{"reuseAccessPoint", "true"}, {kClaimNamespace, "ns1"}, {kClaimName, "data"}},
       "Could not take the lock for existing access point: fsap-held"},
  };
  for (const auto& c : cases) {
    ScriptedCloud::Script second;
    c.script(second);
    // Replacing the script while the first call waits is possible because that call runs its own
    // copy of the hook and does not hold the facade's mutex. The new script has no hook, so the
    // call sent now is not stopped in the facade.
    cloud_->Reset(second);
    csi::v1::CreateVolumeRequest req = BaseRequest();
    Apply(req, c.params, {}, nullptr);
    csi::v1::CreateVolumeResponse resp;
    // Returns after the lock's time-out has run down, so each case takes at least that long.
    grpc::Status status = served.CreateVolume(req, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }

  // The first call now reads its mount target answer from the script of the last case. No
  // mountTargetError is set there, so it gets an address and succeeds, as the thread expects.
  release.set_value();
  // Joined before the next Reset and request, so that the first call has answered and given up its
  // lock by then.
  holder.join();
  // Released on the way out: the same access point can be taken again at once.
  ScriptedCloud::Script again;
  again.found = Ap("fsap-held", 50000, "/pvc-1");
  cloud_->Reset(again);
  csi::v1::CreateVolumeRequest req = BaseRequest();
  Apply(req, {{"reuseAccessPoint", "true"}, {kClaimNamespace, "ns1"}, {kClaimName, "data"}}, {},
        nullptr);
  csi::v1::CreateVolumeResponse resp;
  grpc::Status status = served.CreateVolume(req, &resp);
  // Were the lock still held, this call would end with the same INTERNAL answer as the reuse case
  // above.
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.volume().volume_id(), "fs-1::fsap-held");
}

// Two kinds of "no" are kept apart here. A missing volume ID, missing capabilities or an ID that
// does not parse is a gRPC error, while a capability the driver does not support gets an OK status
// with "confirmed" left unset.
TEST_F(ScriptedControllerTest, ValidateVolumeCapabilities) {
  using AccessMode = csi::v1::VolumeCapability::AccessMode;
  // Builds a request with a single capability and leaves the volume ID out; the loop below fills
  // it in from the case.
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
    // Whether the answer carries "confirmed". A false with an OK code means that the capability is
    // not supported, which callers have to tell apart from a failed call.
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
  // The one Reset for the whole loop, so the check after it covers the calls of all the cases
  // together.
  cloud_->Reset({});
  for (auto& c : cases) {
    // Writes into the case's own request, which is why the table and the loop variable are not
    // const.
    c.req.set_volume_id(c.volumeId);
    if (!c.withCaps) c.req.clear_volume_capabilities();
    (*c.req.mutable_volume_context())["ignored"] = "x";
    // A ClientContext serves a single call, so each case needs a new one.
    grpc::ClientContext ctx;
    csi::v1::ValidateVolumeCapabilitiesResponse resp;
    grpc::Status status = served.controller().ValidateVolumeCapabilities(&ctx, c.req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    EXPECT_EQ(resp.has_confirmed(), c.confirmed) << c.name;
    if (c.confirmed) {
      // Asserted first, because the next check reads element 0 and the list must not be empty.
      ASSERT_EQ(resp.confirmed().volume_capabilities_size(), c.req.volume_capabilities_size());
      // Protobuf messages have no equality operator, so the two capabilities are compared by their
      // serialized bytes.
      EXPECT_EQ(resp.confirmed().volume_capabilities(0).SerializeAsString(),
                c.req.volume_capabilities(0).SerializeAsString())
          << c.name;
      // Each request carries a volume context entry named "ignored"; an empty context here shows
      // that it is not confirmed back to the caller.
      EXPECT_THAT(resp.confirmed().volume_context(), IsEmpty()) << c.name;
    }
    EXPECT_TRUE(resp.message().empty()) << c.name;
  }
  EXPECT_THAT(cloud_->Calls(), IsEmpty()) << "validation never reaches the cloud";
}

// Pairs what the controller advertises with how it treats a call it does not advertise: creating
// and deleting volumes is the one capability listed, and attaching is refused without the facade
// being asked.
TEST_F(ScriptedControllerTest, CapabilitiesAndRefusedCalls) {
  ServedDriver served(Deps(cloud_));
  ASSERT_FALSE(served.address().empty());
  csi::v1::Controller::Stub& stub = served.controller();
  {
    // Kept in a block of its own, since a client context cannot be used again for the publish call
    // below.
    grpc::ClientContext ctx;
    csi::v1::ControllerGetCapabilitiesResponse resp;
    ASSERT_TRUE(stub.ControllerGetCapabilities(&ctx, {}, &resp).ok());
    // Asserted before element 0 is read. The exact count also catches a further capability being
    // advertised.
    ASSERT_EQ(resp.capabilities_size(), 1);
    EXPECT_EQ(resp.capabilities(0).rpc().type(),
              csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME);
  }

  // The calls not advertised are gRPC's own Unimplemented answers, with nothing of the
  // driver's to test; one stands for them: attaching, which a CO would try were the capability
  // advertised by mistake.
  grpc::ClientContext ctx;
  // Volume and node are filled in so that the refusal cannot be put down to missing fields.
  csi::v1::ControllerPublishVolumeRequest publish;
  publish.set_volume_id("fs-1");
  publish.set_node_id("i-1");
  csi::v1::ControllerPublishVolumeResponse published;
  grpc::Status status = stub.ControllerPublishVolume(&ctx, publish, &published);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(cloud_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace vellomir::driver
