// The IDs the controller hands out and reads back, through a real gRPC socket against the fake
// AWS server: the forms a file system may be named in, volume IDs that name another file
// system, owner IDs allocated per file system, and a creation whose answer was lost.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "pkg/driver/controller_test_support.h"

namespace vellomir::driver {
namespace {

using fakes::FakeAwsServer;
using testing::FakeAwsEnvironment;
using ::testing::HasSubstr;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;
using StringMap = std::map<std::string, std::string>;

constexpr char kFs[] = "fs-0123456789abcdef0";
constexpr char kOtherFs[] = "fs-0fedcba9876543210";
constexpr char kFsArn[] =
    "arn:aws:elasticfilesystem:us-east-1:123456789012:file-system/fs-0123456789abcdef0";

class ControllerIdsTest : public ::testing::Test {
 protected:
  ControllerIdsTest() {
    for (const char* id : {kFs, kOtherFs}) {
      aws_.server().AddFileSystem(
          {.file_system_id = id, .mount_targets = {{.az_name = "us-east-1a"}}});
    }
  }

  ServedDriver& Serve() {
    served_ = std::make_unique<ServedDriver>(aws_.RealCloudDeps());
    return *served_;
  }
  grpc::Status Create(const std::string& name, const StringMap& extra, std::string* volumeId) {
    StringMap params{
        {"provisioningMode", "efs-ap"}, {"fileSystemId", kFs}, {"directoryPerms", "0700"}};
    for (const auto& [key, value] : extra) params.insert_or_assign(key, value);
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served_->CreateVolume(NewCreateVolumeRequest(name, params), &resp);
    if (volumeId) *volumeId = resp.volume().volume_id();
    return status;
  }
  grpc::Status Delete(const std::string& volumeId) { return served_->DeleteVolume(volumeId); }
  // The stored access point made with client token `token` (the volume's name).
  std::optional<fakes::FakeAccessPoint> ByToken(const std::string& token) {
    for (const auto& ap : aws_.server().AccessPoints()) {
      if (ap.client_token == token) return ap;
    }
    return std::nullopt;
  }

  FakeAwsEnvironment aws_;
  std::unique_ptr<ServedDriver> served_;
};

// A file system named by its ARN is the file system of that ID: the volume ID, its deletion and
// the GIDs all go by the ID. Anything else that is not a file system ID is refused, naming the
// parameter, and a name that would leave the base path is refused too. A volume ID whose file
// system is not its access point's deletes nothing, with root directory removal off.
TEST_F(ControllerIdsTest, FileSystemForms) {
  Serve();
  std::string byArn, byId;
  ASSERT_TRUE(Create("pvc-arn", {{"fileSystemId", kFsArn}}, &byArn).ok());
  ASSERT_TRUE(Create("pvc-id", {}, &byId).ok());
  const std::string prefix = std::string(kFs) + "::fsap-";
  EXPECT_THAT(byArn, ::testing::StartsWith(prefix));
  auto arnAp = ByToken("pvc-arn"), idAp = ByToken("pvc-id");
  ASSERT_TRUE(arnAp && idAp);
  EXPECT_NE(arnAp->posix_user->gid, idAp->posix_user->gid) << "one file system, one GID each";

  struct Refused {
    std::string name;
    StringMap params;
    std::string message;  // part of the InvalidArgument's message
  } refused[] = {
      {"pvc-ap-arn",
       {{"fileSystemId", "arn:aws:elasticfilesystem:us-east-1:123456789012:access-point/fsap-1"}},
       "parameter fileSystemId \"arn:aws:elasticfilesystem:us-east-1:123456789012:access-point/"
       "fsap-1\" is neither a file system ID"},
      {"pvc-path", {{"fileSystemId", "fs-01/../x"}}, "parameter fileSystemId \"fs-01/../x\""},
      {"pvc-other-service",
       {{"fileSystemId", "arn:aws:s3:us-east-1:123456789012:file-system/fs-0123456789abcdef0"}},
       "is neither a file system ID"},
      {"../../x", {}, "Volume name \"../../x\" is not a valid directory name"},
      {"..", {}, "Volume name \"..\" is not a valid directory name"},
  };
  for (const auto& r : refused) {
    grpc::Status status = Create(r.name, r.params, nullptr);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << r.name;
    EXPECT_THAT(status.error_message(), HasSubstr(r.message)) << r.name;
  }
  EXPECT_EQ(aws_.server().AccessPoints().size(), 2u) << "nothing made for a refused request";

  const std::string apId = byArn.substr(byArn.find("::") + 2);
  ASSERT_TRUE(Delete(std::string(kOtherFs) + "::" + apId).ok());
  EXPECT_TRUE(aws_.server().GetAccessPoint(apId)) << "another file system's volume ID";
  EXPECT_EQ(aws_.server().CallCount(FakeAwsServer::kDeleteAccessPoint), 0);

  ASSERT_TRUE(Delete(byArn).ok());
  EXPECT_FALSE(aws_.server().GetAccessPoint(apId));
  EXPECT_TRUE(ByToken("pvc-id"));
}

// Which owner IDs a class's volumes get: the ID taken from the range is unique among the
// file system's access points for the kind of ID it fills.
TEST_F(ControllerIdsTest, OwnerIdAllocation) {
  Serve();
  struct Case {
    std::string name;
    StringMap params;
    std::vector<std::pair<int64_t, int64_t>> wanted;  // (uid, gid) of three volumes in turn
  } cases[] = {
      {"both from the range", {}, {{50000, 50000}, {50001, 50001}, {50002, 50002}}},
      {"fixed uid", {{"uid", "1000"}}, {{1000, 50000}, {1000, 50001}, {1000, 50002}}},
      {"fixed gid", {{"gid", "1000"}}, {{50000, 1000}, {50001, 1000}, {50002, 1000}}},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file system of its own per case, so each starts from an empty listing.
    const std::string fs = fmt::format("fs-0000000000000000{}", next++);
    aws_.server().AddFileSystem(
        {.file_system_id = fs, .mount_targets = {{.az_name = "us-east-1a"}}});
    StringMap params = c.params;
    params["fileSystemId"] = fs;
    for (size_t i = 0; i < c.wanted.size(); ++i) {
      const std::string name = fmt::format("pvc-{}-{}", fs, i);
      ASSERT_TRUE(Create(name, params, nullptr).ok()) << name;
      auto ap = ByToken(name);
      ASSERT_TRUE(ap && ap->posix_user);
      EXPECT_EQ(ap->posix_user->uid, c.wanted[i].first) << name;
      EXPECT_EQ(ap->posix_user->gid, c.wanted[i].second) << name;
    }
  }
}

// The first creation is carried out but its answer is lost; the retry meets AlreadyExists and
// the lookup by token does not see the access point yet (the service's listing lags). Whether
// it was made is unknown, so its GID stays taken: the next volume, whose listing does not show
// it either, gets another.
TEST_F(ControllerIdsTest, UnansweredCreationKeepsItsGid) {
  Serve();
  aws_.server().SetListingLag(std::chrono::seconds(30));
  aws_.server().InjectLostAnswers(FakeAwsServer::kCreateAccessPoint, 1);
  grpc::Status lost = Create("pvc-lost", {}, nullptr);
  EXPECT_FALSE(lost.ok());
  ASSERT_EQ(aws_.server().CallCount(FakeAwsServer::kCreateAccessPoint), 2) << "one retry";
  ASSERT_TRUE(Create("pvc-next", {}, nullptr).ok());
  std::set<int64_t> gids;
  for (const auto& ap : aws_.server().AccessPoints()) gids.insert(ap.posix_user->gid);
  EXPECT_EQ(gids.size(), 2u) << "two access points, two GIDs";
}

}  // namespace
}  // namespace vellomir::driver
