/*
 * Tests the STS code at two levels. ParseStsResponse, ParseIso8601 and StsBackoffCap are called
 * directly with values, while StsClient talks over HTTP to a loopback server run by the fixture.
 * The server's handler answers with the same XML that the parsing tests use and records each
 * request, and the tests inspect those records once the client call has returned. Retries pause
 * for real, so the retry test can take a few seconds.
 */
#include "pkg/cloud/aws/sts_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/http/openssl_http_client.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::aws {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each credential element stands on a line of its own, which Without relies on. The secret and the
// token both start with "temp-", the marker that the malformed-answer test looks for in error
// messages.
constexpr char kAssumeRoleOk[] =
    R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <Credentials>
      <AccessKeyId>ASIATEMP</AccessKeyId>
      <SecretAccessKey>temp-secret</SecretAccessKey>
      <SessionToken>temp-token</SessionToken>
      <Expiration>2030-01-02T03:04:05Z</Expiration>
    </Credentials>
  </AssumeRoleResult>
  <ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata>
</AssumeRoleResponse>)";

// RequestId stands beside Error, not inside it. Answer sets no headers, so this element is where
// the request ID in the error comes from.
constexpr char kAccessDenied[] =
    R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed to assume</Message></Error>
  <RequestId>req-2</RequestId>
</ErrorResponse>)";

// `xml` without the element `name` (which must appear once, on one line).
std::string Without(const std::string& xml, const std::string& name) {
  // In this regex syntax '.' does not match a line break, so the greedy ".*" cannot run past the
  // element's line.
  return std::regex_replace(xml, std::regex("<" + name + ">.*</" + name + ">"), "");
}

http::HttpResponse Answer(int status, std::string body) {
  http::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ParseStsResponseTest, ReadsCredentials) {
  auto creds = ParseStsResponse("AssumeRole", Answer(200, kAssumeRoleOk));
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "ASIATEMP");
  EXPECT_EQ(creds->secret_access_key, "temp-secret");
  EXPECT_EQ(creds->session_token, "temp-token");
  ASSERT_TRUE(creds->expiration);
  // The year 2030 starts at 1893456000 in UTC; one day (86400), 3 h (10800) and 4 min 5 s (245)
  // more give 1893553445.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*creds->expiration), 1893553445);
}

TEST(ParseStsResponseTest, ServiceErrorBecomesApiError) {
  auto creds = ParseStsResponse("AssumeRole", Answer(403, kAccessDenied));
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().message(),
            "operation error STS: AssumeRole, https response error StatusCode: 403, RequestID: "
            "req-2, api error AccessDenied: not allowed to assume");
  // Finding the detail shows that the wrapping done for the message keeps the ApiError reachable.
  const ApiError* api = util::As<ApiError>(creds.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "AccessDenied");
  EXPECT_EQ(api->http_status, 403);
  EXPECT_EQ(api->request_id, "req-2");
}

// Whatever arrives, the answer is an error that says what went wrong, never a crash or
// credentials made of nothing.
TEST(ParseStsResponseTest, MalformedAnswersGiveClearErrors) {
  std::string ok(kAssumeRoleOk);
  // The want field is a part of the message, not the whole. Cutting the good answer in half leaves
  // elements open, and the first 60 characters of the error document end inside the root's xmlns
  // attribute, so neither can be parsed.
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {"empty 200", 200, "", "not XML"},
      {"bad xml", 200, "<AssumeRoleResponse><AssumeRoleResult>", "not XML"},
      {"truncated", 200, ok.substr(0, ok.size() / 2), "not XML"},
      {"html page", 200, "<html><body><h1>Proxy login</h1></body></html>",
       "no AssumeRoleResponse/AssumeRoleResult/Credentials element"},
      {"wrong action", 200, "<OtherResponse/>", "no AssumeRoleResponse"},
      {"missing key ID", 200, Without(ok, "AccessKeyId"),
       "element Credentials/AccessKeyId is missing"},
      {"missing secret", 200, Without(ok, "SecretAccessKey"),
       "element Credentials/SecretAccessKey is missing"},
      {"missing token", 200, Without(ok, "SessionToken"),
       "element Credentials/SessionToken is missing"},
      {"missing expiration", 200, Without(ok, "Expiration"),
       "element Credentials/Expiration is missing"},
      {"empty secret", 200,
       std::regex_replace(ok, std::regex("<SecretAccessKey>.*</SecretAccessKey>"),
                          "<SecretAccessKey/>"),
       "element Credentials/SecretAccessKey is empty"},
      {"elements instead of text", 200,
       std::regex_replace(ok, std::regex("<SessionToken>.*</SessionToken>"),
                          "<SessionToken><Part>temp-token</Part></SessionToken>"),
       "element Credentials/SessionToken is empty"},
      {"bad expiration", 200,
       std::regex_replace(ok, std::regex("2030-01-02T03:04:05Z"), "tomorrow"),
       R"(element Credentials/Expiration: "tomorrow" is not an ISO 8601 time)"},
      {"huge year", 200,
       std::regex_replace(ok, std::regex("2030-01-02T03:04:05Z"), "99999999999-01-02T03:04:05Z"),
       "element Credentials/Expiration: "},
      {"html error page", 502, "<html><body>Bad Gateway</body></html>",
       "StatusCode: 502, RequestID: , the answer is not an STS error document"},
      {"truncated error", 400, std::string(kAccessDenied).substr(0, 60),
       "the answer is not an STS error document"},
  };
  for (const Case& c : cases) {
    auto creds = ParseStsResponse("AssumeRole", Answer(c.status, c.body));
    ASSERT_FALSE(creds) << c.name;
    EXPECT_THAT(creds.error().message(), HasSubstr(c.want)) << c.name;
    // Both secrets in the good answer contain "temp-", so this catches a message that quotes the
    // body. It matters most where one element is damaged and the others still hold their values.
    EXPECT_THAT(creds.error().message(), ::testing::Not(HasSubstr("temp-"))) << c.name;
    // An answer with a status other than 200 must carry an ApiError even if its body is HTML or
    // cut off, so callers can still act on the status.
    if (c.status != 200) {
      ASSERT_NE(util::As<ApiError>(creds.error()), nullptr) << c.name;
      EXPECT_EQ(util::As<ApiError>(creds.error())->http_status, c.status) << c.name;
    }
  }
}

TEST(ParseIso8601Test, Forms) {
  // An empty unix_ms marks text that must be refused. The two cases with offsets name the same
  // instant as the first: 05:04:05+02:00 and 23:04:05-04:00 of the day before are both 03:04:05Z.
  // The clock ends during 2262-04-11, so midnight of that day passes and midnight of the next does
  // not.
  struct Case {
    const char* text;
    std::optional<int64_t> unix_ms;
  } cases[] = {
      {"2030-01-02T03:04:05Z", 1893553445000},
      {"2030-01-02T03:04:05.250Z", 1893553445250},
      {"2030-01-02T05:04:05+02:00", 1893553445000},
      {"2030-01-01T23:04:05-04:00", 1893553445000},
      {"2030-01-02T03:04:05.123456789999Z", 1893553445123},
      {"2262-04-11T00:00:00Z", 9223286400000},
      {"2030-01-02T03:04:05", std::nullopt},   // no zone: ambiguous
      {"2262-04-12T00:00:00Z", std::nullopt},  // past what the clock holds
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:00:00Z", std::nullopt},
      {"-999-01-02T03:04:05Z", std::nullopt},
      {" 999-01-02T03:04:05Z", std::nullopt},
      {"2030-+1-02T03:04:05Z", std::nullopt},
      {"2030-02-30T03:04:05Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseIso8601(c.text);
    if (!c.unix_ms) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
              *c.unix_ms)
        << c.text;
  }
}

TEST(StsBackoffTest, CapDoublesThenStaysAtTwentySeconds) {
  // Attempt 6 is the first where doubling (32 s) passes the limit. Attempts 33, 64 and 1000 would
  // shift by 32, 63 and 999 bits, so they check that the shift count is bounded.
  struct Case {
    int attempt;
    std::chrono::nanoseconds cap;
  } cases[] = {{1, 1s}, {2, 2s}, {5, 16s}, {6, 20s}, {33, 20s}, {64, 20s}, {1000, 20s}};
  for (const auto& c : cases) EXPECT_EQ(StsBackoffCap(c.attempt), c.cap) << c.attempt;
}

// A loopback STS that records what it was sent.
class StsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before Start, so that no request can arrive without a handler.
    http_.server().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test runs on its own, hence the lock around
      // the shared members.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (failures_left_ > 0) {
        --failures_left_;
        res.status = 503;
        res.set_content("<html>busy</html>", "text/html");
        return;
      }
      std::string body = kAssumeRoleOk;
      if (req.get_param_value("Action") == "AssumeRoleWithWebIdentity") {
        // ParseStsResponse derives the element names from the action, so both the Response and the
        // Result element, opening and closing tags alike, must be renamed; $1 keeps the suffix
        // that matched.
        body = std::regex_replace(body, std::regex("AssumeRole(Response|Result)"),
                                  "AssumeRoleWithWebIdentity$1");
      }
      res.set_content(body, "text/xml");
    });
    http_.Start();
  }
  // Handlers use the members below; no call may still run when they go.
  void TearDown() override { http_.Stop(); }
  // Needs the server started, which SetUp does, for its URL. The default clock stays in use, so
  // signatures vary from run to run.
  StsClient Client() {
    return StsClient(std::make_shared<http::OpenSslHttpClient>(), http_.Url(), "eu-west-1");
  }

  // Members are destroyed in reverse order, so the server would outlive the mutex and the list its
  // handler uses; this is why TearDown stops it explicitly.
  test::LoopbackHttpServer http_;
  std::mutex mu_;
  std::vector<httplib::Request> requests_;
  // How many of the next requests get a 503 before the handler answers normally.
  int failures_left_ = 0;
};

TEST_F(StsClientTest, AssumeRoleIsSignedFormPost) {
  // The base credentials carry a session token themselves, so the request must send it along in
  // X-Amz-Security-Token.
  Credentials base{"AKIDBASE", "base-secret", "base-token", std::nullopt, "test"};
  auto creds = Client().AssumeRole(util::Context::Background(), base,
                                   "arn:aws:iam::111122223333:role/efs", "session-1");
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "ASIATEMP");
  ASSERT_EQ(requests_.size(), 1u);
  const httplib::Request& req = requests_[0];
  EXPECT_EQ(req.get_param_value("Action"), "AssumeRole");
  EXPECT_EQ(req.get_param_value("Version"), "2011-06-15");
  EXPECT_EQ(req.get_param_value("RoleArn"), "arn:aws:iam::111122223333:role/efs");
  EXPECT_EQ(req.get_param_value("RoleSessionName"), "session-1");
  EXPECT_THAT(req.get_header_value("Authorization"), HasSubstr("Credential=AKIDBASE/"));
  // The signing time is the real clock, so the signature value cannot be compared; the key ID and
  // the scope of region and service can.
  EXPECT_THAT(req.get_header_value("Authorization"), HasSubstr("/eu-west-1/sts/aws4_request"));
  EXPECT_EQ(req.get_header_value("X-Amz-Security-Token"), "base-token");
}

TEST_F(StsClientTest, WebIdentityIsUnsignedAndCarriesToken) {
  auto creds = Client().AssumeRoleWithWebIdentity(
      util::Context::Background(), "arn:aws:iam::111122223333:role/pod", "s", "oidc+token/=");
  ASSERT_TRUE(creds) << creds.error();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_FALSE(requests_[0].has_header("Authorization"));
  // The token holds '+', '/' and '=', which a form body must escape. The server decodes the field,
  // so equality shows that the token survives the round trip.
  EXPECT_EQ(requests_[0].get_param_value("WebIdentityToken"), "oidc+token/=");
}

TEST_F(StsClientTest, RetriesServerErrorsThenGivesUp) {
  // One 503 and then a success makes two requests, with a pause of up to 1 s between them.
  failures_left_ = 1;
  auto creds = Client().AssumeRoleWithWebIdentity(util::Context::Background(), "arn", "s", "t");
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(requests_.size(), 2u);

  requests_.clear();
  // More failures than the client has attempts, so it stops after three requests and reports the
  // last 503. The list was cleared first so that the count covers this call alone.
  failures_left_ = 10;
  creds = Client().AssumeRoleWithWebIdentity(util::Context::Background(), "arn", "s", "t");
  ASSERT_FALSE(creds);
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_THAT(creds.error().message(), HasSubstr("StatusCode: 503"));
}

}  // namespace
}  // namespace vellomir::aws
