/*
 * Checks how ApiCaller::Call retries, signs, waits and reports failures, by running it against
 * loopback HTTP servers and then looking at the requests that arrived, the error chain and the
 * retry quota left. Fixture joins a scripted handler, counted credentials and a back-off sleep
 * that takes no time. The dropped-connection tests go through EfsClient and the OpenSSL transport
 * to a fake AWS server that closes connections on request. ParseApiError is tested directly on
 * hand-built responses. Handlers run on server threads, so counters they change are atomic.
 */
#include "pkg/cloud/aws/api_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cloud/aws/api_call_test_http.h"
#include "pkg/cloud/aws/efs_client.h"
#include "pkg/http/openssl_http_client.h"
#include "test/fakes/fake_aws_server.h"

namespace vellomir::aws {
namespace {

using namespace std::chrono_literals;
using testing::HttplibClient;
using testing::RecordingServer;
using testing::StaticCredentials;

// The request is left unsigned. Call takes it by const reference and signs a copy for each
// attempt, so a retry starts again from the same unsigned request.
http::HttpRequest Get(std::string url) {
  http::HttpRequest req;
  req.url = std::move(url);
  return req;
}

// Returned as the concrete type so that tests can read calls(). The session token is set because
// SignsEveryAttempt expects it to reach the server as a header of its own.
std::shared_ptr<StaticCredentials> TestCredentials() {
  return std::make_shared<StaticCredentials>(Credentials{.access_key_id = "AKIDEXAMPLE",
                                                         .secret_access_key = "secret",
                                                         .session_token = "session",
                                                         .expiration = std::nullopt,
                                                         .source = "test"});
}

// The adaptive mode on a clock that only its own waits move, so rate-limiter waits take
// no wall time.
std::shared_ptr<Retryer> AdaptiveOnFakeTime() {
  // Both lambdas below share ownership of this time point, so it lives as long as the retryer
  // does. A wait of 2 s moves it from 1000 s to 1002 s, and the rate limiter then sees the time it
  // waited for as passed.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::seconds(1000));
  return std::make_shared<AdaptiveRetryer>(AdaptiveRetryerOptions{
      .standard = {.max_attempts = 5},
      .now = [now] { return *now; },
      .sleep =
          [now](const util::Context& ctx, std::chrono::nanoseconds d) {
            *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
            return !ctx.Done();
          }});
}

// A caller whose back-off sleeps only record their length.
struct Fixture {
  explicit Fixture(RecordingServer::Handler handler)
      : server(std::move(handler)),
        credentials(TestCredentials()),
        caller(std::make_shared<HttplibClient>(), credentials,
               ApiCaller::Service{
                   .id = "EFS", .signing_name = "elasticfilesystem", .region = "us-west-2"},
               [this](const util::Context& ctx, std::chrono::nanoseconds d) {
                 // Only back-off sleeps are recorded here. Rate-limiter waits of an adaptive
                 // retryer go through the sleep function given to that retryer, so they do not add
                 // to the count.
                 delays.push_back(d);
                 // False means the context ended during the wait, as a real sleep cut short would
                 // report it.
                 return !ctx.Done();
               }) {}

  util::Result<http::HttpResponse> Call(Retryer& retryer,
                                        const util::Context& ctx = util::Context::Background()) {
    return caller.Call(ctx, "DescribeAccessPoints", Get(server.url() + "/x"), retryer);
  }

  RecordingServer server;
  std::shared_ptr<StaticCredentials> credentials;
  ApiCaller caller;
  // Declared last and so built after the caller whose sleep function writes to it; that function
  // may run only once the fixture is complete.
  std::vector<std::chrono::nanoseconds> delays;
};

// Status and code are captured by value because the handler runs long after this function has
// returned. The code is put in the JSON body and not in a header, so these tests also depend on
// ParseApiError reading "__type".
RecordingServer::Handler Answer(int status, std::string code) {
  return [status, code](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("x-amzn-RequestId", "req-1");
    res.set_content(R"({"__type":")" + code + R"(","message":"no"})", "application/json");
  };
}

// Errors worth retrying use up the mode's whole allowance: 3 attempts by default in standard mode,
// 5 as AdaptiveOnFakeTime sets it. Refusals end after one attempt in both modes, and their text
// goes straight to the response error with no word about attempts.
TEST(ApiCallerTest, AttemptsPerModeAndError) {
  const struct {
    const char* name;
    // A factory rather than a retryer, so that each row starts with a full quota and a fresh rate
    // limiter.
    std::function<std::shared_ptr<Retryer>()> retryer;
    int status;
    const char* code;
    int attempts;
    const char* text_after_operation;
  } cases[] = {
      {"standard, server error", [] { return std::make_shared<StandardRetryer>(); }, 500,
       "InternalFailure", 3, "exceeded maximum number of attempts, 3, https response error"},
      {"adaptive, throttled", AdaptiveOnFakeTime, 400, "ThrottlingException", 5,
       "exceeded maximum number of attempts, 5, https response error"},
      {"standard, validation", [] { return std::make_shared<StandardRetryer>(); }, 400,
       "ValidationException", 1, "https response error StatusCode: 400"},
      {"adaptive, access denied", AdaptiveOnFakeTime, 403, "AccessDeniedException", 1,
       "https response error StatusCode: 403"},
  };
  for (const auto& c : cases) {
    Fixture f(Answer(c.status, c.code));
    auto retryer = c.retryer();
    auto result = f.Call(*retryer);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(f.server.seen().size(), static_cast<size_t>(c.attempts)) << c.name;
    EXPECT_EQ(f.credentials->calls(), c.attempts) << c.name << ": fresh credentials per attempt";
    // Back-off falls between attempts and not after the last one: 5 attempts give 4 sleeps, and a
    // single attempt gives none.
    EXPECT_EQ(f.delays.size(), static_cast<size_t>(c.attempts - 1)) << c.name;
    const std::string& text = result.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The full text goes on with the request ID and the service's message.
    EXPECT_EQ(
        text.rfind(
            std::string("operation error EFS: DescribeAccessPoints, ") + c.text_after_operation, 0),
        0u)
        << c.name << ": " << text;
    // The retry wording is wrapped around the service's answer, and callers that classify errors
    // need to find that answer underneath.
    const auto* api = util::As<ApiError>(result.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->code, c.code) << c.name;
    EXPECT_EQ(api->http_status, c.status) << c.name;
    EXPECT_EQ(api->request_id, "req-1") << c.name;
  }
}

// A failed call says whether one of its attempts may have been carried out: a server error
// leaves that open, refusals and throttles do not.
TEST(ApiCallerTest, MarksCallsWhoseAttemptsMayHaveTakenEffect) {
  const struct {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // one per attempt, the last repeats
    bool unconfirmed;
  } cases[] = {
      {"refused", {{400, "ValidationException"}}, false},
      {"throttled, then refused",
       {{400, "ThrottlingException"}, {400, "ValidationException"}},
       false},
      {"server error, then refused",
       {{500, "InternalFailure"}, {400, "ValidationException"}},
       true},
      {"server errors until the attempts are used up", {{503, "ServiceUnavailable"}}, true},
  };
  for (const auto& c : cases) {
    // Declared before the fixture because the handler refers to it: the fixture is destroyed
    // first, which stops the server while the counter still exists.
    std::atomic<size_t> calls = 0;
    Fixture f([&](const httplib::Request& req, httplib::Response& res) {
      // The index is the count before the increment, held at the last entry: with two answers,
      // requests 1, 2 and 3 get entries 0, 1 and 1.
      const auto& [status, code] = c.answers[std::min(calls++, c.answers.size() - 1)];
      Answer(status, code)(req, res);
    });
    // Allows 5 attempts, so the last row gets the same 503 five times before the call gives up.
    auto retryer = AdaptiveOnFakeTime();
    auto result = f.Call(*retryer);
    ASSERT_FALSE(result) << c.name;
    // The mark belongs to the whole call and not to its last attempt. With a 500 followed by a
    // 400, the final error is a plain refusal, yet the first attempt may have taken effect, so the
    // mark must remain.
    EXPECT_EQ(util::As<UnconfirmedAttempt>(result.error()) != nullptr, c.unconfirmed) << c.name;
    EXPECT_NE(util::As<ApiError>(result.error()), nullptr) << c.name << ": the chain stays";
  }
}

TEST(ApiCallerTest, SignsEveryAttempt) {
  // The 2xx status decides the outcome, so the error body that Answer still writes plays no part.
  Fixture f(Answer(200, "unused"));
  StandardRetryer retryer;
  ASSERT_TRUE(f.Call(retryer));
  const auto seen = f.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto auth = seen[0].headers.find("Authorization");
  ASSERT_NE(auth, seen[0].headers.end());
  EXPECT_EQ(auth->second.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u);
  // The credential scope carries the region and the signing name of the Service, not its id "EFS",
  // which is only for messages.
  EXPECT_NE(auth->second.find("/us-west-2/elasticfilesystem/aws4_request"), std::string::npos);
  EXPECT_EQ(seen[0].headers.count("X-Amz-Security-Token"), 1u);
}

// A success after retries refunds the retry that succeeded; failed retries stay spent.
TEST(ApiCallerTest, SucceedsAfterRetries) {
  std::atomic<int> calls = 0;
  Fixture f([&](const httplib::Request& req, httplib::Response& res) {
    // Requests 1 and 2 get a 503 and the third gets an empty JSON object, which stays within the
    // default limit of 3 attempts.
    if (++calls < 3) return Answer(503, "ServiceUnavailable")(req, res);
    res.set_content("{}", "application/json");
  });
  StandardRetryer retryer;
  auto result = f.Call(retryer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(calls, 3);
  // The quota starts at 500 and each retry takes 5, which leaves 490; the third attempt succeeds
  // and gives its 5 back.
  EXPECT_EQ(retryer.AvailableQuota(), 495);
}

TEST(ApiCallerTest, RetryQuotaExhausted) {
  Fixture f(Answer(500, "InternalFailure"));
  // The limit of 10 attempts keeps the quota as the only thing that can stop the call. The first
  // retry takes 5 of the 7 tokens, the second finds 2 where it needs 5, so two requests reach the
  // server.
  StandardRetryer retryer(StandardRetryerOptions{.max_attempts = 10, .retry_quota = 7});
  auto result = f.Call(retryer);
  ASSERT_FALSE(result);
  EXPECT_EQ(f.server.seen().size(), 2u);
  EXPECT_EQ(result.error().message(),
            "operation error EFS: DescribeAccessPoints, failed to get rate limit token, retry "
            "quota exceeded, 2 available, 5 requested");
  // The text speaks only of the quota, but the service's last answer must still be found in the
  // chain.
  ASSERT_NE(util::As<ApiError>(result.error()), nullptr);
}

TEST(ApiCallerTest, ContextDeadlineEndsTheBackoffSleep) {
  RecordingServer server(Answer(500, "InternalFailure"));
  // The real sleep; the first back-off would last 2 s * 0.99.
  ApiCaller caller(std::make_shared<HttplibClient>(), TestCredentials(),
                   ApiCaller::Service{.id = "EFS", .signing_name = "s", .region = "r"});
  // A fixed random value makes the back-off 1.98 s, far beyond the 100 ms deadline, so the
  // deadline falls within the sleep and not within a request.
  StandardRetryer retryer(StandardRetryerOptions{.random = [] { return 0.99; }});
  auto result = caller.Call(util::Context::Background().WithTimeout(100ms), "Op",
                            Get(server.url() + "/"), retryer);
  ASSERT_FALSE(result);
  // A second request would mean that the sleep ran to its end or that its early return was
  // ignored.
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(result.error().message().rfind(
                "operation error EFS: Op, request canceled, context deadline exceeded, last "
                "attempt: https response error StatusCode: 500",
                0),
            0u)
      << result.error();
  ASSERT_NE(util::As<ApiError>(result.error()), nullptr);
}

TEST(ApiCallerTest, CredentialFailureSendsNothing) {
  struct NoCredentials : CredentialsProvider {
    util::Result<Credentials> Retrieve(const util::Context&) override {
      return util::Failf("no EC2 IMDS role found");
    }
  };
  // The server would answer 200, so if a request were sent without credentials, the call would
  // succeed and the test would notice.
  RecordingServer server(Answer(200, ""));
  ApiCaller caller(std::make_shared<HttplibClient>(), std::make_shared<NoCredentials>(),
                   ApiCaller::Service{.id = "EFS", .signing_name = "s", .region = "r"});
  StandardRetryer retryer;
  auto result = caller.Call(util::Context::Background(), "Op", Get(server.url() + "/"), retryer);
  ASSERT_FALSE(result);
  // The text has no "exceeded maximum number of attempts", which shows that the failure ended the
  // call at once instead of being retried.
  EXPECT_EQ(result.error().message(),
            "operation error EFS: Op, failed to retrieve credentials: no EC2 IMDS role found");
  EXPECT_TRUE(server.seen().empty());
}

// EFS calls through the whole AWS layer (EFS client, signer, retry policy, HTTP transport)
// against the fake AWS server, with connections that close before any answer.
class DroppedConnectionTest : public ::testing::Test {
 protected:
  DroppedConnectionTest() {
    // The same key pair that NewClient signs with; the two places must be changed together.
    aws_.AddAccessKey("AKIDDROPTEST", "drop-test-secret");
    aws_.AddFileSystem({.file_system_id = "fs-0123", .mount_targets = {}});
  }

  // A client of its own for each call: the transport itself resends a request whose
  // kept-alive connection turns out closed, which would hide a drop from the retry policy.
  // Back-off sleeps are skipped.
  EfsClient NewClient() {
    return EfsClient(
        std::make_shared<http::OpenSslHttpClient>(),
        std::make_shared<StaticCredentials>(Credentials{.access_key_id = "AKIDDROPTEST",
                                                        .secret_access_key = "drop-test-secret",
                                                        .session_token = "",
                                                        .expiration = std::nullopt,
                                                        .source = "test"}),
        aws_.Region(), aws_.Url(),
        [](const util::Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); });
  }
  // The retryer is shared with the test, which reads its remaining quota after the call.
  std::vector<CallOption> With(std::shared_ptr<StandardRetryer> retryer) {
    return {[retryer](CallOptions& o) { o.retryer = retryer; }};
  }
  // Gives one status for each request the fake server logged, in order; a request whose connection
  // was dropped shows up as 0.
  std::vector<int> AnswerStatuses() {
    std::vector<int> statuses;
    for (const auto& r : aws_.Requests()) statuses.push_back(r.status);
    return statuses;
  }

  fakes::FakeAwsServer aws_;
  util::Context ctx_ = util::Context::Background();
};

// Verifies that a CreateAccessPoint whose connections drop twice succeeds on the third
// attempt, creates one access point, and pays for its retries like any other.
TEST_F(DroppedConnectionTest, RetriedUntilAnAnswerComes) {
  // Two drops are one fewer than the default 3 attempts, so the last attempt allowed is the one
  // that gets through.
  aws_.InjectConnectionDrops(fakes::FakeAwsServer::kCreateAccessPoint, 2);
  auto retryer = std::make_shared<StandardRetryer>();
  auto created = NewClient().CreateAccessPoint(
      ctx_, {.client_token = "token-1", .file_system_id = "fs-0123"}, With(retryer));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(AnswerStatuses(), (std::vector<int>{0, 0, 200}));
  // Three requests arrived with one client token; more than one access point here would mean that
  // a dropped attempt had been carried out as well.
  ASSERT_EQ(aws_.AccessPoints().size(), 1u);
  EXPECT_EQ(created->access_point_id, aws_.AccessPoints()[0].access_point_id);
  // Two retries of 5 tokens; the one that succeeded is refunded.
  EXPECT_EQ(retryer->AvailableQuota(), 495);
}

// Verifies that a DeleteAccessPoint whose every attempt is dropped fails once the attempts
// are used up, with the broken connection as its cause, and deletes nothing.
TEST_F(DroppedConnectionTest, FailsWhenTheAttemptsAreUsedUp) {
  const std::string id = aws_.AddAccessPoint({.file_system_id = "fs-0123"});
  // As many drops as the default number of attempts, so none of them gets an answer.
  aws_.InjectConnectionDrops(fakes::FakeAwsServer::kDeleteAccessPoint, 3);
  auto retryer = std::make_shared<StandardRetryer>();
  auto deleted = NewClient().DeleteAccessPoint(ctx_, {.access_point_id = id}, With(retryer));
  ASSERT_FALSE(deleted.has_value());
  const std::string& text = deleted.error().message();
  EXPECT_TRUE(text.starts_with(
      "operation error EFS: DeleteAccessPoint, exceeded maximum number of attempts, 3, "
      "DELETE " +
      aws_.Url()))
      << text;
  EXPECT_TRUE(text.ends_with(": Empty reply from server")) << text;
  const auto* transport = util::As<http::TransportError>(deleted.error());
  ASSERT_NE(transport, nullptr) << text;
  EXPECT_EQ(transport->kind, http::TransportError::Kind::kConnectionLost);
  // The fake server deletes nothing on a drop, but the client cannot know that: a request that
  // went out and got no answer has to count as possibly done.
  EXPECT_NE(util::As<UnconfirmedAttempt>(deleted.error()), nullptr)
      << "the service may have deleted it before the connection closed";
  EXPECT_EQ(AnswerStatuses(), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(aws_.GetAccessPoint(id).has_value());
  // Two retries took 5 tokens each from 500, and with no success nothing is refunded.
  EXPECT_EQ(retryer->AvailableQuota(), 490);

  // The drops are used up: the next call is answered.
  ASSERT_TRUE(NewClient().DeleteAccessPoint(ctx_, {.access_point_id = id}, With(retryer)));
  // Shows that the access point could be deleted all along and that only the drops had kept it.
  EXPECT_FALSE(aws_.GetAccessPoint(id).has_value());
}

TEST(ParseApiErrorTest, Classification) {
  const struct {
    const char* name;
    int status;
    // Names are in lower case, as HttplibClient also stores them in a response.
    std::map<std::string, std::string> headers;
    std::string body;
    const char* code;
    const char* message;
  } cases[] = {
      {"header wins over body",
       400,
       {{"x-amzn-errortype", "AccessPointNotFound:http://internal.amazon.com/"}},
       R"({"__type":"Other","message":"gone"})",
       "AccessPointNotFound",
       "gone"},
      {"__type with namespace",
       400,
       {},
       R"({"__type":"com.amazonaws.efs#FileSystemNotFound","Message":"no fs"})",
       "FileSystemNotFound",
       "no fs"},
      {"code member",
       400,
       {},
       R"({"code":"AccessDeniedException","message":"denied"})",
       "AccessDeniedException",
       "denied"},
      {"ErrorCode member",
       409,
       {},
       R"({"ErrorCode":"AccessPointAlreadyExists"})",
       "AccessPointAlreadyExists",
       ""},
      {"HTML page",
       502,
       {},
       "<html><body>\n<h1>502 Bad Gateway</h1></body></html>",
       "UnknownError",
       "HTTP 502 answer with a body that is not valid JSON: <html><body> <h1>502 Bad "
       "Gateway</h1></body></html>"},
      {"truncated JSON",
       400,
       {},
       R"({"__type":"Throttl)",
       "UnknownError",
       R"(HTTP 400 answer with a body that is not valid JSON: {"__type":"Throttl)"},
      {"truncated JSON, code in header",
       400,
       {{"x-amzn-errortype", "ThrottlingException"}},
       R"({"message":"sl)",
       "ThrottlingException",
       R"(HTTP 400 answer with a body that is not valid JSON: {"message":"sl)"},
      {"empty body", 503, {}, "", "UnknownError", "HTTP 503 answer with an empty body"},
      {"JSON but not an object",
       500,
       {},
       "[1,2]",
       "UnknownError",
       "HTTP 500 answer with a JSON body that is not an object: [1,2]"},
      {"members of the wrong type",
       400,
       {},
       R"({"__type":7,"message":["x"]})",
       "UnknownError",
       "HTTP 400 answer with no error code or message"},
  };
  // A code found in the header survives an unreadable body, while the message still describes that
  // body. Members of the wrong type count as absent: a numeric "__type" gives "UnknownError". A
  // line break in the HTML page becomes a space, which keeps the message on one line.
  for (const auto& c : cases) {
    http::HttpResponse resp{.status = c.status, .headers = c.headers, .body = c.body};
    // Set for every row, since the request ID comes from a header and must be reported even when
    // the body cannot be read.
    resp.headers["x-amzn-requestid"] = "abc";
    const ApiError api = ParseApiError(resp);
    EXPECT_EQ(api.code, c.code) << c.name;
    EXPECT_EQ(api.message, c.message) << c.name;
    EXPECT_EQ(api.http_status, c.status) << c.name;
    EXPECT_EQ(api.request_id, "abc") << c.name;
  }
}

}  // namespace
}  // namespace vellomir::aws
