/*
 * Tests how the machine's facts are found. The fixture's tests mostly run createCloud against
 * local fake servers, steering it through environment variables, and check which source answered,
 * what it returned and the exact error text. The remaining tests go below createCloud: they call
 * the Node and instance metadata providers directly, and the provider ID search on plain strings.
 * Expected messages are pinned literally, so a change of wording in the sources has to be matched
 * here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/cloud/cloud_impl.h"
#include "pkg/cloud/ec2_metadata.h"
#include "pkg/cloud/k8s_metadata.h"
#include "pkg/cloud/test_env.h"
#include "test/fakes/fake_aws_server.h"
#include "test/fakes/fake_kube_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::cloud {
namespace {

using fakes::FakeAwsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The name has to equal the CSI_NODE_NAME that the table test sets, since the Node is looked up by
// it.
constexpr char kNodeJson[] = R"({
  "metadata": {"name": "node-1", "labels": {"topology.kubernetes.io/region": "eu-west-1",
                                            "topology.kubernetes.io/zone": "eu-west-1c"}},
  "spec": {"providerID": "aws:///eu-west-1c/i-0fedcba9876543210"}})";

// Picks the source through createCloud, with the fakes standing in for the instance
// metadata service, the task metadata endpoint and the API server.
class MetadataSourceTest : public ::testing::Test {
 protected:
  // The three sources are given different facts (us-west-2 for the instance metadata service,
  // us-east-2 for the task, eu-west-1 for the Node), so the region of a result tells which source
  // was used. One fake server plays both the AWS endpoint and the instance metadata service.
  MetadataSourceTest() {
    env_.Isolate();
    aws_.AddAccessKey("AKIDMETADATA", "secret");
    env_.Set("AWS_ACCESS_KEY_ID", "AKIDMETADATA");
    env_.Set("AWS_SECRET_ACCESS_KEY", "secret");
    env_.Set("AWS_ENDPOINT_URL", aws_.Url());
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", aws_.Url());
    aws_.SetInstanceIdentity({.instance_id = "i-0123456789abcdef0",
                              .region = "us-west-2",
                              .availability_zone = "us-west-2b"});
    aws_.SetTaskMetadata(
        R"({"Cluster":"c","TaskARN":"arn:aws:ecs:us-east-2:1:task/c/0123abcd","AvailabilityZone":"us-east-2a"})");
    kube_.PutNode(kNodeJson);
    kubeconfig_ = dir_.File("kubeconfig");
    kube_.WriteKubeconfig(kubeconfig_);
  }

  // Members are destroyed in reverse order, so the directory holding the kubeconfig outlives the
  // servers.
  vellomir::test::TempDir dir_;
  testing::ScopedEnv env_;
  FakeAwsServer aws_;
  fakes::FakeKubeServer kube_;
  std::string kubeconfig_;
};

// Walks the order of GetNewMetadataProvider: container task, instance metadata service, Node, then
// failure. Besides the facts, each case checks whether the instance metadata service was contacted
// and whether the missing cluster client was logged.
TEST_F(MetadataSourceTest, ChoosesTheFirstSourceThatApplies) {
  struct Case {
    std::string name;
    bool ecs;
    fakes::ImdsMode imds;
    std::string imdsDisabled;
    bool cluster;
    // Expected: the three facts, or the start of createCloud's error.
    std::string instance, region, zone, error;
    bool imdsProbed;
    bool warnsAboutCluster;
  };
  // The first case has no cluster and still expects no warning, because createCloud keeps quiet
  // about a missing client in a container task. The last case has none either, but runs outside a
  // task, so it warns.
  const Case cases[] = {
      {"task beats IMDS", true, fakes::ImdsMode::kAvailable, "", false, "0123abcd", "us-east-2",
       "us-east-2a", "", false, false},
      {"IMDS", false, fakes::ImdsMode::kAvailable, "", true, "i-0123456789abcdef0", "us-west-2",
       "us-west-2b", "", true, false},
      {"Node when IMDS does not answer", false, fakes::ImdsMode::kNotFound, "", true,
       "i-0fedcba9876543210", "eu-west-1", "eu-west-1c", "", true, false},
      {"Node when IMDS is switched off", false, fakes::ImdsMode::kAvailable, "TRUE", true,
       "i-0fedcba9876543210", "eu-west-1", "eu-west-1c", "", false, false},
      {"nothing applies", false, fakes::ImdsMode::kNotFound, "", false, "", "", "",
       "error creating MetadataProvider: could not create MetadataProvider from any source", true,
       true},
  };
  for (const auto& tc : cases) {
    // Settings of one case must end with its iteration: a leftover ECS_CONTAINER_METADATA_URI_V4
    // from the first case would send all later ones to the task source.
    testing::ScopedEnv env;
    if (tc.ecs) env.Set("ECS_CONTAINER_METADATA_URI_V4", aws_.TaskMetadataUri());
    if (!tc.imdsDisabled.empty()) env.Set("AWS_EC2_METADATA_DISABLED", tc.imdsDisabled);
    if (tc.cluster) {
      env.Set("KUBECONFIG", kubeconfig_);
      env.Set("CSI_NODE_NAME", "node-1");
    }
    aws_.SetImdsMode(tc.imds);
    // The fake server is shared by all cases and its counters keep growing, so only the increase
    // during this case counts. Token requests are included because a probe may get no further than
    // asking for one.
    int imdsCalls =
        aws_.CallCount(FakeAwsServer::kImdsGet) + aws_.CallCount(FakeAwsServer::kImdsToken);
    testing::CapturedLog log;

    auto made = createCloud(util::Context::Background(), "", true);
    EXPECT_EQ(aws_.CallCount(FakeAwsServer::kImdsGet) + aws_.CallCount(FakeAwsServer::kImdsToken) >
                  imdsCalls,
              tc.imdsProbed)
        << tc.name;
    EXPECT_EQ(log.Contains("Could not create Kubernetes Client: "), tc.warnsAboutCluster)
        << tc.name;
    if (!tc.error.empty()) {
      ASSERT_FALSE(made) << tc.name;
      // The whole message is compared, including the prefix that createCloud puts in front of the
      // provider's own error.
      EXPECT_EQ(made.error().message(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(made) << tc.name << ": " << made.error();
    const MetadataService& m = (*made)->GetMetadata();
    EXPECT_EQ(m.GetInstanceID(), tc.instance) << tc.name;
    EXPECT_EQ(m.GetRegion(), tc.region) << tc.name;
    EXPECT_EQ(m.GetAvailabilityZone(), tc.zone) << tc.name;
  }
}

// Covers the rule that a source, once chosen, is not replaced. The prefix "could not get metadata"
// shows that the choice itself succeeded and the later read failed; a failed choice would begin
// with "error creating MetadataProvider".
TEST_F(MetadataSourceTest, AChosenSourceThatFailsIsFinal) {
  // The task endpoint answers 404; the instance metadata service would have answered.
  env_.Set("ECS_CONTAINER_METADATA_URI_V4", aws_.TaskMetadataUri());
  aws_.SetTaskMetadata("not here", 404);
  testing::CapturedLog log;
  auto made = createCloud(util::Context::Background(), "", true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "could not get metadata: unable to get TaskMetadataService unable to get task "
            "metadata response: incorrect status code 404");
  EXPECT_FALSE(log.Contains("Could not create Kubernetes Client"));
  // An absolute zero works here because googletest builds a new fixture, and with it a new fake
  // server, for each test.
  EXPECT_EQ(aws_.CallCount(FakeAwsServer::kImdsGet), 0);
}

// A facade built for a request probes the instance metadata service within the request's
// deadline, not within the client's own limit of seconds, and says why it gave up.
TEST_F(MetadataSourceTest, AProbeThatHangsEndsAtTheCallersDeadline) {
  // The test keeps its own pointer so that it can read the recorded deadlines after createCloud
  // has returned.
  auto http = std::make_shared<testing::HangingHttp>();
  cloudDependencies deps;
  deps.http = http;
  // With no cluster client either, the error could have been "could not create MetadataProvider
  // from any source". The expected text differs because the ended context is checked before the
  // client is considered.
  deps.kubernetesClient = [] { return util::Fail(util::Error("no cluster here")); };
  const util::Context ctx = util::Context::Background().WithTimeout(std::chrono::milliseconds(200));

  // The role is not assumed in this run: createCloud returns before it reaches createEfsClient.
  auto made = createCloud(ctx, "arn:aws:iam::123456789012:role/other", true, deps);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "error creating MetadataProvider: could not probe the EC2 metadata service: context "
            "deadline exceeded");
  const auto deadlines = http->Deadlines();
  // Without this check the loop below would pass even if no request had been made.
  ASSERT_FALSE(deadlines.empty());
  for (const auto& deadline : deadlines) EXPECT_LE(deadline, ctx.deadline());
}

// Calls the Node provider directly, so the messages carry no createCloud prefix. The cases follow
// the order of its checks: node name, lookup, provider ID, instance ID.
TEST_F(MetadataSourceTest, NodeSourceFailures) {
  auto client = kube::NewDefaultClient;
  kube_.PutNode(R"({"metadata":{"name":"no-id"},"spec":{"providerID":"aws:///zone/fargate-x"}})");
  kube_.PutNode(R"({"metadata":{"name":"no-provider"},"spec":{}})");
  kube_.PutNode(R"({"metadata":{"name":"bare"},"spec":{"providerID":"aws:///z/i-abc"}})");
  env_.Set("KUBECONFIG", kubeconfig_);

  struct Case {
    std::string node;
    std::string error;  // start of getMetadata's error; empty for success
  };
  // The empty node name stands for an unset variable too, as getMetadata treats both alike. For
  // "missing" only the start of the message is given, because the rest is the client's own error.
  const Case cases[] = {
      {"", "CSI_NODE_NAME env var not set"},
      {"missing", "error getting Node missing: "},
      {"no-provider", "node providerID empty, cannot parse"},
      {"no-id", "did not find aws instance ID in node providerID string"},
      {"bare", ""},
  };
  for (const auto& tc : cases) {
    testing::ScopedEnv env;
    env.Set("CSI_NODE_NAME", tc.node);
    auto made = client();
    ASSERT_TRUE(made) << made.error();
    kubernetesApiMetadataProvider provider(*made);
    auto m = provider.getMetadata(util::Context::Background());
    if (tc.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      // Without topology labels the region and zone are simply empty.
      EXPECT_EQ((*m)->GetInstanceID(), "i-abc");
      EXPECT_EQ((*m)->GetRegion(), "");
      EXPECT_EQ((*m)->GetAvailabilityZone(), "");
    } else {
      ASSERT_FALSE(m) << tc.node;
      EXPECT_THAT(m.error().message(), StartsWith(tc.error)) << tc.node;
    }
  }
}

// Pins the leftmost-first search: an earlier starting position beats a later one, whichever form
// it matches.
TEST(ProviderIDTest, FindsTheInstanceID) {
  // Exactly 32 characters, the shortest run that matches without "i-"; substr(1) below leaves 31
  // and finds nothing.
  const std::string run32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string providerID;
    std::optional<std::string> want;
  };
  // In the run-then-ID case the run starts at offset 7 and "i-abc" at offset 40, so the run wins.
  // With "i-" directly before the run, the match starts at the "i" and keeps the prefix. A
  // trailing slash spoils "i-abc/", since the ID has to reach the end of the text.
  const Case cases[] = {
      {"aws:///us-east-1a/i-0123456789abcdef0", "i-0123456789abcdef0"},
      {"aws:///us-east-1a/i-abc", "i-abc"},
      {"i-1", "i-1"},
      // A run of 32 further left wins over a trailing instance ID.
      {"aws:///" + run32 + "/i-abc", run32},
      // Only the first 32 characters of a longer run.
      {"aws:///z/" + run32 + "ffff", run32},
      {"aws:///z/i-" + run32, "i-" + run32},
      {"aws:///us-east-1a/i-abc/", std::nullopt},
      {"aws:///us-east-1a/I-ABC", std::nullopt},
      {"aws:///us-east-1a/fargate-ip-10-0-0-1.ec2.internal", std::nullopt},
      {"aws:///z/" + run32.substr(1), std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(instanceIDFromProviderID(tc.providerID), tc.want) << tc.providerID;
  }
}

// Returns whatever document or error the test stored in doc. The read by path fails, so a provider
// that came to depend on it would break the test below.
class cannedEC2Metadata final : public EC2Metadata {
 public:
  util::Result<aws::InstanceIdentityDocument> doc;
  util::Result<aws::InstanceIdentityDocument> GetInstanceIdentityDocument(
      const util::Context&) override {
    return doc;
  }
  util::Result<std::string> GetMetadata(const util::Context&, std::string_view) override {
    return util::Failf("not used");
  }
};

TEST(EC2MetadataProviderTest, InsistsOnTheThreeFacts) {
  using Doc = aws::InstanceIdentityDocument;
  auto doc = [](std::string id, std::string region, std::string zone) {
    Doc d;
    d.instance_id = std::move(id);
    d.region = std::move(region);
    d.availability_zone = std::move(zone);
    return d;
  };
  struct Case {
    util::Result<Doc> doc;
    std::string error;
  };
  // Each of the three middle cases blanks one fact and leaves the others filled, so each check is
  // reached and named on its own.
  const Case cases[] = {
      {util::Fail(util::Error("connection refused")),
       "could not get EC2 instance identity metadata"},
      {doc("", "r", "z"), "could not get valid EC2 instance ID"},
      {doc("i-1", "", "z"), "could not get valid EC2 region"},
      {doc("i-1", "r", ""), "could not get valid EC2 availavility zone"},
      {doc("i-1", "r", "z"), ""},
  };
  for (const auto& tc : cases) {
    auto svc = std::make_shared<cannedEC2Metadata>();
    svc->doc = tc.doc;
    // The provider is a temporary and is gone after this statement; the record stays valid because
    // the result shares ownership of it.
    auto m = ec2MetadataProvider(svc).getMetadata(util::Context::Background());
    if (tc.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ((*m)->GetInstanceID(), "i-1");
      EXPECT_EQ((*m)->GetRegion(), "r");
      EXPECT_EQ((*m)->GetAvailabilityZone(), "z");
    } else {
      ASSERT_FALSE(m);
      // The underlying error is deliberately not part of the message.
      EXPECT_EQ(m.error().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace vellomir::cloud
