// The endpoint over real HTTP on loopback.
#include "pkg/metrics/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/util/posix.h"

namespace vellomir::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Searches from the right because an IPv6 address has colons of its own: "[::]:9809" gives 9809.
int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A raw loopback connection, for what an HTTP client library would not send.
util::UniqueFd Connect(int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends `request` and reads until the server closes the connection.
std::string Exchange(int port, std::string_view request) {
  util::UniqueFd fd = Connect(port);
  // MSG_NOSIGNAL turns a connection the server has already closed into a failed expectation
  // instead of a SIGPIPE that kills the test run.
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  // Ends on 0, when the server shuts down its sending side after the answer, or on an error. A
  // connection dropped without an answer therefore gives an empty or partial string, which the
  // callers' StartsWith checks catch.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  return answer;
}

TEST(MetricsHttpServerTest, ServesTheRegistryAtMetricsOnly) {
  Registry registry;
  registry.Counters("served_total", "Served.", {"code"}).With({"OK"}).Inc(4);
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the real port has to
  // be read back from Address().
  auto server = StartHttpServer("127.0.0.1:0", registry);
  ASSERT_TRUE(server) << server.error();
  EXPECT_THAT((*server)->Address(), StartsWith("127.0.0.1:"));
  httplib::Client client("127.0.0.1", PortOf((*server)->Address()));

  auto got = client.Get("/metrics");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(got->body, registry.Expose());
  EXPECT_THAT(got->body, HasSubstr("served_total{code=\"OK\"} 4\n"));

  // The family already exists, so the help text and label names are left out here. The same child
  // goes from 4 to 5.
  registry.Counters("served_total", "").With({"OK"}).Inc();
  EXPECT_THAT(client.Get("/metrics")->body, HasSubstr("served_total{code=\"OK\"} 5\n"))
      << "each scrape reads the current values";

  auto other = client.Get("/debug/pprof?secret=x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_THAT(other->body, ::testing::Not(HasSubstr("secret")));
  // The server answers as soon as the head is complete and then drains what is left of the body,
  // so the client gets the 405 rather than a connection reset.
  auto posted = client.Post("/metrics", "body", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->get_header_value("Allow"), "GET, HEAD");
}

TEST(MetricsHttpServerTest, MalformedOversizedAndHeadRequests) {
  Registry registry;
  registry.Counters("served_total", "Served.", {}).With({}).Inc();
  auto server = StartHttpServer("127.0.0.1:0", registry);
  ASSERT_TRUE(server) << server.error();
  const int port = PortOf((*server)->Address());

  const std::string head = Exchange(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  // A HEAD answer announces the length of the body that a GET would have received, although none
  // follows.
  EXPECT_THAT(head, HasSubstr(fmt::format("Content-Length: {}\r\n", registry.Expose().size())));
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD answer has no body: " << head;

  EXPECT_THAT(Exchange(port, "GET /metrics HTTP/9\r\n\r\n"),
              StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // No blank line ends this head, so only the size limit can trigger the 400. The roughly 10000
  // bytes must stay above kMaxScrapeRequestHead; otherwise the server would wait for its head
  // time-out and close without an answer.
  EXPECT_THAT(Exchange(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a')),
              StartsWith("HTTP/1.1 400 Bad Request\r\n"))
      << "a head that never ends within the limit is refused, not buffered";
}

TEST(MetricsHttpServerTest, SilentClientsDoNotHoldUpScrapes) {
  Registry registry;
  auto server = StartHttpServer("127.0.0.1:0", registry);
  ASSERT_TRUE(server) << server.error();
  const int port = PortOf((*server)->Address());
  // Twice as many silent connections as the server keeps open at once, and one that stops
  // half way: a scrape takes the place of one of them instead of waiting for their time-out.
  std::vector<util::UniqueFd> silent;
  // The kernel completes these handshakes through the listen backlog, so connect() does not wait
  // for the server to accept. The connection at index 0 is the oldest and gets the partial
  // request, which still counts as idle and can be displaced.
  for (int i = 0; i < 32; ++i) silent.push_back(Connect(port));
  ::send(silent[0].get(), "GET /met", 8, MSG_NOSIGNAL);

  for (int scrape = 0; scrape < 3; ++scrape) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(Exchange(port, "GET /metrics HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
    // One second is below the server's two-second head time-out, so passing shows that an idle
    // connection was displaced and not merely that it expired.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "scrape " << scrape << " waited for the silent connections' time-out";
    silent.push_back(Connect(port));  // and the crowd is refilled
  }
}

// Starts a server, lowers the descriptor limit so that it cannot accept, connects, and
// returns 0 when the process stayed idle for a second meanwhile (1 when it was busy).
int ExitStatusOfOutOfDescriptors() {
  Registry registry;
  auto server = StartHttpServer("127.0.0.1:0", registry);
  // Codes 2 to 4 tell which setup step failed, apart from 1 for a busy server.
  if (!server) return 2;
  // The client socket has to exist before the limit drops, as no descriptor can be opened
  // afterwards.
  util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // dup() returns the lowest free number. If 0 to 8 are open it gives 9, and a limit of 9 allows
  // just 0 to 8, all in use, so the server's accept4 fails with EMFILE. Descriptors that are
  // already open keep working.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  const rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(PortOf((*server)->Address())));
  // This succeeds although the server cannot accept: the connection waits in the backlog and keeps
  // the listener readable, which is the state under test.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  // This clock adds up the CPU time of all threads, so it includes the server's thread, while the
  // sleep below costs next to nothing.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
  const double busy = static_cast<double>(after.tv_sec - before.tv_sec) +
                      static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
  std::fprintf(stderr, "busy for %.3f s of 1 s\n", busy);
  // A spinning thread would use close to the full second, whereas one that pauses 100 ms after
  // each failed accept wakes about ten times.
  return busy < 0.25 ? 0 : 1;
}

// Out of descriptors, the server waits for one to be free instead of spinning on a listener
// that stays readable. Run in a child process, whose descriptor limit it lowers.
TEST(MetricsHttpServerTest, OutOfDescriptorsDoesNotSpin) {
  // The regex "busy" must match the line printed to stderr, so the child has to reach the
  // measurement as well as exit with 0. _Exit skips the exit handlers inherited from the parent.
  EXPECT_EXIT(std::_Exit(ExitStatusOfOutOfDescriptors()), ::testing::ExitedWithCode(0), "busy");
}

// One dual-stack socket serves both loopback addresses, so the "::1" round needs a host with IPv6.
TEST(MetricsHttpServerTest, EmptyHostListensOnEveryInterface) {
  Registry registry;
  auto server = StartHttpServer(":0", registry);
  ASSERT_TRUE(server) << server.error();
  const int port = PortOf((*server)->Address());
  for (const char* host : {"127.0.0.1", "::1"}) {
    httplib::Client client(host, port);
    auto got = client.Get("/metrics");
    ASSERT_TRUE(got) << host << ": " << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 200) << host;
  }
}

TEST(MetricsHttpServerTest, BadAddressesAreClearErrors) {
  Registry registry;
  auto taken = StartHttpServer("127.0.0.1:0", registry);
  ASSERT_TRUE(taken) << taken.error();
  // `taken` stays alive to the end of the test so that its port is still in use when the table
  // tries to bind it again.
  const std::string busy = (*taken)->Address();
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"9809", "cannot serve metrics on \"9809\": missing port in address"},
      {"127.0.0.1:99999", "cannot serve metrics on \"127.0.0.1:99999\": invalid port \"99999\""},
      {"127.0.0.1:http", "cannot serve metrics on \"127.0.0.1:http\": invalid port \"http\""},
      {"::1:9809",
       "cannot serve metrics on \"::1:9809\": too many colons in address; write an "
       "IPv6 host in brackets"},
      {"[::1:9809", "cannot serve metrics on \"[::1:9809\": unbalanced brackets in address"},
      {busy, "cannot serve metrics on \"" + busy + "\": bind: address already in use"},
      {"192.0.2.1:0",
       "cannot serve metrics on \"192.0.2.1:0\": bind: cannot assign requested "
       "address"},
  };
  for (const Case& c : cases) {
    auto server = StartHttpServer(c.address, registry);
    ASSERT_FALSE(server) << c.address;
    EXPECT_EQ(server.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vellomir::metrics
