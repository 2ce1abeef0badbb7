// CreateVolume keeps claims apart and answers retries, through a real gRPC socket with the real
// facade and the fake AWS server: reuseAccessPoint by namespace and name (and the access points
// earlier releases made), base path spellings, and values echoed into answers and the log.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "pkg/log/testing.h"
#include "pkg/provision/access_point_directory.h"

namespace vellomir::driver {
namespace {

using testing::FakeAwsEnvironment;
using testing::NewCreateVolumeRequest;
using testing::ServedDriver;
using StringMap = std::map<std::string, std::string>;

constexpr char kFs[] = "fs-0123456789abcdef0";
constexpr char kClaimName[] = "csi.storage.k8s.io/pvc/name";
constexpr char kClaimNamespace[] = "csi.storage.k8s.io/pvc/namespace";

class ClaimsTest : public ::testing::Test {
 protected:
  ClaimsTest() {
    aws_.server().AddFileSystem(
        {.file_system_id = kFs, .mount_targets = {{.az_name = "us-east-1a"}}});
  }
  static csi::v1::CreateVolumeRequest Request(const std::string& name, const StringMap& extra) {
    return testing::NewAccessPointRequest(name, kFs, extra);
  }
  // An access point as an earlier release made it with reuse on: the claim name's token.
  std::string AddLegacy(const std::string& claimName,
                        std::vector<std::pair<std::string, std::string>> tags = {}) {
    return aws_.server().AddAccessPoint(
        {.file_system_id = kFs,
         .client_token = provision::get64LenHash(claimName).value(),
         .posix_user = fakes::FakePosixUser{.uid = 50100, .gid = 50100},
         .root_directory = fakes::FakeRootDirectory{.path = "/legacy-" + claimName},
         .tags = std::move(tags)});
  }

  FakeAwsEnvironment aws_;
};

// A claim is only ever handed an access point made for it.
TEST_F(ClaimsTest, ReuseKeepsNamespacesApart) {
  const std::string legacy = AddLegacy("old");
  const std::string legacyTaken = AddLegacy("taken", {{"efs.vellomir.io/pvc-namespace", "tenant-a"},
                                                      {"efs.vellomir.io/pvc-name", "taken"}});
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());

  struct Step {
    std::string name;
    std::string volume;
    StringMap claim;
    std::string want;  // "new", "step:<name>" (the same as that step), "ap:<id>", or "error"
  } steps[] = {
      {"first claim", "pvc-1", {{kClaimNamespace, "tenant-a"}, {kClaimName, "data"}}, "new"},
      {"same claim, another volume",
       "pvc-2",
       {{kClaimNamespace, "tenant-a"}, {kClaimName, "data"}},
       "step:first claim"},
      {"same name in another namespace",
       "pvc-3",
       {{kClaimNamespace, "tenant-b"}, {kClaimName, "data"}},
       "new"},
      {"no namespace", "pvc-4", {{kClaimName, "data"}}, "error"},
      {"no claim at all", "pvc-5", {}, "error"},
      {"access point of an earlier release, unrecorded",
       "pvc-6",
       {{kClaimNamespace, "tenant-a"}, {kClaimName, "old"}},
       "ap:" + legacy},
      {"earlier release's access point recorded for another namespace",
       "pvc-7",
       {{kClaimNamespace, "tenant-b"}, {kClaimName, "taken"}},
       "new"},
      {"earlier release's access point recorded for this claim",
       "pvc-8",
       {{kClaimNamespace, "tenant-a"}, {kClaimName, "taken"}},
       "ap:" + legacyTaken},
  };
  std::map<std::string, std::string> answered;  // step name -> volume ID
  std::set<std::string> seen;
  for (const auto& step : steps) {
    StringMap params = step.claim;
    params["reuseAccessPoint"] = "true";
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(Request(step.volume, params), &resp);
    if (step.want == "error") {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << step.name;
      EXPECT_THAT(status.error_message(), ::testing::HasSubstr("--extra-create-metadata"));
      continue;
    }
    ASSERT_TRUE(status.ok()) << step.name << ": " << status.error_message();
    const std::string id = resp.volume().volume_id();
    answered[step.name] = id;
    if (step.want == "new") {
      EXPECT_TRUE(seen.insert(id).second) << step.name << ": " << id;
    } else if (step.want.starts_with("step:")) {
      EXPECT_EQ(id, answered[step.want.substr(5)]) << step.name;
    } else {
      EXPECT_EQ(id, std::string(kFs) + "::" + step.want.substr(3)) << step.name;
    }
  }

  // What new access points record, and the token they carry.
  auto stored = aws_.server().GetAccessPoint(
      answered["same name in another namespace"].substr(std::string(kFs).size() + 2));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_token, provision::get64LenHash("tenant-b/data").value());
  EXPECT_THAT(stored->tags,
              ::testing::IsSupersetOf(
                  {std::pair<std::string, std::string>{"efs.vellomir.io/pvc-namespace", "tenant-b"},
                   std::pair<std::string, std::string>{"efs.vellomir.io/pvc-name", "data"}}));
}

// The first answer reaches the caller or not, the repeat of the same request meets its own
// access point whatever spelling of the base path the storage class uses.
TEST_F(ClaimsTest, RepeatsAnswerTheSameVolumeForEveryBasePathSpelling) {
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  const std::string spellings[] = {"./dyn", "//dyn", "dyn//x", "a/../dyn", "dyn/.", "/dyn/"};
  int n = 0;
  for (const std::string& base : spellings) {
    csi::v1::CreateVolumeRequest req =
        Request("pvc-spell-" + std::to_string(n++), {{"basePath", base}});
    csi::v1::CreateVolumeResponse first, again;
    grpc::Status status = served.CreateVolume(req, &first);
    ASSERT_TRUE(status.ok()) << base << ": " << status.error_message();
    status = served.CreateVolume(req, &again);
    ASSERT_TRUE(status.ok()) << base << ": " << status.error_message();
    EXPECT_EQ(again.volume().volume_id(), first.volume().volume_id()) << base;
  }
  EXPECT_EQ(aws_.server().AccessPoints().size(), std::size(spellings));
}

// A huge value never makes a huge answer (clients refuse status messages beyond their header
// limit, 16 KiB and less), and a line break in a value never starts a log line of its own.
TEST_F(ClaimsTest, EchoedValuesAreShortAndEscaped) {
  const std::string role = "arn:aws:iam::" + aws_.server().AccountId() + ":role/";
  aws_.server().AddRole(role + "r");
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  const std::string huge(100000, '7');
  const std::string forged = "x\nE1215 00:00:00.000000 1 controller.cc:1] INJECTED";
  struct Case {
    std::string name;
    StringMap params;
    StringMap secrets;
    grpc::StatusCode code;
  } cases[] = {
      {"basePath", {{"basePath", huge}}, {}, grpc::StatusCode::INVALID_ARGUMENT},
      {"uid", {{"uid", huge + "x"}}, {}, grpc::StatusCode::INVALID_ARGUMENT},
      {"gid", {{"gid", huge + "x"}}, {}, grpc::StatusCode::INVALID_ARGUMENT},
      {"provisioningMode", {{"provisioningMode", huge}}, {}, grpc::StatusCode::INVALID_ARGUMENT},
      {"directoryPerms, which the service refuses and echoes",
       {{"directoryPerms", huge}},
       {},
       grpc::StatusCode::INTERNAL},
      {"role ARN", {}, {{"awsRoleArn", role + huge}}, grpc::StatusCode::INTERNAL},
      {"line break in basePath", {{"basePath", forged}}, {}, grpc::StatusCode::INVALID_ARGUMENT},
      {"line break in provisioningMode",
       {{"provisioningMode", forged}},
       {},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"line break in uid", {{"uid", forged}}, {}, grpc::StatusCode::INVALID_ARGUMENT},
  };
  log::ScopedVerbosity verbose(5);
  int n = 0;
  for (const auto& c : cases) {
    log::LogCapture capture;
    csi::v1::CreateVolumeRequest req = Request("pvc-echo-" + std::to_string(n++), c.params);
    for (const auto& [key, value] : c.secrets) (*req.mutable_secrets())[key] = value;
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = served.CreateVolume(req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    EXPECT_LT(status.error_message().size(), 2048u) << c.name;
    EXPECT_EQ(status.error_message().find('\n'), std::string::npos) << c.name;
    for (const auto& line : capture.Lines()) {
      EXPECT_EQ(line.text.find('\n'), line.text.size() - 1) << c.name << ": " << line.text;
    }
    EXPECT_GE(capture.Count("GRPC error: "), 1u) << c.name;
  }
  // The channel still serves.
  csi::v1::CreateVolumeResponse resp;
  grpc::Status status = served.CreateVolume(Request("pvc-after", {}), &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
}  // namespace vellomir::driver

namespace vellomir::driver {
namespace {

// DeleteVolume follows the onDelete an access point records, so a claim reuses an access point
// only under a class with the same onDelete (absent on either side means "delete"); the record
// stays as it was.
TEST_F(ClaimsTest, ReuseFollowsTheRecordedOnDelete) {
  ServedDriver served(aws_.RealCloudDeps());
  ASSERT_FALSE(served.address().empty());
  const std::string untagged = AddLegacy("untagged");
  struct Case {
    std::string claim;
    std::string madeWith;  // onDelete of the class that made it; "<legacy>" for `untagged`
    std::string reusedWith;
    bool reused;
  } cases[] = {
      {"same", "retain", "retain", true},
      {"absent means delete", "", "delete", true},
      {"delete then retain", "delete", "retain", false},
      {"retain then delete", "retain", "", false},
      {"archive then retain", "archive", "retain", false},
      {"untagged", "<legacy>", "retain", false},
      {"untagged", "<legacy>", "delete", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim + ": " + c.madeWith + " -> " + c.reusedWith);
    auto params = [&](const std::string& onDelete) {
      StringMap p{{"reuseAccessPoint", "true"}, {kClaimNamespace, "ns"}, {kClaimName, c.claim}};
      if (!onDelete.empty()) p["onDelete"] = onDelete;
      return p;
    };
    std::string made = untagged;
    if (c.madeWith != "<legacy>") {
      csi::v1::CreateVolumeResponse first;
      ASSERT_TRUE(
          served.CreateVolume(Request(fmt::format("pvc-{}", n++), params(c.madeWith)), &first)
              .ok());
      made = first.volume().volume_id().substr(first.volume().volume_id().find("::") + 2);
    }
    const auto tagsBefore = aws_.server().GetAccessPoint(made)->tags;
    csi::v1::CreateVolumeResponse again;
    grpc::Status status =
        served.CreateVolume(Request(fmt::format("pvc-{}", n++), params(c.reusedWith)), &again);
    if (c.reused) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(again.volume().volume_id(), std::string(kFs) + "::" + made);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
      EXPECT_THAT(status.error_message(),
                  ::testing::HasSubstr(fmt::format("Cannot reuse access point {}", made)));
    }
    EXPECT_EQ(aws_.server().GetAccessPoint(made)->tags, tagsBefore);
  }
}

}  // namespace
}  // namespace vellomir::driver
