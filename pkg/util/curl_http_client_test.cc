#include "pkg/util/curl_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "test/support/loopback_http_server.h"

namespace vellomir::util {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

using LoopbackServer = test::LoopbackHttpServer;

Kind KindOf(const Error& e) {
  const TransportError* t = As<TransportError>(e);
  EXPECT_NE(t, nullptr) << e.message();
  return t != nullptr ? t->kind : Kind::kOther;
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy configured on the test machine must not carry loopback traffic.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }

  LoopbackServer server_;
  CurlHttpClient client_;
};

// Verifies that method, headers and body reach the server unchanged and that the answer's
// status, headers (names lower-cased) and body come back.
TEST_F(CurlHttpClientTest, RoundTripsHeadersAndBody) {
  std::mutex mu;
  httplib::Request seen;
  server_.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    res.status = 201;
    res.set_header("X-Amzn-RequestId", "req-1");
    res.set_content("{\"ok\":true}", "application/json");
  });
  server_.Start();

  HttpRequest req;
  req.method = "POST";
  req.url = server_.Url("/echo?a=1");
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Custom", "v  1"}};
  req.body = std::string(300000, 'x');  // larger than libcurl's "100 Continue" threshold
  auto res = client_.Send(Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  ASSERT_NE(res->headers.find("x-amzn-requestid"), res->headers.end());
  EXPECT_EQ(res->headers.at("x-amzn-requestid"), "req-1");
  EXPECT_EQ(*res->Header("Content-Type"), "application/json");

  std::lock_guard lock(mu);
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(seen.get_header_value("X-Custom"), "v  1");
  EXPECT_EQ(seen.get_param_value("a"), "1");
  EXPECT_FALSE(seen.has_header("Expect"));
}

// Verifies that every method is sent as asked, that a bodiless POST gets no form content
// type, and that any HTTP status is an answer rather than an error.
TEST_F(CurlHttpClientTest, MethodsAndStatuses) {
  std::mutex mu;
  std::string last_method, last_content_type;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    last_method = req.method;
    last_content_type = req.get_header_value("Content-Type");
    res.status = std::stoi(req.get_param_value("status"));
    if (req.method != "HEAD") res.set_content(req.method, "text/plain");
  };
  server_.server().Get("/m", handler);
  server_.server().Post("/m", handler);
  server_.server().Put("/m", handler);
  server_.server().Patch("/m", handler);
  server_.server().Delete("/m", handler);
  server_.Start();

  const struct {
    const char* method;
    int status;
    const char* body;
  } cases[] = {
      {"GET", 200, ""},    {"POST", 400, ""}, {"PUT", 404, "{}"},    {"PATCH", 409, "{}"},
      {"DELETE", 500, ""}, {"GET", 503, ""},  {"DELETE", 204, "{}"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server_.Url("/m?status=" + std::to_string(c.status));
    req.body = c.body;
    auto res = client_.Send(Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << c.method << " " << res.error();
    EXPECT_EQ(res->status, c.status) << c.method;
    std::lock_guard lock(mu);
    EXPECT_EQ(last_method, c.method);
    EXPECT_EQ(last_content_type, "") << c.method;
    if (c.status != 204) {
      EXPECT_EQ(res->body, c.method);
    }
  }
}

// Verifies that a redirect is returned to the caller instead of being followed.
TEST_F(CurlHttpClientTest, DoesNotFollowRedirects) {
  std::atomic<int> target_hits{0};
  server_.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 302);
  });
  server_.server().Get("/to", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
  server_.Start();
  HttpRequest req;
  req.url = server_.Url("/from");
  auto res = client_.Send(Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(*res->Header("location"), "/to");
  EXPECT_EQ(target_hits, 0);
}

// Verifies that sequential calls share one kept-alive connection.
TEST_F(CurlHttpClientTest, ReusesTheConnection) {
  std::mutex mu;
  std::set<int> client_ports;
  server_.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    client_ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  server_.Start();
  for (int i = 0; i < 5; ++i) {
    HttpRequest req;
    req.url = server_.Url("/");
    auto res = client_.Send(Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << res.error();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(client_ports.size(), 1u);
}

// Verifies that slow answers end with kTimeout for the request's own limit and for the
// caller's deadline, and with kCanceled when the caller stops, all well before the server
// would answer.
TEST_F(CurlHttpClientTest, SlowAnswerEndsOnTimeoutDeadlineAndCancel) {
  // Shared with the handlers, which may outlive this function when an assertion ends it early.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.server().Get("/slow", [release](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !*release; ++i) std::this_thread::sleep_for(100ms);
    res.set_content("late", "text/plain");
  });
  server_.Start();
  HttpRequest req;
  req.url = server_.Url("/slow");

  auto started = std::chrono::steady_clock::now();
  HttpRequest short_req = req;
  short_req.timeout = 200ms;
  auto res = client_.Send(Context::Background(), short_req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kTimeout) << res.error();
  EXPECT_NE(res.error().message().find("GET " + req.url), std::string::npos) << res.error();

  res = client_.Send(Context::Background().WithTimeout(200ms), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kTimeout) << res.error();
  EXPECT_NE(res.error().message().find("context deadline exceeded"), std::string::npos);

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  res = client_.Send(Context::Background().WithStopToken(stop.get_token()), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kCanceled) << res.error();
  // The server holds each answer for 30 s; all three calls must have given up long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  *release = true;

  // A context that is already done sends nothing.
  std::stop_source stopped;
  stopped.request_stop();
  res = client_.Send(Context::Background().WithStopToken(stopped.get_token()), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kCanceled);
}

TEST_F(CurlHttpClientTest, RefusedConnectionIsConnectError) {
  // Bind a port and close it again without listening: nothing accepts there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);

  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto res = client_.Send(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kConnect) << res.error();
  EXPECT_NE(res.error().message().find("GET " + req.url + ": "), std::string::npos) << res.error();
}

// Verifies that answers that break off or overflow are errors, never short successes.
TEST_F(CurlHttpClientTest, TruncatedAndOversizedBodiesAreErrors) {
  server_.server().Get("/part", [](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes, sends 9, then the connection closes.
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("only part", 9);
      return false;
    });
  });
  server_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'b'), "text/plain");
  });
  server_.Start();

  HttpRequest req;
  req.url = server_.Url("/part");
  auto res = client_.Send(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kOther) << res.error();

  CurlHttpClient::Options options;
  options.max_body_bytes = 1024;
  CurlHttpClient small(options);
  req.url = server_.Url("/big");
  res = small.Send(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kOther) << res.error();
  EXPECT_NE(res.error().message().find("larger than 1024 bytes"), std::string::npos) << res.error();
}

// Verifies that a connection that breaks before the answer (closed without a byte, reset
// after the request, reset while the body goes out) is kConnectionLost, which retry
// policies treat like a failed connect, and not kOther.
TEST_F(CurlHttpClientTest, BrokenConnectionsAreConnectionLost) {
  server_.server().Get("/close", [](const httplib::Request& req, httplib::Response&) {
    EXPECT_TRUE(test::DropConnection(req));
  });
  server_.server().Get("/reset", [](const httplib::Request& req, httplib::Response&) {
    EXPECT_TRUE(test::DropConnection(req, /*reset=*/true));
  });
  // A handler with a content reader runs before the body is read, so the reset meets the
  // client while it is still sending.
  server_.server().Post("/upload", [](const httplib::Request& req, httplib::Response&,
                                      const httplib::ContentReader&) {
    EXPECT_TRUE(test::DropConnection(req, /*reset=*/true));
  });
  server_.Start();

  const struct {
    const char* name;
    const char* method;
    const char* path;
    std::size_t body_bytes;
    const char* curl_text;  // empty: either of libcurl's send or receive failures
  } cases[] = {
      {"closed without an answer", "GET", "/close", 0, "Empty reply from server"},
      {"reset after the request", "GET", "/reset", 0, "Connection reset by peer"},
      // Larger than the socket buffers on both sides together.
      {"reset during the upload", "POST", "/upload", std::size_t{64} << 20, ""},
  };
  for (const auto& c : cases) {
    // A fresh client each time: libcurl quietly resends a request whose reused connection
    // turns out dead, which would hide the failure under test.
    CurlHttpClient client;
    HttpRequest req;
    req.method = c.method;
    req.url = server_.Url(c.path);
    req.body = std::string(c.body_bytes, 'x');
    auto res = client.Send(Context::Background(), req);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(KindOf(res.error()), Kind::kConnectionLost) << c.name << ": " << res.error();
    EXPECT_NE(res.error().message().find(c.curl_text), std::string::npos)
        << c.name << ": " << res.error();
  }
}

// Verifies that an option libcurl refuses stops the call before anything is sent and that
// the error names the option. Unchecked, a refused CA file would leave the transfer on the
// default trust store and a refused URL would fail with an unrelated message.
TEST_F(CurlHttpClientTest, RefusedOptionIsNamedAndNothingIsSent) {
  std::atomic<int> requests{0};
  server_.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  server_.Start();
  // libcurl refuses strings longer than 8,000,000 bytes.
  const std::string too_long(8'000'001, 'a');

  CurlHttpClient::Options long_ca;
  long_ca.ca_file = too_long;
  CurlHttpClient with_long_ca(long_ca);
  HttpRequest req;
  req.url = server_.Url("/");
  auto res = with_long_ca.Send(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kOther);
  EXPECT_EQ(res.error().message(), "GET " + req.url +
                                       ": cannot set CURLOPT_CAINFO: A libcurl function was "
                                       "given a bad argument");

  HttpRequest long_url;
  long_url.url = server_.Url("/") + too_long;
  res = client_.Send(Context::Background(), long_url);
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().message();
  // The text repeats the 8 MB URL; only its end is shown.
  EXPECT_TRUE(
      text.ends_with(": cannot set CURLOPT_URL: A libcurl function was given a bad "
                     "argument"))
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);

  EXPECT_EQ(requests, 0);
}

// Verifies that header text cannot smuggle header lines or cut the header block short: the
// call fails with the reason, sends nothing to the live server, and does not echo the value
// (headers carry credentials).
TEST_F(CurlHttpClientTest, RejectsHeaderInjection) {
  std::atomic<int> requests{0};
  server_.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  server_.Start();

  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"X-Amz-Security-Token", "secret\r\nX-Evil: 1"},
      {"X-Amz-Security-Token", "secret\nX-Evil: 1"},
      {"X-Amz-Security-Token", "secret\rX-Evil: 1"},
      {"X-Amz-Security-Token", std::string("secret\0X-Evil: 1", 16)},
      {"X-Evil: 1\r\nX-Amz-Security-Token", "secret"},
      {"X Amz", "secret"},
      {"", "secret"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    HttpRequest req;
    req.url = server_.Url("/");
    req.headers = {{cases[i].name, cases[i].value}};
    auto res = client_.Send(Context::Background(), req);
    ASSERT_FALSE(res.has_value()) << "case " << i;
    const std::string& text = res.error().message();
    EXPECT_TRUE(text.starts_with("GET " + req.url + ": invalid header name or value for "))
        << "case " << i << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << "case " << i << ": " << text;
    EXPECT_EQ(KindOf(res.error()), Kind::kOther) << "case " << i;
  }
  EXPECT_EQ(requests, 0);
}

// A loopback server standing in for an HTTP proxy: it answers every request and keeps the
// request targets, which a proxy gets in absolute form.
class RecordingProxy {
 public:
  RecordingProxy() {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      res.set_content("from the proxy", "text/plain");
    });
    http_.Start();
  }
  std::string Url() const { return http_.Url(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  test::LoopbackHttpServer http_;
  std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
};

// Verifies that the upper-case HTTP_PROXY spelling is honoured for plain HTTP.
TEST_F(CurlHttpClientTest, UpperCaseHttpProxyIsUsed) {
  RecordingProxy proxy;
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  HttpRequest req;
  req.url = "http://service.example.invalid/path";
  auto res = client_.Send(Context::Background(), req);
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "from the proxy");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://service.example.invalid/path"});
}

// Verifies that a direct request never goes through a proxy, whichever variable names one,
// while the same request without the flag does (so the proxy setting is in effect).
TEST_F(CurlHttpClientTest, DirectRequestsBypassTheProxy) {
  server_.server().Get("/creds", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the server", "text/plain");
  });
  server_.Start();
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    RecordingProxy proxy;
    CurlHttpClient client;  // closes its connection to the proxy before the proxy stops
    setenv(variable, proxy.Url().c_str(), 1);
    HttpRequest req;
    req.url = server_.Url("/creds");
    req.direct = true;
    auto direct = client.Send(Context::Background(), req);
    req.direct = false;
    auto proxied = client.Send(Context::Background(), req);
    unsetenv(variable);

    ASSERT_TRUE(direct.has_value()) << variable << ": " << direct.error();
    EXPECT_EQ(direct->body, "from the server") << variable;
    ASSERT_TRUE(proxied.has_value()) << variable << ": " << proxied.error();
    EXPECT_EQ(proxied->body, "from the proxy") << variable;
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{req.url}) << variable;
  }
}

// Verifies that concurrent calls through one client each get their own answer.
TEST_F(CurlHttpClientTest, ConcurrentCalls) {
  server_.server().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  server_.Start();
  constexpr int kThreads = 8;
  std::vector<std::string> bodies(kThreads * 10);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t * 10; i < t * 10 + 10; ++i) {
          HttpRequest req;
          req.url = server_.Url("/n?i=" + std::to_string(i));
          auto res = client_.Send(Context::Background(), req);
          bodies[i] = res ? res->body : res.error().message();
        }
      });
    }
  }
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
}  // namespace vellomir::util
