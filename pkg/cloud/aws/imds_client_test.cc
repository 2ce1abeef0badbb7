/*
 * Exercises the metadata client over real loopback connections against a small fake service, and
 * its pure helpers through tables of inputs. The fake hands out numbered tokens and counts token
 * requests, which shows whether the client reused a token or fetched one. A recording client can
 * be placed between the two to show what was sent, or that nothing was. Both helpers are used from
 * more than one thread or may be, so each locks its own mutex around its state.
 */
#include "pkg/cloud/aws/imds_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "pkg/http/openssl_http_client.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::aws {
namespace {

using ::testing::HasSubstr;

// Passes requests on and remembers them.
class RecordingHttpClient : public http::HttpClient {
 public:
  // `next_` does the real sending, so a test sees genuine answers as well as the recorded
  // requests.
  explicit RecordingHttpClient(std::shared_ptr<http::HttpClient> next) : next_(std::move(next)) {}
  util::Result<http::HttpResponse> Send(const util::Context& ctx,
                                        const http::HttpRequest& req) override {
    {
      // The lock is confined to this block, so it is not held while the request is on its way.
      std::lock_guard lock(mu_);
      sent_.push_back(req);
    }
    return next_->Send(ctx, req);
  }
  std::vector<http::HttpRequest> sent() {
    // Returns a copy, which the test can go through while further requests are being recorded.
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::shared_ptr<http::HttpClient> next_;
  std::mutex mu_;
  std::vector<http::HttpRequest> sent_;
};

// A loopback instance metadata service that insists on session tokens.
class FakeImds {
 public:
  // Registers both routes before the server starts, so no request can arrive before its handler
  // exists. The handlers run on the server's side while the test thread calls the setters, hence
  // the lock in each.
  FakeImds() {
    http_.server().Put("/latest/api/token",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu_);
                         // Counts refused requests too, and numbers the tokens: the first grant is
                         // "token-1", the next "token-2", so an old token never equals a new one.
                         ++token_requests_;
                         // A token request that does not state a lifetime is answered with 400,
                         // which the client does not retry.
                         if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
                           res.status = 400;
                           return;
                         }
                         current_token_ = "token-" + std::to_string(token_requests_);
                         res.set_header("X-aws-ec2-metadata-token-ttl-seconds", ttl_header_);
                         res.set_content(current_token_, "text/plain");
                       });
    http_.server().Get(R"(/latest/(.*))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu_);
                         // Only the latest token is accepted; granting a new one makes the one
                         // before it invalid.
                         if (req.get_header_value("X-aws-ec2-metadata-token") != current_token_) {
                           res.status = 401;
                           return;
                         }
                         // The group captures what follows "/latest/", so keys given to Set look
                         // like "meta-data/instance-id", without a leading slash.
                         auto it = paths_.find(req.matches[1]);
                         if (it == paths_.end()) {
                           res.status = 404;
                           return;
                         }
                         res.set_content(it->second, "text/plain");
                       });
    http_.Start();
  }
  // Handlers use the members below; no call may still run when they go.
  ~FakeImds() { http_.Stop(); }
  std::string Url() const { return http_.Url(); }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    paths_[path] = std::move(body);
  }
  // As after a restart of the service: tokens handed out before are no longer accepted.
  void ForgetTokens() {
    std::lock_guard lock(mu_);
    // No granted token has this text, so the client's next read with its held token gets a 401.
    current_token_ = "forgotten";
  }
  void SetTtlHeader(std::string ttl) {
    std::lock_guard lock(mu_);
    ttl_header_ = std::move(ttl);
  }
  int token_requests() {
    std::lock_guard lock(mu_);
    return token_requests_;
  }

 private:
  test::LoopbackHttpServer http_;
  std::mutex mu_;
  std::map<std::string, std::string> paths_;
  std::string current_token_;
  // The lifetime the client asks for by default, so unless a test changes it the service grants
  // exactly what was requested.
  std::string ttl_header_ = "21600";
  int token_requests_ = 0;
};

// A loopback port with nothing listening: connections are refused at once.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets bind choose a free one; getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // listen was never called, and closing the socket releases the port as well.
  close(fd);
  return ntohs(addr.sin_port);
}

// Changes the endpoint alone, so the tests run with the default limits: three attempts, 250 ms to
// connect and 750 ms per attempt.
ImdsOptions OptionsFor(std::string endpoint) {
  ImdsOptions options;
  options.endpoint = std::move(endpoint);
  return options;
}

// Three reads through different public methods must share a single token request.
TEST(ImdsClientTest, ReusesOneSessionToken) {
  FakeImds imds;
  imds.Set("meta-data/instance-id", "i-0123456789abcdef0");
  // The document also has a "version" member, which the client does not read and must tolerate.
  imds.Set("dynamic/instance-identity/document",
           R"({"instanceId":"i-0123456789abcdef0","region":"eu-west-1",
               "availabilityZone":"eu-west-1b","accountId":"111122223333","version":"2017-09-30"})");
  ImdsClient client(std::make_shared<http::OpenSslHttpClient>(), OptionsFor(imds.Url()));
  auto ctx = util::Context::Background();

  EXPECT_TRUE(client.IsAvailable(ctx));
  auto id = client.GetMetadata(ctx, "instance-id");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "i-0123456789abcdef0");
  auto doc = client.GetInstanceIdentityDocument(ctx);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->instance_id, "i-0123456789abcdef0");
  EXPECT_EQ(doc->region, "eu-west-1");
  EXPECT_EQ(doc->availability_zone, "eu-west-1b");
  EXPECT_EQ(doc->account_id, "111122223333");
  // The first read fetched the token; its 21600 s lifetime leaves the other two well inside the
  // renewal time.
  EXPECT_EQ(imds.token_requests(), 1);
}

// Token, metadata and credential requests alike go straight to the service: the transport
// is told never to use a proxy for them.
TEST(ImdsClientTest, EveryRequestIsDirect) {
  FakeImds imds;
  // The line break at the end has to be trimmed from the role name, or the credentials path below
  // would not be found.
  imds.Set("meta-data/iam/security-credentials/", "node-role\n");
  imds.Set("meta-data/iam/security-credentials/node-role", "{}");
  auto recorder =
      std::make_shared<RecordingHttpClient>(std::make_shared<http::OpenSslHttpClient>());
  ImdsClient client(recorder, OptionsFor(imds.Url()));
  auto ctx = util::Context::Background();
  auto role = client.GetIamRoleName(ctx);
  ASSERT_TRUE(role) << role.error();
  ASSERT_TRUE(client.GetIamCredentialsDocument(ctx, *role));
  auto sent = recorder->sent();
  // The token is fetched once and reused for the second read, which makes three requests rather
  // than four.
  ASSERT_EQ(sent.size(), 3u);  // token, role list, role credentials
  for (const auto& req : sent) EXPECT_TRUE(req.direct) << req.method << " " << req.url;
}

// A role name becomes a URL path segment: names that would reach another resource are refused
// before any request is sent.
TEST(ImdsClientTest, RoleNamesThatLeaveTheirPathAreRefused) {
  FakeImds imds;
  auto recorder =
      std::make_shared<RecordingHttpClient>(std::make_shared<http::OpenSslHttpClient>());
  ImdsClient client(recorder, OptionsFor(imds.Url()));
  // The two dot names are refused by an exact comparison, since "." is an allowed character
  // elsewhere in a name; the others contain a character outside the allowed set.
  for (std::string role : {".", "..", "a/b", "a?b", "a#b", "a b"}) {
    auto doc = client.GetIamCredentialsDocument(util::Context::Background(), role);
    ASSERT_FALSE(doc) << role;
    // The whole message is compared, so the name must appear in it quoted.
    EXPECT_EQ(
        doc.error().message(),
        fmt::format("EC2 IMDS: the instance profile role name \"{}\" is not a valid role name",
                    role));
  }
  // Not even a token request goes out, because the name is checked before Get is entered.
  EXPECT_TRUE(recorder->sent().empty());
}

// A lifetime longer than the one asked for is not believed: the token is kept for the time
// asked for, and the clock arithmetic never sees the service's number.
TEST(ImdsClientTest, HugeTokenLifetimeIsNotBelieved) {
  FakeImds imds;
  imds.Set("meta-data/instance-id", "i-1");
  // The largest 64-bit value still parses as a number, so it reaches the comparison with the 21600
  // s asked for and loses. Added to a clock reading it would overflow.
  imds.SetTtlHeader("9223372036854775807");
  ImdsClient client(std::make_shared<http::OpenSslHttpClient>(), OptionsFor(imds.Url()));
  auto ctx = util::Context::Background();
  // An expiry that had wrapped into the past would make the second read fetch another token.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.GetMetadata(ctx, "instance-id"));
  EXPECT_EQ(imds.token_requests(), 1);
}

// The second read sends "token-1", gets a 401, drops it, obtains "token-2" and succeeds, all
// within one call that the caller sees as a plain success.
TEST(ImdsClientTest, FetchesNewTokenWhenRefused) {
  FakeImds imds;
  imds.Set("meta-data/instance-id", "i-1");
  ImdsClient client(std::make_shared<http::OpenSslHttpClient>(), OptionsFor(imds.Url()));
  auto ctx = util::Context::Background();
  ASSERT_TRUE(client.GetMetadata(ctx, "instance-id"));
  imds.ForgetTokens();
  auto id = client.GetMetadata(ctx, "instance-id");
  ASSERT_TRUE(id) << id.error();
  // One request for the first read and one for the renewal; more would mean that the renewed token
  // was not kept.
  EXPECT_EQ(imds.token_requests(), 2);
}

TEST(ImdsClientTest, ErrorsNameThePath) {
  FakeImds imds;
  // Served with status 200, so the failure comes from decoding and not from the transport.
  imds.Set("dynamic/instance-identity/document", "<html>not json</html>");
  ImdsClient client(std::make_shared<http::OpenSslHttpClient>(), OptionsFor(imds.Url()));
  auto ctx = util::Context::Background();
  // This path was never set, so the fake answers 404, which is passed on after a single attempt.
  auto missing = client.GetMetadata(ctx, "placement/region");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("/latest/meta-data/placement/region: status code 404"));
  auto doc = client.GetInstanceIdentityDocument(ctx);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), HasSubstr("the instance identity document is not JSON"));
  // A missing role list is an error as well, not an empty role name.
  auto role = client.GetIamRoleName(ctx);
  ASSERT_FALSE(role);
}

// Unreachable service: every attempt is bounded by the short limits and the client gives up
// after its attempts, so the availability probe answers "no" instead of hanging.
TEST(ImdsClientTest, UnreachableServiceFailsWithinItsLimits) {
  auto recorder =
      std::make_shared<RecordingHttpClient>(std::make_shared<http::OpenSslHttpClient>());
  // A refused connection is a transport failure that is not a cancellation, so it uses up all the
  // attempts. Between them lie two random pauses of at most 1 s each.
  ImdsClient client(recorder, OptionsFor("http://127.0.0.1:" + std::to_string(ClosedPort())));
  EXPECT_FALSE(client.IsAvailable(util::Context::Background()));
  auto sent = recorder->sent();
  ASSERT_EQ(sent.size(), 3u);  // the token request, tried three times
  for (const auto& req : sent) {
    // Without a token no GET may follow, so each recorded request is the token request.
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.connect_timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(750));
  }
  // The earlier failure is not remembered: this call makes its own attempts and reports the step
  // that failed.
  auto id = client.GetMetadata(util::Context::Background(), "instance-id");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), HasSubstr("cannot get a session token"));
}

// Checks first how the variable is read, then what the resulting option does to a client.
TEST(ImdsClientTest, DisableSwitch) {
  // Only the word "true" disables access, in any letter case; "1" and "yes" do not.
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},
               {"1", false},   {"yes", false}, {"", false},    {"false", false}};
  for (const auto& c : cases) {
    // Other variables read as empty, which leaves the remaining options at their defaults.
    Environment env = [&](std::string_view name) {
      return name == "AWS_EC2_METADATA_DISABLED" ? std::string(c.value) : std::string();
    };
    EXPECT_EQ(ImdsOptionsFrom(env).disabled, c.disabled) << c.value;
  }

  // Disabled: no request at all, even to a service that would answer.
  FakeImds imds;
  // The fake holds an answer for this path, so a failure can only come from the switch.
  imds.Set("meta-data/instance-id", "i-1");
  auto recorder =
      std::make_shared<RecordingHttpClient>(std::make_shared<http::OpenSslHttpClient>());
  ImdsOptions options = OptionsFor(imds.Url());
  options.disabled = true;
  ImdsClient client(recorder, options);
  EXPECT_FALSE(client.IsAvailable(util::Context::Background()));
  auto id = client.GetMetadata(util::Context::Background(), "instance-id");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), HasSubstr("disabled by AWS_EC2_METADATA_DISABLED"));
  // The check precedes the token request, so the recorder stays empty after both calls.
  EXPECT_TRUE(recorder->sent().empty());
}

TEST(ImdsBackoffTest, CapDoublesThenStaysAtTheMaximum) {
  using std::chrono::milliseconds;
  // The first three rows stay below the 5 s maximum and show the doubling. Attempts 33, 64 and
  // 1000 would shift by 32, 63 and 999 without the limit of 30 doublings, the last being undefined
  // for a 64-bit value.
  struct Case {
    int attempt;
    milliseconds cap;
  } cases[] = {{1, milliseconds(1000)},  {2, milliseconds(2000)},  {3, milliseconds(4000)},
               {33, milliseconds(5000)}, {64, milliseconds(5000)}, {1000, milliseconds(5000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(ImdsBackoffCap(c.attempt, milliseconds(5000)), c.cap) << c.attempt;
  }
  // The client's own maximum of one second caps every pause.
  EXPECT_EQ(ImdsBackoffCap(1000, ImdsOptions().max_backoff), milliseconds(1000));
}

// Fields that are present but not text fail the read and are named; absent and null ones
// read as empty, and the caller decides which it needs.
TEST(ParseInstanceIdentityDocumentTest, FieldsAreTypeChecked) {
  // The first row mixes a number, a null and an array into members that are not read, and must
  // still succeed. The others include cut-off JSON, valid JSON that is not an object, and one
  // wrongly typed member at a time.
  struct Case {
    const char* body;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"instanceId":"i-1","region":"eu-west-1","availabilityZone":"eu-west-1a",
           "version":2017,"devpayProductCodes":null,"marketplaceProductCodes":["x"]})",
       nullptr},
      {R"({"instanceId":"i-1","region":null})", nullptr},
      {"", "the instance identity document is not JSON"},
      {R"({"instanceId":"i-1")", "the instance identity document is not JSON"},
      {"null", "the instance identity document is not a JSON object but null"},
      {R"([{"instanceId":"i-1"}])",
       "the instance identity document is not a JSON object but array"},
      {R"({"instanceId":17})", R"(field "instanceId" is not a string)"},
      {R"({"instanceId":"i-1","region":["eu-west-1"]})", R"(field "region" is not a string)"},
      {R"({"instanceId":"i-1","availabilityZone":{"name":"a"}})",
       R"(field "availabilityZone" is not a string)"},
      {R"({"instanceId":"i-1","accountId":111122223333111122223333111122223333})",
       R"(field "accountId" is not a string)"},
      {R"({"instanceId":"i-1","privateIp":false})", R"(field "privateIp" is not a string)"},
  };
  for (const auto& c : cases) {
    auto doc = ParseInstanceIdentityDocument(c.body);
    // Every valid row has "i-1" as its instance id, so a single check serves them all.
    if (c.error == nullptr) {
      ASSERT_TRUE(doc) << c.body << ": " << doc.error();
      EXPECT_EQ(doc->instance_id, "i-1");
      continue;
    }
    ASSERT_FALSE(doc) << c.body;
    EXPECT_THAT(doc.error().message(), HasSubstr(c.error)) << c.body;
  }
}

// Covers the default address, the IPv6 mode and an explicit endpoint. The last row sets both
// variables to show that the endpoint wins, and ends its URL in a slash to show that it is
// removed, since paths are joined with a slash of their own.
TEST(ImdsOptionsTest, EndpointFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* endpoint;
  } cases[] = {
      {{}, "http://169.254.169.254"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, "http://[fd00:ec2::254]"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338/"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "http://127.0.0.1:1338"},
  };
  for (const auto& c : cases) {
    Environment env = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      // This kind of lookup reports an unset variable as an empty string, so unset and empty look
      // the same to the options.
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ImdsOptionsFrom(env).endpoint, c.endpoint);
  }
}

}  // namespace
}  // namespace vellomir::aws
