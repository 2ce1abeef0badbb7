/*
 * Checks how the task metadata document is fetched and turned into instance ID, region and zone.
 * The provider tests feed it canned bodies or errors, so decoding and derivation run without a
 * network. The last test sends real requests to a fake server and steers them through the
 * environment variable, which is read anew on each fetch.
 */
#include "pkg/cloud/task_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/cloud/test_env.h"
#include "test/fakes/fake_aws_server.h"

namespace vellomir::cloud {
namespace {

const util::Context kCtx = util::Context::Background();

// Answers each fetch with the same stored result, which may be an error, and ignores the context.
class cannedTaskMetadata final : public TaskMetadataService {
 public:
  explicit cannedTaskMetadata(util::Result<std::string> body) : body_(std::move(body)) {}
  util::Result<std::string> GetTMDSV4Response(const util::Context&) override { return body_; }

 private:
  util::Result<std::string> body_;
};

TEST(TaskMetadataProviderTest, DerivesTheFactsFromTheDocument) {
  struct Case {
    std::string body;
    std::string instance, region, zone;
  };
  // The instance is what follows the last slash: "task/x" gives "x". Without a slash, rfind
  // returns npos, and adding 1 wraps to 0, so the whole text is kept; a trailing slash leaves
  // nothing. The region is the zone less its last character. Unknown members such as "Extra" are
  // ignored, and a null one reads as empty.
  const Case cases[] = {
      {R"({"Cluster":"c","TaskARN":"arn:aws:ecs:eu-west-1:1:task/prod/9f8e7d","AvailabilityZone":"eu-west-1b","Extra":[1]})",
       "9f8e7d", "eu-west-1", "eu-west-1b"},
      {R"({"TaskARN":"no-slash","AvailabilityZone":"us-east-1a"})", "no-slash", "us-east-1",
       "us-east-1a"},
      {R"({"TaskARN":"arn/ends/with/","AvailabilityZone":"us-east-1a"})", "", "us-east-1",
       "us-east-1a"},
      // No zone, so no region: the EFS client falls back to the environment's region.
      {R"({"TaskARN":"task/x","Cluster":null})", "x", "", ""},
  };
  for (const auto& tc : cases) {
    taskMetadataProvider provider(std::make_shared<cannedTaskMetadata>(tc.body));
    auto m = provider.getMetadata(kCtx);
    ASSERT_TRUE(m) << tc.body << ": " << m.error();
    EXPECT_EQ((*m)->GetInstanceID(), tc.instance) << tc.body;
    EXPECT_EQ((*m)->GetRegion(), tc.region) << tc.body;
    EXPECT_EQ((*m)->GetAvailabilityZone(), tc.zone) << tc.body;
  }
}

// A document of the wrong shape names the member at fault after the body's bytes.
TEST(TaskMetadataProviderTest, Failures) {
  struct Case {
    // A Result rather than text, so that a failed fetch fits in the same table.
    util::Result<std::string> body;
    std::string error;
  };
  // The brackets hold decimal byte values: "no" is 110 111, and an empty body gives [].
  const Case cases[] = {
      {"no",
       "unable to parse task metadata response body [110 111]: the document is not valid JSON"},
      {"", "unable to parse task metadata response body []: the document is not valid JSON"},
      {"[1]",
       "unable to parse task metadata response body [91 49 93]: the document is not an object"},
      {"\"x\"",
       "unable to parse task metadata response body [34 120 34]: the document is not an object"},
      {R"({"TaskARN":1})",
       "unable to parse task metadata response body [123 34 84 97 115 107 65 82 78 34 58 49 125]: "
       "field \"TaskARN\" is not a string"},
      {R"({"AvailabilityZone":{}})", "field \"AvailabilityZone\" is not a string"},
      {R"({"Cluster":["c"]})", "field \"Cluster\" is not a string"},
      {R"({"TaskARN":true})", "field \"TaskARN\" is not a string"},
      {util::Fail(util::Error("boom")), "unable to get TaskMetadataService boom"},
  };
  for (const auto& tc : cases) {
    taskMetadataProvider provider(std::make_shared<cannedTaskMetadata>(tc.body));
    auto m = provider.getMetadata(kCtx);
    ASSERT_FALSE(m) << tc.error;
    // Some rows give only the tail of the message, so the end is matched here and the common start
    // below.
    EXPECT_THAT(m.error().message(), ::testing::EndsWith(tc.error));
    // A failed fetch never reaches the parser, so its message lacks this prefix.
    if (tc.body) {
      EXPECT_THAT(m.error().message(),
                  ::testing::StartsWith("unable to parse task metadata response body ["));
    }
  }
}

TEST(TaskMetadataTest, FetchesTheTaskDocument) {
  fakes::FakeAwsServer aws;
  testing::ScopedEnv env;

  // An empty variable is treated like an unset one: the call fails before any request is sent.
  env.Set("ECS_CONTAINER_METADATA_URI_V4", "");
  auto unset = taskMetadata().GetTMDSV4Response(kCtx);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "unable to get taskMetadataV4 environment variable");

  // The fake server has no task document yet and answers 404.
  env.Set("ECS_CONTAINER_METADATA_URI_V4", aws.TaskMetadataUri());
  auto missing = taskMetadata().GetTMDSV4Response(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "unable to get task metadata response: incorrect status code 404");
  // The provider puts its own prefix before the fetch error, so both appear in the message.
  auto wrapped = taskMetadataProvider(std::make_shared<taskMetadata>()).getMetadata(kCtx);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(),
            "unable to get TaskMetadataService unable to get task metadata response: incorrect "
            "status code 404");

  aws.SetTaskMetadata(R"({"TaskARN":"t/1"})");
  auto body = taskMetadata().GetTMDSV4Response(kCtx);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"({"TaskARN":"t/1"})");
  // Two 404 answers and one success; the call with the empty variable sent nothing.
  EXPECT_EQ(aws.CallCount(fakes::FakeAwsServer::kTaskMetadata), 3);

  // Nothing is expected to listen on this port, so the connection itself fails. Only the start of
  // the message is matched, as the rest comes from the transport.
  env.Set("ECS_CONTAINER_METADATA_URI_V4", "http://127.0.0.1:1");
  auto refused = taskMetadata().GetTMDSV4Response(kCtx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("unable to get task metadata response: could not get data "
                                    "from http://127.0.0.1:1/task "));
}

}  // namespace
}  // namespace vellomir::cloud
