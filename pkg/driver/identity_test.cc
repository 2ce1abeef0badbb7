// The Identity service, the endpoint and its listener, exercised through a real gRPC socket.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "pkg/driver/controller_test_support.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/listener.h"
#include "pkg/driver/version.h"
#include "pkg/log/log.h"
#include "pkg/util/ip.h"
#include "pkg/util/posix.h"
#include "test/support/temp_dir.h"
#include "test/support/unused_cloud.h"

namespace vellomir::driver {
namespace {

// The Identity service never reaches the cloud: every call but the machine's facts fails.
using MetadataOnlyCloud = test::UnusedCloud;

// Sets the cloud and the watchdog and leaves the rest of DriverDeps at its defaults. Each call
// makes new objects, so two drivers in one test share neither.
DriverDeps TestDeps() {
  DriverDeps deps;
  deps.cloud = std::make_shared<MetadataOnlyCloud>();
  deps.watchdog = std::make_unique<testing::NoWatchdog>();
  return deps;
}

// Runs a Driver on `endpoint` in the background; stops it on destruction.
class RunningDriver {
 public:
  // Run keeps its thread busy while it serves, so it gets one of its own, and the constructor
  // waits up to ten seconds for the address that the tests then connect to.
  explicit RunningDriver(std::string endpoint) {
    DriverOptions options;
    options.endpoint = std::move(endpoint);
    // The driver must be in place before the thread starts, since the thread reaches it through
    // this object.
    driver_ = NewDriver(options, TestDeps());
    thread_ = std::thread([this] { result_ = driver_->Run(); });
    address_ = driver_->WaitUntilServing(std::chrono::seconds(10));
  }
  // Shutdown has to come before the join, as it is what makes Run return. The join has to happen
  // here, because the thread writes to a member and a std::thread destroyed while joinable ends
  // the process.
  ~RunningDriver() {
    driver_->Shutdown();
    thread_.join();
  }
  const std::string& address() const { return address_; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  }

 private:
  std::unique_ptr<Driver> driver_;
  std::thread thread_;
  util::Result<void> result_;
  std::string address_;
};

// Makes the three Identity calls over the given channel, each with its own ClientContext, as gRPC
// does not allow one to be reused for a second call. A failed ASSERT leaves only this helper: the
// calling test goes on.
void ExpectIdentity(const std::shared_ptr<grpc::Channel>& channel) {
  auto identity = csi::v1::Identity::NewStub(channel);
  {
    grpc::ClientContext ctx;
    csi::v1::GetPluginInfoResponse resp;
    ASSERT_TRUE(identity->GetPluginInfo(&ctx, {}, &resp).ok());
    EXPECT_EQ(resp.name(), "efs.vellomir.io");
    EXPECT_EQ(resp.vendor_version(), driverVersion);
  }
  {
    grpc::ClientContext ctx;
    csi::v1::GetPluginCapabilitiesResponse resp;
    ASSERT_TRUE(identity->GetPluginCapabilities(&ctx, {}, &resp).ok());
    ASSERT_EQ(resp.capabilities_size(), 1);
    EXPECT_EQ(resp.capabilities(0).service().type(),
              csi::v1::PluginCapability::Service::CONTROLLER_SERVICE);
  }
  {
    grpc::ClientContext ctx;
    csi::v1::ProbeResponse resp;
    ASSERT_TRUE(identity->Probe(&ctx, {}, &resp).ok());
    EXPECT_FALSE(resp.has_ready()) << "an unset ready field means ready";
  }
}

TEST(IdentityTest, RoundTripOverUnixSocketReplacingAStaleOne) {
  test::TempDir dir;
  std::string path = dir.path() + "/csi.sock";
  {
    // A socket file left behind the way a killed server leaves it: bound, then closed.
    util::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    // The structure starts zeroed and the copy below stops one byte short of the field, so the
    // path stays null-terminated; std::string::copy adds no terminator itself.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // bind creates the socket file, and closing the descriptor at the end of this block does not
    // remove it. The driver therefore finds the path taken.
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  struct stat st {};
  RunningDriver driver("unix://" + path);
  ASSERT_EQ(driver.address(), "unix:" + path);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ExpectIdentity(driver.Channel());
}

// Port 0 asks the system for a free port, so the test checks that the port really chosen is both
// returned and logged.
TEST(IdentityTest, RoundTripOverTcpWithAChosenPort) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink is set before the driver starts, or the line logged at start-up would be missed. The
  // driver logs from other threads, hence the mutex.
  auto sink = log::SetSinkForTesting([&](log::Severity, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  RunningDriver driver("tcp://127.0.0.1:0");
  ASSERT_TRUE(driver.address().starts_with("127.0.0.1:")) << driver.address();
  std::string port = driver.address().substr(strlen("127.0.0.1:"));
  EXPECT_NE(port, "0");
  ExpectIdentity(driver.Channel());

  // Declared after the driver, this lock is released before the driver is destroyed, so a line
  // logged during shutdown does not wait for a mutex held by this thread.
  std::lock_guard lock(mu);
  std::string want =
      "Listening for connections on address: &net.TCPAddr{IP:net.IP{0x7f, 0x0, "
      "0x0, 0x1}, Port:" +
      port + ", Zone:\"\"}";
  bool found = false;
  for (const auto& l : lines) found |= l.find(want) != std::string::npos;
  EXPECT_TRUE(found) << "no line contains: " << want;
}

TEST(IdentityTest, EachFailedCallIsLoggedOnceAndSuccessesNever) {
  std::vector<std::string> errors;
  std::mutex mu;
  auto sink = log::SetSinkForTesting([&](log::Severity severity, std::string_view line) {
    std::lock_guard lock(mu);
    // Other log lines are ignored, so the count below is of failed calls alone.
    if (line.find("GRPC error:") != std::string_view::npos) {
      EXPECT_EQ(severity, log::Severity::kError);
      errors.emplace_back(line);
    }
  });
  test::TempDir dir;
  RunningDriver driver("unix://" + dir.path() + "/csi.sock");
  ExpectIdentity(driver.Channel());
  {
    // The lock is held for this block only: the failing calls that follow need the mutex in the
    // sink to log their errors.
    std::lock_guard lock(mu);
    EXPECT_TRUE(errors.empty());
  }

  // One call answered by a thread of the blocking calls' pool, one on the thread that
  // received it: both pass the interceptor.
  auto controller = csi::v1::Controller::NewStub(driver.Channel());
  grpc::ClientContext ctx;
  csi::v1::ControllerPublishVolumeResponse resp;
  grpc::Status status = controller->ControllerPublishVolume(&ctx, {}, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto node = csi::v1::Node::NewStub(driver.Channel());
  grpc::ClientContext statsCtx;
  csi::v1::NodeGetVolumeStatsResponse stats;
  // The request is empty, so the call fails on its missing volume ID.
  status = node->NodeGetVolumeStats(&statsCtx, {}, &stats);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  std::lock_guard lock(mu);
  // The exact count catches both a call logged twice and a success logged as an error. The calls
  // ran one after the other, so the entries are expected in that order.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("GRPC error: rpc error: code = Unimplemented desc = "),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("GRPC error: rpc error: code = InvalidArgument desc = Volume ID not "
                           "provided"),
            std::string::npos)
      << errors[1];
}

// Run fails with the reason, whatever stops it from serving: a bad endpoint, a port in use,
// a file at the socket path that is no socket (which is kept).
TEST(IdentityTest, RunFailsWithTheReason) {
  // Stays alive for the whole test, which keeps its port in use for the case below that tries to
  // bind it again.
  RunningDriver busy("tcp://127.0.0.1:0");
  test::TempDir dir;
  const std::string file = dir.path() + "/csi.sock";
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // any driver runs.
  std::ofstream(file) << "somebody's data";
  struct Case {
    std::string endpoint;
    // The whole message, or only its beginning where resolverReason is set.
    std::string error;
    // Only the start is fixed: the resolver's reason depends on the host's DNS set-up, its
    // form (a lower-case word after the prefix) does not.
    bool resolverReason;
  } cases[] = {
      {"ftp://x", "unsupported protocol: ftp", false},
      {"/tmp/csi.sock", "unsupported protocol: ", false},
      {"unix:///nonexistent-dir-for-test/csi.sock",
       "listen unix /nonexistent-dir-for-test/csi.sock: bind: no such file or directory", false},
      {"tcp://127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 65536: invalid port", false},
      {"tcp://no-such-host.invalid:1",
       "listen tcp no-such-host.invalid:1: lookup no-such-host.invalid: ", true},
      {"tcp://" + busy.address(), "listen tcp " + busy.address() + ": bind: address already in use",
       false},
      {"unix://" + file,
       "could not remove unix domain socket \"" + file +
           "\": it exists and is a regular file, not a socket; remove it or choose another "
           "-endpoint",
       false},
  };
  for (const auto& c : cases) {
    DriverOptions options;
    options.endpoint = c.endpoint;
    // Run is called on the test's own thread, as each of these endpoints must fail before serving;
    // one that served would block the test here.
    auto result = NewDriver(options, TestDeps())->Run();
    ASSERT_FALSE(result.has_value()) << c.endpoint;
    const std::string& message = result.error().message();
    if (!c.resolverReason) {
      EXPECT_EQ(message, c.error) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(message.starts_with(c.error)) << message;
    // Makes sure that there is a character after the prefix for the next line to index.
    ASSERT_GT(message.size(), c.error.size()) << message;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(message[c.error.size()]))) << message;
  }
  // The refused start must leave the file's contents as they were.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "somebody's data");
}

// The "Listening for connections" line of a TCP endpoint, and the clients that can connect.
TEST(IdentityTest, TcpHostNamesAndTheWildcard) {
  // The sixteen bytes of the IPv6 address ::, which the listener also uses for an empty host and
  // for 0.0.0.0. The wildcard and ::1 cases thus need a host with IPv6.
  const std::string zeros16 =
      "0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0";
  struct Case {
    std::string endpoint;
    std::string loggedIp;                // inside net.IP{...}
    std::vector<std::string> clientIps;  // each must reach the server
  } cases[] = {
      // IPv4 clients must reach "localhost" even where the hosts file lists ::1 first.
      {"tcp://localhost:0", "0x7f, 0x0, 0x0, 0x1", {"127.0.0.1"}},
      {"tcp://:0", zeros16, {"127.0.0.1", "[::1]"}},
      {"tcp://0.0.0.0:0", zeros16, {"127.0.0.1", "[::1]"}},
      {"tcp://[::1]:0",
       "0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
       "0x0, 0x1",
       {"[::1]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::mutex mu;
    auto sink = log::SetSinkForTesting([&](log::Severity, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    RunningDriver driver(c.endpoint);
    ASSERT_FALSE(driver.address().empty()) << c.endpoint;
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // [::1]:40123 gives 40123.
    std::string port = driver.address().substr(driver.address().rfind(':') + 1);
    for (const auto& ip : c.clientIps) {
      SCOPED_TRACE(c.endpoint + " from " + ip);
      ExpectIdentity(grpc::CreateChannel(ip + ":" + port, grpc::InsecureChannelCredentials()));
    }
    // Matched against the end of the line, newline included, so nothing may follow the zone.
    std::string want = "Listening for connections on address: &net.TCPAddr{IP:net.IP{" +
                       c.loggedIp + "}, Port:" + port + ", Zone:\"\"}\n";
    std::lock_guard lock(mu);
    bool found = false;
    for (const auto& l : lines) found |= l.ends_with(want);
    EXPECT_TRUE(found) << c.endpoint << ": no line ends with: " << want;
  }
}

// Of a host name's addresses the listener takes the first IPv4 one, else the first.
TEST(ListenerTest, PrefersTheFirstIpv4Address) {
  // Only the family is set, so these cases rest on family and order alone.
  auto entry = [](int family) {
    addrinfo ai{};
    ai.ai_family = family;
    return ai;
  };
  addrinfo v6a = entry(AF_INET6), v4a = entry(AF_INET), v4b = entry(AF_INET), v6b = entry(AF_INET6);
  struct Case {
    std::string name;
    std::vector<addrinfo*> list;
    const addrinfo* want;
  } cases[] = {
      {"::1 listed first", {&v6a, &v4a, &v4b}, &v4a},
      {"IPv4 first", {&v4b, &v6a}, &v4b},
      {"IPv6 only", {&v6a, &v6b}, &v6a},
      {"empty", {}, nullptr},
  };
  for (auto& c : cases) {
    for (size_t i = 0; i < c.list.size(); ++i) {
      // The cases share the four entries, so the links are set anew for each: the first case makes
      // v6a, v4a, v4b, the second v4b, v6a. The last entry gets a null link, which also cuts what
      // an earlier case left.
      c.list[i]->ai_next = i + 1 < c.list.size() ? c.list[i + 1] : nullptr;
    }
    // Pointers are compared, so the very entry counts: with ::1 listed first it must be v4a, not
    // v4b. An empty list gives null.
    EXPECT_EQ(util::PreferredListenAddress(c.list.empty() ? nullptr : c.list[0]), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vellomir::driver
