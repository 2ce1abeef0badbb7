#include "pkg/cloud/aws/credential_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "pkg/util/curl_http_client.h"

namespace vellomir::aws {
namespace {

using ::testing::HasSubstr;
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
      EXPECT_FALSE(endpoint) << name;
      continue;
    }
    ASSERT_TRUE(endpoint) << name << ": " << endpoint.error();
    EXPECT_EQ(endpoint->url, c.url);
  }
}

// A container credentials endpoint on loopback that checks the Authorization header.
class ContainerProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/creds", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_tokens_.push_back(req.get_header_value("Authorization"));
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the server runs, so do not return before it does.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token_file_ = std::filesystem::temp_directory_path() /
                  ("vellomir-container-token-" + std::to_string(getpid()));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    std::filesystem::remove(token_file_);
  }
  ContainerProvider Provider(std::string token, std::string token_file) {
    return ContainerProvider(
        std::make_shared<util::CurlHttpClient>(),
        {"http://127.0.0.1:" + std::to_string(port_) + "/creds", token, token_file});
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_tokens_;
  std::filesystem::path token_file_;
};

TEST_F(ContainerProviderTest, TokenFileWinsAndIsReadEachTime) {
  std::ofstream(token_file_) << "from-file-1\n";
  auto provider = Provider("from-variable", token_file_.string());
  auto creds = provider.Retrieve(util::Context::Background());
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(creds->session_token, "container-token");
  ASSERT_TRUE(creds->expiration);

  std::ofstream(token_file_) << "from-file-2";
  ASSERT_TRUE(provider.Retrieve(util::Context::Background()));
  EXPECT_THAT(seen_tokens_, ::testing::ElementsAre("from-file-1", "from-file-2"));

  ASSERT_TRUE(Provider("from-variable", "").Retrieve(util::Context::Background()));
  EXPECT_EQ(seen_tokens_.back(), "from-variable");
}

TEST_F(ContainerProviderTest, Failures) {
  auto refused = Provider("bad", "").Retrieve(util::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("status code 401: AccessDenied token rejected"));

  // A line break would let the token add headers of its own.
  auto injected = Provider("tok\r\nX-Other: 1", "").Retrieve(util::Context::Background());
  ASSERT_FALSE(injected);
  EXPECT_THAT(injected.error().message(), HasSubstr("line break"));
  EXPECT_TRUE(seen_tokens_.size() == 1u);

  auto no_file = Provider("", "/nonexistent/token").Retrieve(util::Context::Background());
  ASSERT_FALSE(no_file);
  EXPECT_THAT(no_file.error().message(), HasSubstr("/nonexistent/token"));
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

struct FakeClock {
  std::atomic<SysClock::time_point> now{SysClock::time_point(1000h)};
  std::function<SysClock::time_point()> Fn() {
    return [this] { return now.load(); };
  }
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

// A waiter whose own context ends stops waiting; a refresh that failed only because its
// caller gave up does not fail the others.
TEST(CachingProviderTest, ContextsOfLeaderAndWaiters) {
  FakeClock clock;
  auto inner = std::make_shared<SlowProvider>(clock.Fn(), 300ms);
  CachingProvider cache(inner, {.now = clock.Fn()});
  std::stop_source leader_stop;
  util::Result<Credentials> leader = util::Fail(util::Error("unset"));
  util::Result<Credentials> impatient = util::Fail(util::Error("unset"));
  util::Result<Credentials> patient = util::Fail(util::Error("unset"));
  {
    std::jthread a([&] {
      leader = cache.Retrieve(util::Context::Background().WithStopToken(leader_stop.get_token()));
    });
    std::this_thread::sleep_for(50ms);
    std::jthread b(
        [&] { impatient = cache.Retrieve(util::Context::Background().WithTimeout(10ms)); });
    std::jthread c([&] { patient = cache.Retrieve(util::Context::Background()); });
    std::this_thread::sleep_for(50ms);
    leader_stop.request_stop();
  }
  EXPECT_FALSE(impatient);
  ASSERT_TRUE(patient) << patient.error();
  EXPECT_EQ(inner->calls, 2);
}

}  // namespace
}  // namespace vellomir::aws
