/*
 * Exercises the default credentials chain and the providers behind it against a fake AWS on a
 * loopback port. A test describes its environment as a map of variables; the fixture's Chain turns
 * that map into a provider chain whose STS, container and metadata requests come back to the fake.
 * The fake's handlers record what they were sent, so a test can check both the credentials it got
 * and who was asked for them. Key IDs tell the source apart, and STS keys are numbered by
 * successful call, which makes the order of calls visible. Tests that need a clock of their own or
 * a particular profile build the providers directly.
 */
#include "pkg/cloud/aws/credential_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "pkg/http/openssl_http_client.h"
#include "pkg/log/log.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::aws {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The STS handler puts the request's action in place of ACTION and the key ID in place of KEY, so
// the key "ASIAWEB1" comes with the secret "sts-secret-ASIAWEB1" and the token
// "sts-token-ASIAWEB1". The match is case sensitive, which leaves the element name AccessKeyId
// alone. The Expiration is the one that WebIdentityRefreshReadsTheNewToken sets its clock by.
constexpr char kStsAnswer[] = R"(<ACTIONResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <ACTIONResult><Credentials>
    <AccessKeyId>KEY</AccessKeyId><SecretAccessKey>sts-secret-KEY</SecretAccessKey>
    <SessionToken>sts-token-KEY</SessionToken><Expiration>2030-01-02T03:04:05Z</Expiration>
  </Credentials></ACTIONResult>
</ACTIONResponse>)";

// Every endpoint the chain may ask, on one loopback port: STS at "/", container credentials
// at "/container", the instance metadata service under "/latest".
class FakeAws {
 public:
  // Routes are registered before Start, so the first request already finds them. The handlers hold
  // `this`, so the object has to stay where it was built.
  FakeAws() {
    http_.server().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole handler: the number put in a key must be the size of the vector right
      // after this request's own entry.
      std::lock_guard lock(mu_);
      std::string action = req.get_param_value("Action");
      std::string key;
      if (action == "AssumeRoleWithWebIdentity") {
        if (web_identity_failures_left_ > 0) {
          // Not a retryable answer: the client gives up at once.
          --web_identity_failures_left_;
          // The refusal returns before the token is recorded, so a failed call uses up no number
          // and the first success is still ASIAWEB1.
          res.status = 400;
          res.set_content(
              "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>issuer not "
              "reachable</Message></Error><RequestId>r</RequestId></ErrorResponse>",
              "text/xml");
          return;
        }
        // Numbered after the push: the first token accepted gives ASIAWEB1, the second ASIAWEB2.
        web_tokens_.push_back(req.get_param_value("WebIdentityToken"));
        key = "ASIAWEB" + std::to_string(web_tokens_.size());
      } else {
        // Other actions have to be signed. A SigV4 Authorization header carries "Credential=<key
        // ID>/<date>/...", and the pattern captures the key ID up to the first slash, which tells
        // a test whose keys made the call.
        std::smatch m;
        std::string auth = req.get_header_value("Authorization");
        if (!std::regex_search(auth, m, std::regex("Credential=([A-Z0-9]+)/"))) {
          res.status = 403;
          res.set_content(
              "<ErrorResponse><Error><Code>MissingAuthenticationToken</Code><Message>unsigned"
              "</Message></Error><RequestId>r</RequestId></ErrorResponse>",
              "text/xml");
          return;
        }
        assume_role_signers_.push_back(m[1]);
        key = "ASIAROLE" + std::to_string(assume_role_signers_.size());
      }
      std::string body = std::regex_replace(kStsAnswer, std::regex("ACTION"), action);
      res.set_content(std::regex_replace(body, std::regex("KEY"), key), "text/xml");
    });
    http_.server().Get("/container", [](const httplib::Request& req, httplib::Response& res) {
      // The token is compared as it stands, with no scheme word before it: the provider has to
      // send the variable's value unchanged.
      if (req.get_header_value("Authorization") != "pod-identity-token") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"container-secret",
                          "Token":"container-token","Expiration":"2030-01-02T03:04:05Z"})",
                      "application/json");
    });
    // The session step of IMDSv2: a PUT hands out a token, and the credential reads below answer
    // 404 unless they present it.
    http_.server().Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("imds-session", "text/plain");
    });
    http_.server().Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         // Counted before the checks, so refused reads count too, as do both the
                         // role listing and the role's document. A count that has not moved
                         // therefore means that the instance role was not asked for at all.
                         ++imds_credential_reads_;
                         if (!imds_has_role_ ||
                             req.get_header_value("X-aws-ec2-metadata-token") != "imds-session") {
                           res.status = 404;
                           return;
                         }
                         // An empty capture means the path ended at the slash, which asks for the
                         // role's name; any name after the slash gets the document.
                         if (req.matches[1] == "")
                           return res.set_content("node-role\n", "text/plain");
                         res.set_content(R"({"Code":"Success","AccessKeyId":"ASIAIMDS",
                      "SecretAccessKey":"imds-secret","Token":"imds-token",
                      "Expiration":"2030-01-02T03:04:05Z"})",
                                         "application/json");
                       });
    http_.Start();
  }
  // Handlers use the members below; no call may still run when they go.
  ~FakeAws() { http_.Stop(); }
  std::string Url() const { return http_.Url(); }

  // This flag and the counter below are atomic because tests touch them without taking mu_ while
  // the server is running.
  std::atomic<bool> imds_has_role_{true};
  std::atomic<int> imds_credential_reads_{0};
  std::mutex mu_;
  int web_identity_failures_left_ = 0;  // guarded by mu_
  // Tokens of the web identity calls that succeeded, in order of arrival.
  std::vector<std::string> web_tokens_;
  // Key IDs that signed the AssumeRole calls, in order of arrival; a chain of roles shows up here
  // as one entry per hop.
  std::vector<std::string> assume_role_signers_;

 private:
  test::LoopbackHttpServer http_;
};

class CredentialChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running side by side out of each other's files. Tests
    // within one process use the same path in turn, and TearDown empties it between them.
    dir_ = std::filesystem::temp_directory_path() / ("vellomir-chain-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    Write("web-token", "web-token-1");
    Write("credentials",
          "[default]\naws_access_key_id = AKIDFILE\n"
          "aws_secret_access_key = file-secret\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // Opening truncates the file, and the temporary stream closes at the end of the statement, so
    // a provider that reads next sees the new text alone. Tests use this to rotate a token in
    // place.
    std::ofstream(dir_ / name) << text;
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // The environment variables that turn each source on.
  std::map<std::string, std::string> SourceEnv(const std::string& source) {
    if (source == "env") {
      return {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
    }
    if (source == "web") {
      return {{"AWS_WEB_IDENTITY_TOKEN_FILE", Path("web-token")},
              {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"}};
    }
    if (source == "file") return {{"AWS_SHARED_CREDENTIALS_FILE", Path("credentials")}};
    if (source == "container") {
      return {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws_.Url() + "/container"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "pod-identity-token"}};
    }
    // The empty name, used for the instance role, needs no variable: that source is what remains
    // when nothing else is set.
    return {};
  }

  util::Result<std::shared_ptr<CredentialsProvider>> Chain(
      std::map<std::string, std::string> vars) {
    // Without these the files of whoever runs the tests would join in.
    vars.emplace("AWS_CONFIG_FILE", Path("absent-config"));
    // emplace leaves a variable alone that the test passed in, so these values are defaults: a
    // case with its own AWS_CONFIG_FILE still has that file read.
    vars.emplace("AWS_SHARED_CREDENTIALS_FILE", Path("absent-credentials"));
    // Sends the metadata requests to the fake too; no metadata client is handed over below, so
    // this variable is what leads there.
    vars.emplace("AWS_EC2_METADATA_SERVICE_ENDPOINT", aws_.Url());
    auto http = std::make_shared<http::OpenSslHttpClient>();
    return NewDefaultCredentialsProvider(
        {.http = http,
         .env =
             [vars](std::string_view name) {
               // The lambda owns a copy of the map, so the chain may outlive this call. A missing
               // name reads as an empty string, which the providers treat as not set.
               auto it = vars.find(std::string(name));
               return it == vars.end() ? std::string() : it->second;
             },
         .region = "eu-west-1",
         .sts = std::make_shared<StsClient>(http, aws_.Url(), "eu-west-1"),
         .imds = nullptr});
  }

  // The fixture is built anew for each test, so the counters and recorded calls start out empty.
  FakeAws aws_;
  std::filesystem::path dir_;
};

// Each case leaves out the first source of the case before it, so the next in rank has to answer:
// environment, web identity, shared file, container, and the instance role when nothing is set.
// Keys are compared by prefix because STS keys end in a number.
TEST_F(CredentialChainTest, SourcesInOrder) {
  struct Case {
    std::vector<std::string> enabled;
    const char* key;
  } cases[] = {
      {{"env", "web", "file", "container"}, "AKIDENV"},
      {{"web", "file", "container"}, "ASIAWEB"},
      {{"file", "container"}, "AKIDFILE"},
      {{"container"}, "ASIACONTAINER"},
      {{}, "ASIAIMDS"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    for (const auto& source : c.enabled) vars.merge(SourceEnv(source));
    auto chain = Chain(vars);
    ASSERT_TRUE(chain) << chain.error();
    auto creds = (*chain)->Retrieve(util::Context::Background());
    ASSERT_TRUE(creds) << c.key << ": " << creds.error();
    EXPECT_THAT(creds->access_key_id, ::testing::StartsWith(c.key));
  }
}

// Each source is left unset, half set or empty in its own way, so none ends the search early and
// the error must list all the reasons in the order tried. The expected text stops at "GET " and
// leaves the rest of the metadata error unchecked.
TEST_F(CredentialChainTest, FailureNamesEverySource) {
  // The fake now answers credential reads with 404, so the last source fails as well.
  aws_.imds_has_role_ = false;
  Write("config", "[default]\nregion = eu-west-1\n");
  auto chain = Chain({{"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"},
                      {"AWS_ACCESS_KEY_ID", "AKIDENV"},
                      {"AWS_CONFIG_FILE", Path("config")}});
  ASSERT_TRUE(chain);
  auto creds = (*chain)->Retrieve(util::Context::Background());
  ASSERT_FALSE(creds);
  EXPECT_THAT(creds.error().message(),
              HasSubstr("no valid AWS credentials found; tried, in order: "
                        "environment variables: AWS_ACCESS_KEY_ID is set but "
                        "AWS_SECRET_ACCESS_KEY is not; "
                        "web identity: AWS_ROLE_ARN is set but AWS_WEB_IDENTITY_TOKEN_FILE "
                        "is not; shared config profile \"default\": profile \"default\" holds "
                        "no credentials; container credentials: "
                        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
                        "AWS_CONTAINER_CREDENTIALS_FULL_URI are not set; "
                        "EC2 instance role: EC2 IMDS: GET "));
}

// A source that the environment asks for answers for the whole chain: its failure is the
// chain's, and the instance role (which would answer here) is never asked. Sources that are
// merely hinted at pass the question on.
TEST_F(CredentialChainTest, ConfiguredSourceFailureIsTheChainsFailure) {
  // Two ways for a named profile to yield nothing: "process" has a credential setting that is
  // refused, without running the command, while "region-only" has none and so counts as not
  // configured.
  Write("config",
        "[profile process]\ncredential_process = /bin/false\n"
        "[profile region-only]\nregion = eu-west-1\n");
  // The first six cases must fail with the source's own error; the last three must fall through to
  // the instance role.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want;  // the error, or the key ID prefix when it starts with "ASIA"
  } cases[] = {
      {"token file without role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", Path("web-token")}},
       "web identity is configured but failed: AWS_WEB_IDENTITY_TOKEN_FILE is set but "
       "AWS_ROLE_ARN is not"},
      {"unreadable token file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", Path("absent-token")},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"}},
       "web identity is configured but failed: cannot read the web identity token file"},
      {"named profile missing",
       {{"AWS_PROFILE", "nowhere"}},
       "shared config profile \"nowhere\" is configured but failed: profile \"nowhere\" is in "
       "neither"},
      {"profile with unsupported credentials",
       {{"AWS_PROFILE", "process"}, {"AWS_CONFIG_FILE", Path("config")}},
       "shared config profile \"process\" is configured but failed: profile \"process\": "
       "credential_process is not supported"},
      {"container URL refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}},
       "container credentials is configured but failed: AWS_CONTAINER_CREDENTIALS_FULL_URI "
       "\"http://example.com/creds\": plain http is allowed only to"},
      {"container token refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws_.Url() + "/container"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}},
       "container credentials is configured but failed: container credentials endpoint"},
      {"one environment key", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "ASIAIMDS"},
      {"role ARN without token file", {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/pod"}}, "ASIAIMDS"},
      {"named profile without credentials",
       {{"AWS_PROFILE", "region-only"}, {"AWS_CONFIG_FILE", Path("config")}},
       "ASIAIMDS"},
  };
  for (const auto& c : cases) {
    // The fake lives through all the cases and its count only grows, so each case compares with
    // the value from just before it.
    int imds_reads = aws_.imds_credential_reads_;
    auto chain = Chain(c.env);
    ASSERT_TRUE(chain) << c.name;
    auto creds = (*chain)->Retrieve(util::Context::Background());
    if (std::string_view(c.want).starts_with("ASIA")) {
      ASSERT_TRUE(creds) << c.name << ": " << creds.error();
      EXPECT_THAT(creds->access_key_id, ::testing::StartsWith(c.want)) << c.name;
      continue;
    }
    ASSERT_FALSE(creds) << c.name << ": settled on " << creds->access_key_id;
    EXPECT_THAT(creds.error().message(), HasSubstr(c.want)) << c.name;
    // The instance role would have answered, so an unchanged count shows that the chain stopped at
    // the failing source instead of asking on and dropping the answer.
    EXPECT_EQ(aws_.imds_credential_reads_, imds_reads) << c.name;
  }
}

// A passing STS failure while web identity is configured must not settle the process on the
// node's instance role: the first call fails, and the next one gets the web identity's role.
TEST_F(CredentialChainTest, PassingStsFailureDoesNotSettleOnTheInstanceRole) {
  {
    // The handler reads and lowers this count under the same mutex.
    std::lock_guard lock(aws_.mu_);
    aws_.web_identity_failures_left_ = 1;
  }
  auto chain = Chain(SourceEnv("web"));
  ASSERT_TRUE(chain);
  auto first = (*chain)->Retrieve(util::Context::Background());
  ASSERT_FALSE(first) << "settled on " << first->access_key_id;
  EXPECT_THAT(first.error().message(),
              HasSubstr("web identity is configured but failed: cannot assume role "
                        "arn:aws:iam::1:role/pod"));
  EXPECT_THAT(first.error().message(), HasSubstr("InvalidIdentityToken"));

  // The same chain object is asked again: the failure must not have been kept as its answer. The
  // one refusal is used up, so this exchange goes through.
  auto second = (*chain)->Retrieve(util::Context::Background());
  ASSERT_TRUE(second) << second.error();
  EXPECT_THAT(second->access_key_id, ::testing::StartsWith("ASIAWEB"));
  // Covers both calls: not even the failing one may have looked at the instance role.
  EXPECT_EQ(aws_.imds_credential_reads_, 0);
}

// Sets environment variables for the life of the object and restores them after.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    // The old value has to be saved before it is overwritten; a null value then means that the
    // variable is unset for the object's life.
    Remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // An empty optional records that the variable did not exist, which is not the same as being
      // set to an empty string.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const char* name) {
    // Only the first value seen counts. With "a" in the environment, Set to "b" and then to "c"
    // still restores "a".
    if (saved_.contains(name)) return;
    const char* value = getenv(name);
    // Copied into a string, since a later setenv may invalidate the pointer that getenv returned.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// With a proxy configured for plain http, the container and instance metadata endpoints are
// still reached directly: their answers hold credentials.
TEST_F(CredentialChainTest, CredentialEndpointsAreNeverReachedThroughAProxy) {
  // Declared before the proxy whose handler counts in it, so it is destroyed after the proxy.
  std::atomic<int> proxied{0};
  test::LoopbackHttpServer proxy;
  // Runs ahead of routing and answers whatever arrives, so a request that reaches the proxy is
  // counted and gets a 502, a status the fake's own handlers do not set.
  proxy.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  // Declared after the proxy and so destroyed first: the variables are back to their old values
  // before the proxy they point to goes away.
  ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) env.Set(name, proxy.Url().c_str());
  // An exemption for loopback addresses in the surrounding environment would bypass the proxy and
  // make the test pass without proving anything.
  for (const char* name : {"NO_PROXY", "no_proxy"}) env.Set(name, nullptr);

  // The proxy setting is in force: an ordinary request goes through the proxy.
  http::HttpRequest ordinary_request;
  // The same URL that the container source asks below, but without the `direct` flag that
  // ContainerProvider sets.
  ordinary_request.url = aws_.Url() + "/container";
  auto ordinary = http::OpenSslHttpClient().Send(util::Context::Background(), ordinary_request);
  ASSERT_TRUE(ordinary) << ordinary.error();
  EXPECT_EQ(ordinary->status, 502);
  ASSERT_EQ(proxied, 1);

  for (auto [source, key] : {std::pair{"container", "ASIACONTAINER"}, {"", "ASIAIMDS"}}) {
    auto chain = Chain(SourceEnv(source));
    ASSERT_TRUE(chain);
    auto creds = (*chain)->Retrieve(util::Context::Background());
    ASSERT_TRUE(creds) << key << ": " << creds.error();
    EXPECT_EQ(creds->access_key_id, key);
  }
  // Still the one ordinary request: neither source added to it.
  EXPECT_EQ(proxied, 1);
}

// The web identity token is rotated in place; a refresh must send the new one.
TEST_F(CredentialChainTest, WebIdentityRefreshReadsTheNewToken) {
  // Built by hand instead of through Chain, because the cache needs a clock that the test can
  // move.
  auto http = std::make_shared<http::OpenSslHttpClient>();
  auto web = std::make_shared<WebIdentityProvider>(
      std::make_shared<StsClient>(http, aws_.Url(), "eu-west-1"), Path("web-token"),
      "arn:aws:iam::1:role/pod", "");
  // 1893553445 is 2030-01-02T03:04:05Z, the Expiration in kStsAnswer.
  std::atomic<std::chrono::system_clock::time_point> now{
      std::chrono::system_clock::from_time_t(1893553445) - 2h};  // 2h before expiry
  CachingProvider cache(web, {.now = [&] { return now.load(); }});
  auto ctx = util::Context::Background();
  ASSERT_EQ(cache.Retrieve(ctx)->access_key_id, "ASIAWEB1");
  Write("web-token", "web-token-2");
  ASSERT_EQ(cache.Retrieve(ctx)->access_key_id, "ASIAWEB1");  // still fresh
  // One minute before expiry the old credentials are still valid, and a failed refresh would hand
  // them back as a success. That is why the key ID is checked below: ASIAWEB2 appears only if STS
  // was asked again.
  now = now.load() + 2h - 1min;
  auto creds = cache.Retrieve(ctx);
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "ASIAWEB2");
  EXPECT_THAT(aws_.web_tokens_, ::testing::ElementsAre("web-token-1", "web-token-2"));
}

// Follows role profiles through their sources: a chain of two roles, a profile that is its own
// source, a loop, an unsupported setting and a web identity. The calls share one fake, so the
// numbers in the expected keys depend on the order of the steps.
TEST_F(CredentialChainTest, ProfileRoles) {
  Write("config", R"(
[profile base]
region = eu-west-1
[profile app]
role_arn = arn:aws:iam::1:role/app
source_profile = middle
[profile middle]
role_arn = arn:aws:iam::1:role/middle
source_profile = base
[profile self]
role_arn = arn:aws:iam::1:role/self
source_profile = self
aws_access_key_id = AKIDSELF
aws_secret_access_key = self-secret
[profile loop-a]
role_arn = arn:aws:iam::1:role/a
source_profile = loop-b
[profile loop-b]
role_arn = arn:aws:iam::1:role/b
source_profile = loop-a
[profile process]
credential_process = /usr/bin/get-creds --all
[profile web]
role_arn = arn:aws:iam::1:role/web
web_identity_token_file = )" +
                      Path("web-token") + "\n");
  // The base profile is spread over both files: its region is in the config file under "[profile
  // base]", its keys are here under "[base]". Resolving it needs the two merged.
  Write("credentials", "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = b\n");
  auto http = std::make_shared<http::OpenSslHttpClient>();
  auto sts = std::make_shared<StsClient>(http, aws_.Url(), "eu-west-1");
  SharedConfigPaths paths{Path("config"), Path("credentials")};
  auto ctx = util::Context::Background();

  // Has to be the first AssumeRole use in this test: "middle" then gets ASIAROLE1 and "app"
  // ASIAROLE2.
  auto app = ProfileProvider(paths, "app", sts).Retrieve(ctx);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->access_key_id, "ASIAROLE2");
  // base's keys assumed "middle", whose credentials assumed "app".
  EXPECT_THAT(aws_.assume_role_signers_, ::testing::ElementsAre("AKIDBASE", "ASIAROLE1"));

  auto self = ProfileProvider(paths, "self", sts).Retrieve(ctx);
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(aws_.assume_role_signers_.back(), "AKIDSELF");

  auto web = ProfileProvider(paths, "web", sts).Retrieve(ctx);
  ASSERT_TRUE(web) << web.error();
  EXPECT_THAT(web->access_key_id, ::testing::StartsWith("ASIAWEB"));

  // The loop is found before STS is asked: loop-a needs loop-b's credentials, which need loop-a's,
  // and no base keys ever turn up to sign with.
  struct Case {
    const char* profile;
    const char* error;
  } failures[] = {
      {"loop-a", "source_profile chain loops back"},
      {"process", "credential_process is not supported"},
      {"missing", "is in neither"},
  };
  for (const auto& c : failures) {
    auto creds = ProfileProvider(paths, c.profile, sts).Retrieve(ctx);
    ASSERT_FALSE(creds) << c.profile;
    EXPECT_THAT(creds.error().message(), HasSubstr(c.error)) << c.profile;
  }
}

// Drives every source through success and failure with the log captured at the highest
// verbosity, then looks for any secret in it.
TEST_F(CredentialChainTest, SecretsNeverReachTheLog) {
  // The sink may be called from several threads. This mutex and the string are declared before the
  // guard, so they outlive it.
  std::mutex mu;
  std::string log;
  auto guard = log::SetSinkForTesting([&](log::Severity, std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  int previous_verbosity = log::SetVerbosityForTesting(10);
  auto ctx = util::Context::Background();
  for (const char* source : {"env", "web", "file", "container", ""}) {
    auto chain = Chain(SourceEnv(source));
    ASSERT_TRUE(chain);
    ASSERT_TRUE((*chain)->Retrieve(ctx));
  }
  auto http = std::make_shared<http::OpenSslHttpClient>();
  AssumeRoleProvider role("arn:aws:iam::1:role/x", *Chain(SourceEnv("env")),
                          std::make_shared<StsClient>(http, aws_.Url(), "eu-west-1"));
  ASSERT_TRUE(role.Retrieve(ctx));
  aws_.imds_has_role_ = false;
  Write("web-token", "");
  // Half a key pair and no instance role: the chain goes through its sources and ends in failure,
  // which brings the failure lines into the log.
  ASSERT_FALSE((*Chain({{"AWS_ACCESS_KEY_ID", "AKIDENV"}}))->Retrieve(ctx));
  log::SetVerbosityForTesting(previous_verbosity);

  std::lock_guard lock(mu);
  EXPECT_THAT(log, HasSubstr("Using AWS credentials from"));  // the capture works
  EXPECT_THAT(log, HasSubstr("No AWS credentials from"));     // verbose lines included
  // The two "sts-" entries are prefixes shared by the secrets and tokens the fake hands out,
  // whatever key they belong to. "Signature=" would show that a signed Authorization header was
  // logged.
  for (const char* secret : {"env-secret", "file-secret", "container-secret", "container-token",
                             "imds-secret", "imds-token", "sts-secret", "sts-token", "web-token-1",
                             "pod-identity-token", "imds-session", "Signature="}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace vellomir::aws
