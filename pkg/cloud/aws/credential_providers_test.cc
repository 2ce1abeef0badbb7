#include "pkg/cloud/aws/credential_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "pkg/http/openssl_http_client.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

Environment EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(EnvProviderTest, NamesAndAliases) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* id;  // nullptr: an error containing `error`
    const char* error;
  } cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}},
       "AKID",
       ""},
      {{{"AWS_ACCESS_KEY", "AKALIAS"}, {"AWS_SECRET_KEY", "s"}}, "AKALIAS", ""},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_ACCESS_KEY", "AKALIAS"}, {"AWS_SECRET_KEY", "s"}},
       "AKID",
       ""},
      {{}, nullptr, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set"},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}}, nullptr, "AWS_SECRET_ACCESS_KEY is not"},
      {{{"AWS_SECRET_ACCESS_KEY", "s"}}, nullptr, "AWS_ACCESS_KEY_ID is not"},
  };
  for (const auto& c : cases) {
    auto creds = EnvProvider(EnvOf(c.env)).Retrieve(util::Context::Background());
    if (c.id == nullptr) {
      ASSERT_FALSE(creds);
      EXPECT_THAT(creds.error().message(), HasSubstr(c.error));
      // Without both keys the environment is no credential source, as in the AWS SDKs.
      EXPECT_TRUE(util::Is(creds.error(), ErrCredentialSourceNotConfigured)) << c.error;
      continue;
    }
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_EQ(creds->access_key_id, c.id);
    EXPECT_EQ(creds->secret_access_key, "s");
    EXPECT_FALSE(creds->expiration);
  }
  auto with_token = EnvProvider(EnvOf(cases[0].env)).Retrieve(util::Context::Background());
  EXPECT_EQ(with_token->session_token, "t");
}

TEST(ContainerEndpointTest, OnlyTrustedPlainHttpHosts) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;  // nullptr: refused
  } cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}},
       "http://169.254.170.2/v2/credentials/abc"},
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/rel"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/full"}},
       "http://169.254.170.2/rel"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/x"}},
       "https://creds.example.com/x"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}},
       "http://169.254.170.23/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::23]/v1/credentials"}},
       "http://[fd00:ec2::23]/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/creds"}},
       "http://127.0.0.1:8080/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost/creds"}},
       "http://localhost/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:80/creds"}}, "http://[::1]:80/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/x"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254/latest"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1@evil.example.com/"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.evil.example.com/"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "file:///etc/passwd"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto endpoint = ContainerEndpointFrom(EnvOf(c.env));
    std::string name = c.env.empty() ? "(unset)" : c.env.rbegin()->second;
    if (c.url == nullptr) {
      ASSERT_FALSE(endpoint) << name;
      // Only the absence of both variables leaves the source unconfigured; a refused URL is
      // a configuration error.
      EXPECT_EQ(util::Is(endpoint.error(), ErrCredentialSourceNotConfigured), c.env.empty())
          << name;
      continue;
    }
    ASSERT_TRUE(endpoint) << name << ": " << endpoint.error();
    EXPECT_EQ(endpoint->url, c.url);
  }
}

// Every way the document can be wrong gives an error that names the field, and none quotes
// the secret it may hold.
TEST(ParseCredentialsDocumentTest, MalformedDocumentsNameTheField) {
  struct Case {
    std::string body;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"Code":"Success","AccessKeyId":"AKID","SecretAccessKey":"top-secret",
           "Token":"tok","Expiration":"2030-01-02T03:04:05Z"})",
       nullptr},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret"})", nullptr},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret","Token":null,"Code":null})",
       nullptr},
      {"", "the credentials document is not JSON"},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret")",
       "the credentials document is not JSON"},
      {"null", "not a JSON object but null"},
      {R"([{"AccessKeyId":"AKID","SecretAccessKey":"top-secret"}])", "not a JSON object but array"},
      {R"({"Code":401,"AccessKeyId":"AKID","SecretAccessKey":"top-secret"})",
       R"(field "Code" is not a string)"},
      {R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"not allowed"})",
       R"(reports "AssumeRoleUnauthorizedAccess": not allowed)"},
      {R"({"Code":"Failure","Message":{"text":"top-secret"}})",
       R"(field "Message" is not a string)"},
      {R"({"SecretAccessKey":"top-secret"})", R"(field "AccessKeyId" is missing)"},
      {R"({"AccessKeyId":null,"SecretAccessKey":"top-secret"})",
       R"(field "AccessKeyId" is missing)"},
      {R"({"AccessKeyId":"","SecretAccessKey":"top-secret"})", R"(field "AccessKeyId" is empty)"},
      {R"({"AccessKeyId":["AKID"],"SecretAccessKey":"top-secret"})",
       R"(field "AccessKeyId" is not a string)"},
      {R"({"AccessKeyId":"AKID"})", R"(field "SecretAccessKey" is missing)"},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":{"v":"top-secret"}})",
       R"(field "SecretAccessKey" is not a string)"},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret","Token":123456789012345678901234567890})",
       R"(field "Token" is not a string)"},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret","Expiration":1893553445})",
       R"(field "Expiration" is not a string)"},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret","Expiration":"tomorrow"})",
       R"(field "Expiration": "tomorrow" is not an ISO 8601 time)"},
      {R"({"AccessKeyId":"AKID","SecretAccessKey":"top-secret","Expiration":"99999-01-01T00:00:00Z"})",
       R"(field "Expiration")"},
  };
  for (const auto& c : cases) {
    auto creds = ParseCredentialsDocument(c.body, "test");
    if (c.error == nullptr) {
      ASSERT_TRUE(creds) << c.body << ": " << creds.error();
      EXPECT_EQ(creds->access_key_id, "AKID");
      EXPECT_EQ(creds->secret_access_key, "top-secret");
      EXPECT_EQ(creds->source, "test");
      continue;
    }
    ASSERT_FALSE(creds) << c.body;
    EXPECT_THAT(creds.error().message(), HasSubstr(c.error)) << c.body;
    EXPECT_THAT(creds.error().message(), Not(HasSubstr("top-secret"))) << c.body;
  }
}

// A container credentials endpoint on loopback: checks the Authorization header, and serves
// canned answers first when a test queues them.
class ContainerProviderTest : public ::testing::Test {
 protected:
  struct Answer {
    int status;
    std::string body;
  };

  void SetUp() override {
    http_.server().Get("/creds", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_tokens_.push_back(req.get_header_value("Authorization"));
      if (!queued_.empty()) {
        res.status = queued_.front().status;
        res.set_content(queued_.front().body, "application/json");
        queued_.erase(queued_.begin());
        return;
      }
      if (req.get_header_value("Authorization") == "bad") {
        res.status = 401;
        res.set_content(R"({"code":"AccessDenied","message":"token rejected"})",
                        "application/json");
        return;
      }
      res.set_content(R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"container-secret",
                          "Token":"container-token","Expiration":"2030-01-02T03:04:05Z",
                          "AccountId":"111122223333"})",
                      "application/json");
    });
    http_.Start();
    token_file_ = std::filesystem::temp_directory_path() /
                  ("vellomir-container-token-" + std::to_string(getpid()));
  }
  void TearDown() override {
    http_.Stop();
    std::filesystem::remove(token_file_);
  }
  std::shared_ptr<ContainerProvider> Provider(std::string token, std::string token_file) {
    return std::make_shared<ContainerProvider>(
        std::make_shared<http::OpenSslHttpClient>(),
        ContainerEndpoint{http_.Url("/creds"), token, token_file});
  }
  void Queue(Answer answer) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(answer));
  }
  size_t requests() {
    std::lock_guard lock(mu_);
    return seen_tokens_.size();
  }

  test::LoopbackHttpServer http_;
  std::mutex mu_;
  std::vector<std::string> seen_tokens_;  // guarded by mu_
  std::vector<Answer> queued_;            // guarded by mu_
  std::filesystem::path token_file_;
};

TEST_F(ContainerProviderTest, TokenFileWinsAndIsReadEachTime) {
  std::ofstream(token_file_) << "from-file-1\n";
  auto provider = Provider("from-variable", token_file_.string());
  auto creds = provider->Retrieve(util::Context::Background());
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(creds->session_token, "container-token");
  ASSERT_TRUE(creds->expiration);

  std::ofstream(token_file_) << "from-file-2";
  ASSERT_TRUE(provider->Retrieve(util::Context::Background()));
  EXPECT_THAT(seen_tokens_, ::testing::ElementsAre("from-file-1", "from-file-2"));

  ASSERT_TRUE(Provider("from-variable", "")->Retrieve(util::Context::Background()));
  EXPECT_EQ(seen_tokens_.back(), "from-variable");
}

TEST_F(ContainerProviderTest, Failures) {
  auto refused = Provider("bad", "")->Retrieve(util::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("status code 401: AccessDenied token rejected"));

  // A line break would let the token add headers of its own.
  auto injected = Provider("tok\r\nX-Other: 1", "")->Retrieve(util::Context::Background());
  ASSERT_FALSE(injected);
  EXPECT_THAT(injected.error().message(), HasSubstr("line break"));
  EXPECT_EQ(requests(), 1u);

  auto no_file = Provider("", "/nonexistent/token")->Retrieve(util::Context::Background());
  ASSERT_FALSE(no_file);
  EXPECT_THAT(no_file.error().message(), HasSubstr("/nonexistent/token"));
}

// An answer whose fields have the wrong type is an error value, and the cache in front of
// the provider is free again at once: the next call asks the endpoint anew and succeeds.
TEST_F(ContainerProviderTest, MalformedAnswerLeavesTheCacheUsable) {
  struct Case {
    Answer answer;
    const char* error;
  } cases[] = {
      {{403, R"({"code":403,"message":"denied"})"},
       R"(status code 403; its error document's field "code" is not a string)"},
      {{500, R"({"code":"InternalError","message":["busy"]})"},
       R"(status code 500; its error document's field "message" is not a string)"},
      {{200, R"({"Code":7,"AccessKeyId":"ASIA","SecretAccessKey":"container-secret"})"},
       R"(field "Code" is not a string)"},
  };
  for (const auto& c : cases) {
    // 5xx answers are tried three times; every attempt gets the malformed one.
    const int attempts = c.answer.status >= 500 ? 3 : 1;
    for (int i = 0; i < attempts; ++i) Queue(c.answer);
    size_t before = requests();
    CachingProvider cache(Provider("", ""));

    auto failed = cache.Retrieve(util::Context::Background());
    ASSERT_FALSE(failed) << c.answer.body;
    EXPECT_THAT(failed.error().message(), HasSubstr("container credentials endpoint"));
    EXPECT_THAT(failed.error().message(), HasSubstr(c.error)) << c.answer.body;

    // Were the refresh still marked as running, this call would wait out its deadline.
    auto next = cache.Retrieve(util::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(next) << c.answer.body << ": " << next.error();
    EXPECT_EQ(next->access_key_id, "ASIACONTAINER");
    EXPECT_EQ(requests() - before, static_cast<size_t>(attempts + 1)) << c.answer.body;
  }
}

// Counts its calls; each takes a while and yields credentials that expire `lifetime` after
// the fake clock's time.
class SlowProvider : public CredentialsProvider {
 public:
  SlowProvider(std::function<SysClock::time_point()> now, std::chrono::milliseconds delay)
      : now_(std::move(now)), delay_(delay) {}
  util::Result<Credentials> Retrieve(const util::Context& ctx) override {
    int n = ++calls;
    if (!ctx.SleepFor(delay_)) return util::Fail(ctx.Err());
    if (fail) return util::Failf("refresh {} failed", n);
    return Credentials{"AKID" + std::to_string(n), "s", "t", now_() + 1h, "slow"};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  std::function<SysClock::time_point()> now_;
  std::chrono::milliseconds delay_;
};

// A settable time. It also notes which threads have read it: the cache reads the time under
// its lock before it decides to wait, which lets a test know that a caller has arrived.
struct FakeClock {
  std::atomic<SysClock::time_point> now{SysClock::time_point(1000h)};
  std::function<SysClock::time_point()> Fn() {
    return [this] {
      {
        std::lock_guard lock(mu);
        readers.insert(std::this_thread::get_id());
      }
      read.notify_all();
      return now.load();
    };
  }
  void WaitForReader(std::thread::id id) {
    std::unique_lock lock(mu);
    read.wait(lock, [&] { return readers.contains(id); });
  }

  std::mutex mu;
  std::condition_variable read;
  std::set<std::thread::id> readers;  // guarded by mu
};

TEST(CachingProviderTest, ConcurrentCallersShareOneRefresh) {
  FakeClock clock;
  auto inner = std::make_shared<SlowProvider>(clock.Fn(), 200ms);
  CachingProvider cache(inner, {.now = clock.Fn()});
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] {
        auto creds = cache.Retrieve(util::Context::Background());
        got[i] = creds ? creds->access_key_id : creds.error().message();
      });
    }
  }
  EXPECT_EQ(inner->calls, 1);
  for (const auto& id : got) EXPECT_EQ(id, "AKID1");
}

TEST(CachingProviderTest, RefreshesBeforeExpiryAndKeepsValidOnesOnFailure) {
  FakeClock clock;
  auto inner = std::make_shared<SlowProvider>(clock.Fn(), 0ms);
  CachingProvider cache(inner, {.refresh_window = 5min, .retry_pause = 30s, .now = clock.Fn()});
  auto ctx = util::Context::Background();
  EXPECT_EQ(cache.Retrieve(ctx)->access_key_id, "AKID1");
  clock.now = clock.now.load() + 54min;  // 6 minutes left: still fresh
  EXPECT_EQ(cache.Retrieve(ctx)->access_key_id, "AKID1");
  clock.now = clock.now.load() + 2min;  // 4 minutes left: renewed
  EXPECT_EQ(cache.Retrieve(ctx)->access_key_id, "AKID2");

  // The source fails while the held credentials still work: keep them, retry later.
  inner->fail = true;
  clock.now = clock.now.load() + 57min;
  EXPECT_EQ(cache.Retrieve(ctx)->access_key_id, "AKID2");
  EXPECT_EQ(cache.Retrieve(ctx)->access_key_id, "AKID2");
  EXPECT_EQ(inner->calls, 3);  // the pause holds back a retry per call
  clock.now = clock.now.load() + 31s;
  EXPECT_EQ(cache.Retrieve(ctx)->access_key_id, "AKID2");
  EXPECT_EQ(inner->calls, 4);

  // Once they have expired, the failure is the caller's.
  clock.now = clock.now.load() + 10min;
  auto expired = cache.Retrieve(ctx);
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(), HasSubstr("failed"));
}

// Its first call counts `leading` down and then runs until its caller gives up; every later
// call answers at once.
class StallingProvider : public CredentialsProvider {
 public:
  util::Result<Credentials> Retrieve(const util::Context& ctx) override {
    if (++calls == 1) {
      leading.count_down();
      ctx.SleepFor(24h);
      return util::Fail(ctx.Err());
    }
    return Credentials{"AKID" + std::to_string(calls), "s", "t", std::nullopt, "stalling"};
  }
  std::atomic<int> calls{0};
  std::latch leading{1};
};

// A waiter whose own context ends stops waiting; a refresh that failed only because its
// caller gave up does not fail the others.
TEST(CachingProviderTest, ContextsOfLeaderAndWaiters) {
  FakeClock clock;
  auto inner = std::make_shared<StallingProvider>();
  CachingProvider cache(inner, {.now = clock.Fn()});
  std::stop_source leader_stop;
  util::Result<Credentials> leader = util::Fail(util::Error("unset"));
  util::Result<Credentials> impatient = util::Fail(util::Error("unset"));
  util::Result<Credentials> patient = util::Fail(util::Error("unset"));
  {
    std::jthread a([&] {
      leader = cache.Retrieve(util::Context::Background().WithStopToken(leader_stop.get_token()));
    });
    inner->leading.wait();  // the refresh runs, and runs until the leader is stopped
    std::jthread c([&] { patient = cache.Retrieve(util::Context::Background()); });
    {
      std::jthread b(
          [&] { impatient = cache.Retrieve(util::Context::Background().WithTimeout(10ms)); });
    }
    // c read the clock under the cache's lock while the refresh ran, so it waits for the
    // refresh's outcome and cannot miss it.
    clock.WaitForReader(c.get_id());
    leader_stop.request_stop();
  }
  EXPECT_FALSE(leader);
  ASSERT_FALSE(impatient);
  EXPECT_THAT(impatient.error().message(), HasSubstr("waiting for AWS credentials"));
  ASSERT_TRUE(patient) << patient.error();
  EXPECT_EQ(patient->access_key_id, "AKID2");
  EXPECT_EQ(inner->calls, 2);
}

// Throws from its first call, as a source would whose JSON library throws on an answer.
class ThrowingOnceProvider : public CredentialsProvider {
 public:
  util::Result<Credentials> Retrieve(const util::Context&) override {
    if (++calls == 1) throw std::runtime_error("type must be string, but is number");
    return Credentials{"AKID", "s", "t", std::nullopt, "throwing"};
  }
  std::atomic<int> calls{0};
};

TEST(CachingProviderTest, ThrowingSourceIsAnErrorAndDoesNotBlockLaterCalls) {
  auto inner = std::make_shared<ThrowingOnceProvider>();
  CachingProvider cache(inner);
  auto thrown = cache.Retrieve(util::Context::Background());
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().message(), HasSubstr("unexpected exception"));
  // Were the refresh still marked as running, this call would wait out its deadline.
  auto next = cache.Retrieve(util::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(inner->calls, 2);
}

}  // namespace
}  // namespace vellomir::aws
