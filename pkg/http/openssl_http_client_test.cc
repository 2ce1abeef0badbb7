#include "pkg/http/openssl_http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/posix.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::http {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

using LoopbackServer = test::LoopbackHttpServer;

Kind KindOf(const util::Error& e) {
  const TransportError* t = util::As<TransportError>(e);
  EXPECT_NE(t, nullptr) << e.message();
  return t != nullptr ? t->kind : Kind::kOther;
}

void ClearProxyEnvironment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
}

class OpenSslHttpClientTest : public ::testing::Test {
 protected:
  // A proxy configured on the test machine must not carry loopback traffic.
  void SetUp() override { ClearProxyEnvironment(); }
  void TearDown() override { ClearProxyEnvironment(); }

  LoopbackServer server_;
  OpenSslHttpClient client_;
};

// Verifies that method, headers and body reach the server unchanged and that the answer's
// status, headers (names lower-cased) and body come back.
TEST_F(OpenSslHttpClientTest, RoundTripsHeadersAndBody) {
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
  req.body = std::string(300000, 'x');  // more than one write and more than one read
  auto res = client_.Send(util::Context::Background(), req);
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
  EXPECT_EQ(seen.get_header_value("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(seen.get_param_value("a"), "1");
  EXPECT_FALSE(seen.has_header("Expect"));
}

// Verifies that every method is sent as asked, that a bodiless POST gets no content type,
// and that any HTTP status is an answer rather than an error.
TEST_F(OpenSslHttpClientTest, MethodsAndStatuses) {
  std::mutex mu;
  std::string last_method, last_content_type, last_content_length;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    last_method = req.method;
    last_content_type = req.get_header_value("Content-Type");
    last_content_length = req.get_header_value("Content-Length");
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
    const char* content_length;  // as the server saw it
  } cases[] = {
      {"GET", 200, "", ""},    {"HEAD", 200, "", ""},      {"POST", 400, "", "0"},
      {"PUT", 404, "{}", "2"}, {"PATCH", 409, "{}", "2"},  {"DELETE", 500, "", ""},
      {"GET", 503, "", ""},    {"DELETE", 204, "{}", "2"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server_.Url("/m?status=" + std::to_string(c.status));
    req.body = c.body;
    auto res = client_.Send(util::Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << c.method << " " << res.error();
    EXPECT_EQ(res->status, c.status) << c.method;
    std::lock_guard lock(mu);
    EXPECT_EQ(last_method, c.method);
    EXPECT_EQ(last_content_type, "") << c.method;
    EXPECT_EQ(last_content_length, c.content_length) << c.method;
    if (c.status != 204 && std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(res->body, c.method);
    }
  }
}

// Verifies that a redirect is returned to the caller instead of being followed.
TEST_F(OpenSslHttpClientTest, DoesNotFollowRedirects) {
  std::atomic<int> target_hits{0};
  server_.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 302);
  });
  server_.server().Get("/to", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
  server_.Start();
  HttpRequest req;
  req.url = server_.Url("/from");
  auto res = client_.Send(util::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(*res->Header("location"), "/to");
  EXPECT_EQ(target_hits, 0);
}

// Verifies that sequential calls share one kept-alive connection, also when the host is a
// name to resolve.
TEST_F(OpenSslHttpClientTest, ReusesTheConnection) {
  std::mutex mu;
  std::set<int> client_ports;
  server_.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    client_ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  server_.Start();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (int i = 0; i < 4; ++i) {
      HttpRequest req;
      req.url = "http://" + host + ":" + std::to_string(server_.port()) + "/";
      auto res = client_.Send(util::Context::Background(), req);
      ASSERT_TRUE(res.has_value()) << res.error();
      EXPECT_EQ(res->body, "ok");
    }
  }
  std::lock_guard lock(mu);
  // One connection for each host: they are different places to the pool.
  EXPECT_EQ(client_ports.size(), 2u);
}

// Verifies that at most max_idle_connections idle connections are kept, the least recently
// used going first.
TEST_F(OpenSslHttpClientTest, KeepsAtMostMaxIdleConnections) {
  std::mutex mu;
  std::set<int> ports_a, ports_b;
  server_.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports_a.insert(req.remote_port);
    res.set_content("a", "text/plain");
  });
  server_.Start();
  LoopbackServer other;
  other.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports_b.insert(req.remote_port);
    res.set_content("b", "text/plain");
  });
  other.Start();

  const struct {
    size_t max_idle;
    size_t connections_to_a;  // after a, b, a, b, a
  } cases[] = {{0, 3}, {1, 3}, {2, 1}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      ports_a.clear();
      ports_b.clear();
    }
    OpenSslHttpClient::Options options;
    options.max_idle_connections = c.max_idle;
    OpenSslHttpClient client(options);
    for (int i = 0; i < 5; ++i) {
      HttpRequest req;
      req.url = i % 2 == 0 ? server_.Url("/") : other.Url("/");
      auto res = client.Send(util::Context::Background(), req);
      ASSERT_TRUE(res.has_value()) << res.error();
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(ports_a.size(), c.connections_to_a) << "max_idle_connections " << c.max_idle;
  }
}

// Verifies that slow answers end with kTimeout for the request's own limit and for the
// caller's deadline, and with kCanceled when the caller stops, all well before the server
// would answer.
TEST_F(OpenSslHttpClientTest, SlowAnswerEndsOnTimeoutDeadlineAndCancel) {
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
  auto res = client_.Send(util::Context::Background(), short_req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kTimeout) << res.error();
  EXPECT_EQ(res.error().message(),
            "GET " + req.url + ": timed out after 200 ms reading the answer from 127.0.0.1:" +
                std::to_string(server_.port()));

  res = client_.Send(util::Context::Background().WithTimeout(200ms), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kTimeout) << res.error();
  EXPECT_TRUE(res.error().message().starts_with("GET " + req.url +
                                                ": context deadline exceeded (timed out after "))
      << res.error();

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  res = client_.Send(util::Context::Background().WithStopToken(stop.get_token()), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kCanceled) << res.error();
  EXPECT_EQ(res.error().message(), "GET " + req.url + ": context canceled");
  // The server holds each answer for 30 s; all three calls must have given up long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  *release = true;

  // A context that is already done sends nothing.
  std::stop_source stopped;
  stopped.request_stop();
  res = client_.Send(util::Context::Background().WithStopToken(stopped.get_token()), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kCanceled);
}

TEST_F(OpenSslHttpClientTest, RefusedConnectionIsConnectError) {
  // Bind a port and close it again without listening: nothing accepts there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);

  const std::string port = std::to_string(ntohs(addr.sin_port));
  HttpRequest req;
  req.url = "http://127.0.0.1:" + port + "/";
  auto res = client_.Send(util::Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kConnect) << res.error();
  EXPECT_EQ(res.error().message(),
            "GET " + req.url + ": could not connect to 127.0.0.1:" + port + ": connection refused");
}

// Verifies that answers that break off or overflow are errors, never short successes.
TEST_F(OpenSslHttpClientTest, TruncatedAndOversizedBodiesAreErrors) {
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
  server_.server().Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 8; ++i) sink.write(std::string(512, 'c').data(), 512);
      sink.done();
      return true;
    });
  });
  server_.Start();

  HttpRequest req;
  req.url = server_.Url("/part");
  auto res = client_.Send(util::Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kOther) << res.error();
  EXPECT_NE(res.error().message().find("connection closed after 9 of 100 body bytes"),
            std::string::npos)
      << res.error();

  OpenSslHttpClient::Options options;
  options.max_body_bytes = 1024;
  OpenSslHttpClient small(options);
  for (const char* path : {"/big", "/big-chunked"}) {
    req.url = server_.Url(path);
    res = small.Send(util::Context::Background(), req);
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_EQ(KindOf(res.error()), Kind::kOther) << res.error();
    EXPECT_NE(res.error().message().find("larger than 1024 bytes"), std::string::npos)
        << res.error();
  }
}

// Verifies that a connection that breaks before the answer (closed without a byte, reset
// after the request, reset while the body goes out) is kConnectionLost, which retry
// policies treat like a failed connect, and not kOther.
TEST_F(OpenSslHttpClientTest, BrokenConnectionsAreConnectionLost) {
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
    const char* text;  // empty: a send or receive failure, whichever comes first
  } cases[] = {
      {"closed without an answer", "GET", "/close", 0, "Empty reply from server"},
      {"reset after the request", "GET", "/reset", 0,
       "connection reset by peer while reading the answer from 127.0.0.1:"},
      // Larger than the socket buffers on both sides together.
      {"reset during the upload", "POST", "/upload", std::size_t{64} << 20, ""},
  };
  for (const auto& c : cases) {
    // A fresh client each time: a failure on a reused connection is retried once, which
    // would hide the failure under test.
    OpenSslHttpClient client;
    HttpRequest req;
    req.method = c.method;
    req.url = server_.Url(c.path);
    req.body = std::string(c.body_bytes, 'x');
    auto res = client.Send(util::Context::Background(), req);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(KindOf(res.error()), Kind::kConnectionLost) << c.name << ": " << res.error();
    EXPECT_NE(res.error().message().find(c.text), std::string::npos)
        << c.name << ": " << res.error();
  }
}

// Verifies that a kept-alive connection the server dropped just as it was reused costs the
// caller nothing: the request goes once more on a new connection. Only once, though: a
// second drop is the caller's error.
TEST_F(OpenSslHttpClientTest, StaleConnectionIsRetriedOnceOnANewOne) {
  std::mutex mu;
  std::vector<int> ports;  // the client port of each request, in order
  std::set<int> dropped;   // the requests (by number) dropped without an answer
  server_.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    if (dropped.contains(static_cast<int>(ports.size()))) {
      EXPECT_TRUE(test::DropConnection(req));
      return;
    }
    res.set_content("answer " + std::to_string(ports.size()), "text/plain");
  });
  server_.Start();
  HttpRequest req;
  req.url = server_.Url("/");

  dropped = {2};
  auto res = client_.Send(util::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "answer 1");
  res = client_.Send(util::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "answer 3");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]) << "the second request did not reuse the connection";
    EXPECT_NE(ports[2], ports[1]) << "the retry did not use a new connection";
    dropped = {4, 5};
  }
  res = client_.Send(util::Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kConnectionLost) << res.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 5u);
}

// A loopback server that answers the requests it gets, on any connection, with the next of
// its scripted answers, byte for byte. It never closes a connection unless the answer says
// so, whatever the answer's headers claim, so a client that reuses a connection it should
// not is seen doing it.
class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    bool close_after = false;
  };

  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = test::ListenOnLoopback(&port_);
    accepter_ = std::jthread([this](std::stop_token stop) {
      while (Readable(listener_, stop)) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard lock(mu_);
        connection_threads_.emplace_back([this, fd](std::stop_token s) {
          Serve(fd, s);
          ::close(fd);
        });
      }
    });
  }
  ~ScriptedServer() {
    accepter_ = {};  // stops and joins; no connection thread starts after this
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(connection_threads_);
    }
    threads.clear();  // stops and joins each
    ::close(listener_);
  }

  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  static bool Readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Serve(int fd, const std::stop_token& stop) {
    std::string received;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        if (!Readable(fd, stop)) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        received.append(buf, static_cast<size_t>(n));
      }
      received.erase(0, end + 4);  // the scripted requests carry no body
      Answer answer;
      {
        std::lock_guard lock(mu_);
        if (next_ >= answers_.size()) return;
        answer = answers_[next_++];
      }
      if (::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) return;
      if (answer.close_after) return;
    }
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  size_t next_ = 0;                               // guarded by mu_
  std::vector<std::jthread> connection_threads_;  // guarded by mu_
  std::jthread accepter_;
};

// Verifies that a connection is reused exactly when the answer and the request allow it.
TEST_F(OpenSslHttpClientTest, ReusesOnlyWhatTheAnswerAllows) {
  const struct {
    const char* why;
    ScriptedServer::Answer answer;
    bool request_asks_to_close = false;
  } steps[] = {
      {"kept alive", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"}},
      {"then closed by the answer",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nb"}},
      {"HTTP/1.0 closes by default", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nc"}},
      {"HTTP/1.0 kept alive",
       {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nd"}},
      {"a body up to the close", {"HTTP/1.1 200 OK\r\n\r\ne", /*close_after=*/true}},
      {"chunked, after an interim answer",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1;x=y\r\nf\r\n0\r\nTrailer: 1\r\n\r\n"}},
      {"the request asks to close",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ng"},
       /*request_asks_to_close=*/true},
      {"after the request's close", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nh"}},
  };
  std::vector<ScriptedServer::Answer> answers;
  for (const auto& s : steps) answers.push_back(s.answer);
  ScriptedServer server(answers);

  const int want_connections[] = {1, 1, 2, 3, 3, 4, 4, 5};
  for (size_t i = 0; i < std::size(steps); ++i) {
    HttpRequest req;
    req.url = server.Url();
    if (steps[i].request_asks_to_close) req.headers = {{"Connection", "close"}};
    auto res = client_.Send(util::Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << steps[i].why << ": " << res.error();
    EXPECT_EQ(res->body, std::string(1, static_cast<char>('a' + i))) << steps[i].why;
    EXPECT_EQ(server.connections(), want_connections[i]) << steps[i].why;
  }
}

// Verifies that a malformed answer is an error that says what is wrong and where.
TEST_F(OpenSslHttpClientTest, MalformedAnswerIsAnError) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n"}});
  HttpRequest req;
  req.url = server.Url("/doc");
  auto res = client_.Send(util::Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kOther);
  EXPECT_EQ(res.error().message(), "GET " + req.url + ": bad answer from 127.0.0.1:" +
                                       std::to_string(server.port()) + ": invalid Content-Length");
}

// Verifies that header text cannot smuggle header lines or cut the header block short: the
// call fails with the reason, sends nothing to the live server, and does not echo the value
// (headers carry credentials).
TEST_F(OpenSslHttpClientTest, RejectsHeaderInjection) {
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
    auto res = client_.Send(util::Context::Background(), req);
    ASSERT_FALSE(res.has_value()) << "case " << i;
    const std::string& text = res.error().message();
    EXPECT_TRUE(text.starts_with("GET " + req.url + ": invalid header name or value for "))
        << "case " << i << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << "case " << i << ": " << text;
    EXPECT_EQ(KindOf(res.error()), Kind::kOther) << "case " << i;
  }
  // The body's framing is the transport's alone.
  HttpRequest framed;
  framed.method = "PUT";
  framed.url = server_.Url("/");
  framed.body = "{}";
  framed.headers = {{"Content-Length", "100"}};
  auto res = client_.Send(util::Context::Background(), framed);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "PUT " + framed.url + ": header Content-Length is set by the transport");
  EXPECT_EQ(requests, 0);
}

// Verifies that a URL that cannot go onto a request line is refused before anything is sent,
// and that credentials in a URL are neither used nor shown.
TEST_F(OpenSslHttpClientTest, RefusesUnusableUrls) {
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"ftp://127.0.0.1/", "GET ftp://127.0.0.1/: invalid URL: unsupported URL scheme \"ftp\""},
      {"http://127.0.0.1/a b",
       "GET http://127.0.0.1/a b: invalid URL: URL holds a space or a "
       "control character"},
      {"http://user:hunter2@127.0.0.1/",
       "GET http://REDACTED@127.0.0.1/: credentials in the URL are not supported"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    auto res = client_.Send(util::Context::Background(), req);
    ASSERT_FALSE(res.has_value()) << c.url;
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(KindOf(res.error()), Kind::kOther) << c.url;
  }
}

// A loopback server standing in for an HTTP proxy: it answers every request and keeps the
// request targets, which a proxy gets in absolute form, and the proxy credentials.
class RecordingProxy {
 public:
  RecordingProxy() {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      authorizations_.push_back(req.get_header_value("Proxy-Authorization"));
      res.set_content("from the proxy", "text/plain");
    });
    http_.Start();
  }
  std::string Url() const { return http_.Url(); }
  int port() const { return http_.port(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  test::LoopbackHttpServer http_;
  std::mutex mu_;
  std::vector<std::string> targets_;         // guarded by mu_
  std::vector<std::string> authorizations_;  // guarded by mu_
};

// Verifies that the upper-case HTTP_PROXY spelling is honoured for plain HTTP.
TEST_F(OpenSslHttpClientTest, UpperCaseHttpProxyIsUsed) {
  RecordingProxy proxy;
  OpenSslHttpClient client;  // closes its connection to the proxy before the proxy stops
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  HttpRequest req;
  req.url = "http://service.example.invalid/path";
  auto res = client.Send(util::Context::Background(), req);
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "from the proxy");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://service.example.invalid/path"});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{""});
}

// Verifies that credentials in the proxy setting reach the proxy as Basic authorization.
TEST_F(OpenSslHttpClientTest, ProxyCredentialsAreSent) {
  RecordingProxy proxy;
  const std::string setting = "http://svc%40corp:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", setting.c_str(), 1);
  OpenSslHttpClient client;
  HttpRequest req;
  req.url = "http://169.254.170.2/v2/credentials";
  auto res = client.Send(util::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{req.url});
  // base64("svc@corp:pa:ss")
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic c3ZjQGNvcnA6cGE6c3M="});
}

// Verifies that a direct request never goes through a proxy, whichever variable names one,
// while the same request without the flag does (so the proxy setting is in effect), and that
// no_proxy exempts the host.
TEST_F(OpenSslHttpClientTest, DirectRequestsAndNoProxyBypassTheProxy) {
  server_.server().Get("/creds", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the server", "text/plain");
  });
  server_.Start();
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    RecordingProxy proxy;
    OpenSslHttpClient client;  // closes its connection to the proxy before the proxy stops
    setenv(variable, proxy.Url().c_str(), 1);
    HttpRequest req;
    req.url = server_.Url("/creds");
    req.direct = true;
    auto direct = client.Send(util::Context::Background(), req);
    req.direct = false;
    auto proxied = client.Send(util::Context::Background(), req);
    setenv("NO_PROXY", "localhost, 127.0.0.0/8", 1);
    auto exempt = client.Send(util::Context::Background(), req);
    unsetenv("NO_PROXY");
    unsetenv(variable);

    ASSERT_TRUE(direct.has_value()) << variable << ": " << direct.error();
    EXPECT_EQ(direct->body, "from the server") << variable;
    ASSERT_TRUE(proxied.has_value()) << variable << ": " << proxied.error();
    EXPECT_EQ(proxied->body, "from the proxy") << variable;
    ASSERT_TRUE(exempt.has_value()) << variable << ": " << exempt.error();
    EXPECT_EQ(exempt->body, "from the server") << variable;
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{req.url}) << variable;
  }
}

// Verifies that a proxy this client cannot speak to is an error naming the variable, not a
// silent direct connection, and that the setting's password is not shown.
TEST_F(OpenSslHttpClientTest, UnsupportedProxyIsAnError) {
  std::atomic<int> requests{0};
  server_.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  server_.Start();
  setenv("all_proxy", "socks5h://user:hunter2@127.0.0.1:1080", 1);
  HttpRequest req;
  req.url = server_.Url("/");
  auto res = client_.Send(util::Context::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kOther);
  EXPECT_EQ(res.error().message(),
            "GET " + req.url +
                ": unusable proxy in all_proxy: proxy scheme \"socks5h\" is not supported (only "
                "http:// proxies are)");
  EXPECT_EQ(requests, 0);
}

// Verifies that concurrent calls through one client each get their own answer.
TEST_F(OpenSslHttpClientTest, ConcurrentCalls) {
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
          auto res = client_.Send(util::Context::Background(), req);
          bodies[i] = res ? res->body : res.error().message();
        }
      });
    }
  }
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

// The threads of this process.
int ThreadCount() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(tasks);
  return count;
}

// In namespaces of its own, where the only name server is a socket on loopback that never
// answers, sends requests that each give up on their name lookup after 50 ms; returns 0 when
// the lookups still waiting on the resolver stayed few (their threads cannot be stopped) and
// the calls said why they failed.
int ExitStatusOfResolverOutage() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  util::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  if (::ioctl(control.get(), SIOCGIFFLAGS, &lo) != 0) return 12;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &lo) != 0) return 13;
  util::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dns.sin_port = htons(53);
  if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) return 14;
  char conf[] = "/tmp/vellomir-resolv-XXXXXX";
  util::UniqueFd confFd(::mkstemp(conf));
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (::write(confFd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return 15;
  }
  const bool mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf);
  if (!mounted) return 16;

  OpenSslHttpClient client;
  // A thread made and ended first, so helper threads some runtimes start with the process's
  // first thread (ThreadSanitizer's) are already counted.
  std::thread([] {}).join();
  const int before = ThreadCount();
  std::string lastError;
  for (int i = 0; i < 24; ++i) {
    HttpRequest req;
    req.url = "http://outage.vellomir.test/";
    req.connect_timeout = 50ms;
    auto res = client.Send(util::Context::Background(), req);
    if (res.has_value()) return 17;
    lastError = res.error().message();
  }
  const int grown = ThreadCount() - before;
  std::fprintf(stderr, "threads grew by %d; last error: %s\n", grown, lastError.c_str());
  if (lastError.find("earlier name lookups are still waiting for the DNS resolver") ==
      std::string::npos) {
    return 2;
  }
  return grown <= 8 ? 0 : 1;
}

// Verifies that a resolver that does not answer cannot make name lookups pile up threads:
// they are bounded, and a call that finds them all busy says the resolver is the trouble.
TEST(OpenSslHttpClientResolverTest, AResolverOutageDoesNotPileUpThreads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  EXPECT_EXIT(std::_Exit(ExitStatusOfResolverOutage()), ::testing::ExitedWithCode(0),
              "threads grew by");
}

}  // namespace
}  // namespace vellomir::http
