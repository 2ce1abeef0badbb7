#include "pkg/util/curl_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "test/support/loopback_http_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::util {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

using LoopbackServer = test::LoopbackHttpServer;

// A one-shot TCP server that records the request head and answers with raw bytes, for
// answers a well-behaved HTTP server would never give.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void Serve() {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      head_ = got.substr(0, got.find("\r\n\r\n"));
    }
    (void)!write(conn, answer_.data(), answer_.size());
    close(conn);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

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
  {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/";
    auto res = client_.Send(Context::Background(), req);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(KindOf(res.error()), Kind::kOther) << res.error();
  }
  server_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'b'), "text/plain");
  });
  server_.Start();
  CurlHttpClient::Options options;
  options.max_body_bytes = 1024;
  CurlHttpClient small(options);
  HttpRequest req;
  req.url = server_.Url("/big");
  auto res = small.Send(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("larger than 1024 bytes"), std::string::npos) << res.error();
}

// Verifies that header text cannot smuggle extra header lines, and that the rejection does
// not echo the value (headers carry credentials).
TEST_F(CurlHttpClientTest, RejectsHeaderInjection) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  req.headers = {{"X-Amz-Security-Token", "secret\r\nX-Evil: 1"}};
  auto res = client_.Send(Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message().find("secret"), std::string::npos) << res.error();
}

// Verifies that the upper-case HTTP_PROXY spelling is honoured for plain HTTP.
TEST_F(CurlHttpClientTest, UpperCaseHttpProxyIsUsed) {
  RawServer proxy("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  HttpRequest req;
  req.url = "http://service.example.invalid/path";
  auto res = client_.Send(Context::Background(), req);
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(proxy.head().starts_with("GET http://service.example.invalid/path HTTP/1.1"))
      << proxy.head();
}

// A self-signed certificate for 127.0.0.1 that also serves as its own CA.
struct TestCertificate {
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vellomir test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

// Verifies that the server's certificate is always checked: unknown issuers and names
// that do not match are refused, and a configured CA (as PEM text or through
// AWS_CA_BUNDLE) is trusted.
TEST_F(CurlHttpClientTest, VerifiesTlsPeers) {
  TestCertificate cert;
  httplib::SSLServer tls(cert.cert, cert.key);
  tls.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  tls.set_keep_alive_timeout(1);  // so stop() need not wait out idle connections
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });

  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto res = client_.Send(Context::Background(), req);
  EXPECT_FALSE(res.has_value()) << "a self-signed server was trusted without its CA";

  CurlHttpClient::Options with_ca;
  with_ca.ca_pem = cert.pem;
  CurlHttpClient trusting(with_ca);
  res = trusting.Send(Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "secure");

  HttpRequest wrong_name = req;
  wrong_name.url = "https://localhost:" + std::to_string(port) + "/";
  res = trusting.Send(Context::Background(), wrong_name);
  EXPECT_FALSE(res.has_value()) << "a certificate for 127.0.0.1 was accepted for localhost";

  vellomir::test::TempDir dir;
  std::string bundle = dir.File("ca_bundle.pem");
  {
    std::FILE* f = std::fopen(bundle.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(cert.pem.data(), 1, cert.pem.size(), f);
    std::fclose(f);
  }
  setenv("AWS_CA_BUNDLE", bundle.c_str(), 1);
  CurlHttpClient::Options from_env;
  from_env.use_env_ca_bundle = true;
  CurlHttpClient aws_client(from_env);
  unsetenv("AWS_CA_BUNDLE");
  res = aws_client.Send(Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error();

  tls.stop();
  serving.join();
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
