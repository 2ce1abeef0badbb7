// The Controller service through a real gRPC socket, with the real facade talking to the fake
// AWS and Kubernetes servers: creation and reuse by client token, concurrent creations of one
// volume, cross-account roles through STS, GID allocation and file system IDs kept in the cluster.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/cloud/cloud_impl.h"
#include "pkg/driver/controller_test_support.h"
#include "pkg/provision/access_point_directory.h"
#include "test/fakes/fake_kube_server.h"
#include "test/support/eventually.h"

namespace vellomir::driver {
namespace {

using testing::Apply;
using ::testing::ElementsAre;
using testing::FakeAwsEnvironment;
using ::testing::IsEmpty;
using testing::kUnset;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;
using ::testing::StartsWith;
using StringMap = std::map<std::string, std::string>;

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
    return testing::NewAccessPointRequest(name, kRealFs, extra);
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

  // With reuse on, the claim's namespace and name make the token: two volumes of one claim
  // share one access point.
  StringMap reuse{{"reuseAccessPoint", "true"},
                  {"csi.storage.k8s.io/pvc/namespace", "ns1"},
                  {"csi.storage.k8s.io/pvc/name", "data"}};
  csi::v1::CreateVolumeResponse a, b;
  status = served.CreateVolume(Request("pvc-a", reuse), &a);
  ASSERT_TRUE(status.ok()) << status.error_message();
  status = served.CreateVolume(Request("pvc-b", reuse), &b);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(a.volume().volume_id(), b.volume().volume_id());
  auto shared = WithToken(provision::get64LenHash("ns1/data").value());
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

// A side-car that never got CreateVolume's answer sends it again and meets the access point the
// first call made. A "uid" or "gid" that the storage class sets may lie outside the GID range
// (nothing checks it against the range), and the retry still answers with the same volume.
TEST_F(FakeAwsControllerTest, RetryAfterALostAnswerGetsTheSameVolume) {
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  // False only if `done` never held within a generous bound.
  auto eventually = [](const std::function<bool()>& done) {
    return vellomir::test::Eventually(done, std::chrono::seconds(30));
  };
  struct Case {
    std::string key;  // the ID the storage class sets to 1000
    int64_t fakes::FakePosixUser::*field;
  } cases[] = {{"uid", &fakes::FakePosixUser::uid}, {"gid", &fakes::FakePosixUser::gid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string name = "pvc-lost-" + c.key;
    csi::v1::CreateVolumeRequest req = Request(name, {{c.key, "1000"}});

    // The caller gives up while the service is still making the access point.
    const auto op = fakes::FakeAwsServer::kCreateAccessPoint;
    aws_.server().SetLatency(op, std::chrono::seconds(1));
    const int creations = aws_.server().CallCount(op);
    grpc::ClientContext ctx;
    csi::v1::CreateVolumeResponse lost;
    grpc::Status first;
    std::thread call([&] { first = served.controller().CreateVolume(&ctx, req, &lost); });
    bool reachedService = eventually([&] { return aws_.server().CallCount(op) > creations; });
    ctx.TryCancel();
    call.join();
    ASSERT_TRUE(reachedService);
    EXPECT_EQ(first.error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(eventually([&] { return WithToken(name).size() == 1; }));
    aws_.server().SetLatency(op, std::chrono::milliseconds(0));

    csi::v1::CreateVolumeResponse again;
    grpc::Status status = served.CreateVolume(req, &again);
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto stored = WithToken(name);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(again.volume().volume_id(), std::string(kRealFs) + "::" + stored[0].access_point_id);
    ASSERT_TRUE(stored[0].posix_user);
    EXPECT_EQ(stored[0].posix_user.value().*c.field, 1000);
  }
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
    int assumeRoles;
  } cases[] = {
      {"mount target of the requested zone",
       {{"awsRoleArn", role}},
       {{"mounttargetip", "10.0.2.1"}},
       1,
       1},
      {"crossaccount DNS",
       {{"awsRoleArn", role}, {"crossaccount", "true"}},
       {{"crossaccount", "true"}},
       0,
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
    // The driver keeps one facade per role: the first call assumes the role, the next one
    // reuses its credentials.
    EXPECT_EQ(aws_.server().CallCount(fakes::FakeAwsServer::kAssumeRole) - assumed, c.assumeRoles)
        << c.name;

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

// Each role gets its own facade, kept for the requests that follow; a facade that could not
// be built (here the machine's metadata was not to be had) is built again by the next request.
TEST_F(FakeAwsControllerTest, RoleFacadesAreKeptPerRole) {
  const std::string account = aws_.server().AccountId();
  const std::string roleA = "arn:aws:iam::" + account + ":role/provisioner-a";
  const std::string roleB = "arn:aws:iam::" + account + ":role/provisioner-b";
  aws_.server().AddRole(roleA);
  aws_.server().AddRole(roleB);
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  auto create = [&](const std::string& name, const std::string& role) {
    csi::v1::CreateVolumeRequest req = Request(name);
    (*req.mutable_secrets())["awsRoleArn"] = role;
    csi::v1::CreateVolumeResponse resp;
    return served.CreateVolume(req, &resp);
  };
  const auto kAssumeRole = fakes::FakeAwsServer::kAssumeRole;

  aws_.server().SetImdsMode(fakes::ImdsMode::kNotFound);
  grpc::Status failed = create("pvc-role-0", roleA);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(failed.error_message(),
            "Unable to initialize aws cloud: error creating MetadataProvider: could not create "
            "MetadataProvider from any source. Please verify role has the correct AWS "
            "permissions for cross account mount");
  aws_.server().SetImdsMode(fakes::ImdsMode::kAvailable);

  struct Step {
    std::string name;
    const std::string& role;
    int assumeRoles;
  } steps[] = {
      {"pvc-role-1", roleA, 1}, {"pvc-role-2", roleA, 0}, {"pvc-role-3", roleB, 1},
      {"pvc-role-4", roleA, 0}, {"pvc-role-5", roleB, 0},
  };
  for (const auto& step : steps) {
    const int assumed = aws_.server().CallCount(kAssumeRole);
    grpc::Status status = create(step.name, step.role);
    ASSERT_TRUE(status.ok()) << step.name << ": " << status.error_message();
    EXPECT_EQ(aws_.server().CallCount(kAssumeRole) - assumed, step.assumeRoles) << step.name;
  }
}

// A facade for a role is built within the request's deadline: an instance metadata service
// that takes the connection and never answers holds the call only as long as its caller
// waits, not for the metadata client's own limit of seconds.
TEST_F(FakeAwsControllerTest, RoleFacadeIsBuiltWithinTheRequestDeadline) {
  auto hanging = std::make_shared<cloud::testing::HangingHttp>();
  DriverDeps deps = aws_.RealCloudDeps();
  deps.newCloudWithRole = [hanging](const util::Context& ctx, const std::string& roleArn,
                                    bool adaptive) {
    cloud::cloudDependencies through;
    through.http = hanging;
    return cloud::createCloud(ctx, roleArn, adaptive, through);
  };
  ServedDriver served(std::move(deps));
  ASSERT_FALSE(served.address().empty());

  csi::v1::CreateVolumeRequest req = Request("pvc-hanging");
  (*req.mutable_secrets())["awsRoleArn"] = "arn:aws:iam::" + aws_.server().AccountId() + ":role/r";
  grpc::ClientContext ctx;
  constexpr auto kWait = std::chrono::seconds(2);
  const auto sent = std::chrono::steady_clock::now();
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  csi::v1::CreateVolumeResponse resp;
  grpc::Status status = served.controller().CreateVolume(&ctx, req, &resp);
  // The caller's deadline and the driver's answer, cut at that same deadline, race: either the
  // client library ends the call, or the driver's answer names the expired deadline.
  if (status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
    EXPECT_NE(status.error_message().find("context deadline exceeded"), std::string::npos)
        << status.error_message();
  }

  const auto deadlines = hanging->Deadlines();
  ASSERT_FALSE(deadlines.empty());
  // Without the request's deadline the probe would carry the client's own limit of 5 s.
  for (const auto& deadline : deadlines) {
    EXPECT_LT(deadline, sent + kWait + std::chrono::seconds(1));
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
