#include "pkg/metrics/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "pkg/metrics/scrape_request.h"
#include "pkg/util/ip.h"
#include "pkg/util/posix.h"
#include "pkg/util/quote.h"

namespace vellomir::metrics {
namespace {

constexpr int kBacklog = 16;
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct HostPort {
  std::string host;
  std::string port;
};

util::Result<HostPort> SplitAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Failf("missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[') != host.ends_with(']') || (host.size() == 1 && host == "[")) {
    return util::Failf("unbalanced brackets in address");
  }
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return util::Failf("too many colons in address; write an IPv6 host in brackets");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return util::Failf("invalid port {}", util::Quote(port));
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string FormatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    return fmt::format("{}:{}", host, port);
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  port = ntohs(in6.sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

util::Result<util::UniqueFd> BindAndListen(const sockaddr* addr, socklen_t len, bool dualStack) {
  util::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return util::Failf("socket: {}", util::ErrnoText(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), addr, len) != 0) return util::Failf("bind: {}", util::ErrnoText(errno));
  if (::listen(fd.get(), kBacklog) != 0) return util::Failf("listen: {}", util::ErrnoText(errno));
  return fd;
}

util::Result<util::UniqueFd> Listen(const HostPort& hp) {
  if (hp.host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(uint16_t(std::stoi(hp.port)));
    auto fd = BindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (fd || errno != EAFNOSUPPORT) return fd;
    sockaddr_in any4{};  // a host without IPv6
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    return BindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return util::Failf("lookup {}: {}", hp.host, util::ResolverErrorText(rc));
  }
  const addrinfo* chosen = util::PreferredListenAddress(found);
  auto fd = BindAndListen(chosen->ai_addr, chosen->ai_addrlen, false);
  ::freeaddrinfo(found);
  return fd;
}

// One thread serves every scrape from a poll loop. A connection gets one answer and is then
// closed. At most kConnectionLimit are open at once, so clients cannot make the endpoint grow,
// and silent or slow ones cannot hold it up: a connection must send its request head within
// kHeadTimeout and take its answer within kTimeout, and when every slot is taken a new
// connection takes the place of the oldest one that has not sent its request yet (a scraper
// sends it at once). When the process runs out of descriptors, accepting pauses for a moment
// instead of spinning on a listener that stays readable.
class ScrapeServer final : public HttpServer {
 public:
  ScrapeServer(const Registry& registry, std::string address, util::UniqueFd listener)
      : registry_(registry),
        address_(std::move(address)),
        listener_(std::move(listener)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScrapeServer() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  util::Result<void> Start() {
    if (wake_.get() < 0) return util::Failf("eventfd: {}", util::ErrnoText(errno));
    thread_ = std::thread([this] { Serve(); });
    return {};
  }

  std::string Address() const override { return address_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    util::UniqueFd fd;
    Clock::time_point deadline;
    std::string received;
    std::string answer;  // non-empty once the request is read
    size_t sent = 0;
    bool draining = false;  // answered; reading what the client still sends until it closes
    bool done = false;

    // Has not sent a whole request head yet.
    bool Idle() const { return answer.empty(); }
  };

  void Serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    auto acceptPausedUntil = Clock::time_point::min();
    for (;;) {
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      const bool paused = Clock::now() < acceptPausedUntil;
      const bool accepting = !paused && HasRoom(connections);
      fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
      auto next_deadline = paused ? acceptPausedUntil : Clock::time_point::max();
      for (const Connection& c : connections) {
        const bool writing = !c.answer.empty() && !c.draining;
        fds.push_back({c.fd.get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
        next_deadline = std::min(next_deadline, c.deadline);
      }
      int timeout = -1;
      if (next_deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      // Requests already here first: a scrape's request is read before newcomers crowd it out.
      const auto now = Clock::now();
      for (size_t i = 0; i < connections.size() && i + 2 < fds.size(); ++i) {
        Connection& c = connections[i];
        if (fds[i + 2].revents != 0) Progress(c);
        if (now >= c.deadline) c.done = true;
      }
      std::erase_if(connections, [](const Connection& c) { return c.done; });
      // Checked again: a connection that was idle may have sent its request meanwhile.
      if (accepting && fds[1].revents != 0 && HasRoom(connections)) {
        util::UniqueFd fd(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.valid()) {
          if (connections.size() >= kConnectionLimit) {
            // Connections are kept in the order they came: the first idle one is the oldest.
            connections.erase(std::ranges::find_if(connections, &Connection::Idle));
          }
          Connection& c = connections.emplace_back();
          c.fd = std::move(fd);
          c.deadline = Clock::now() + kHeadTimeout;
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          acceptPausedUntil = Clock::now() + kAcceptPause;
        }
      }
    }
  }

  // Whether a new connection can be taken: a slot is free, or one is held by an idle client.
  static bool HasRoom(const std::vector<Connection>& connections) {
    return connections.size() < kConnectionLimit ||
           std::ranges::any_of(connections, &Connection::Idle);
  }

  // Reads, answers or drains as far as the socket allows without waiting.
  void Progress(Connection& c) {
    if (!c.answer.empty() && !c.draining) {
      const ssize_t n =
          ::send(c.fd.get(), c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        c.done = true;
        return;
      }
      c.sent += static_cast<size_t>(n);
      if (c.sent == c.answer.size()) {
        // Closing with unread request bytes would reset the connection and could destroy the
        // answer on its way: end our side, then read until the client closes.
        ::shutdown(c.fd.get(), SHUT_WR);
        c.draining = true;
        c.deadline = std::min(c.deadline, Clock::now() + kDrainTime);
      }
      return;
    }
    char buf[2048];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      c.done = true;
      return;
    }
    if (c.draining) return;
    c.received.append(buf, static_cast<size_t>(n));
    const size_t head_length = ScrapeRequestHeadLength(c.received);
    if (head_length > 0) {
      c.answer = AnswerFor(std::string_view(c.received).substr(0, head_length));
    } else if (c.received.size() > kMaxScrapeRequestHead) {
      c.answer = Format(400, "400 request header too large\n", "text/plain", false);
    }
    if (!c.answer.empty()) c.deadline = Clock::now() + kTimeout;
  }

  std::string AnswerFor(std::string_view head) const {
    auto request = ParseScrapeRequest(head);
    if (!request) return Format(400, "400 bad request\n", "text/plain", false);
    const bool head_only = request->method == "HEAD";
    if (request->path != "/metrics") {
      return Format(404, "404 page not found\n", "text/plain", head_only);
    }
    if (request->method != "GET" && !head_only) {
      return Format(405, "405 method not allowed\n", "text/plain", false, "Allow: GET, HEAD\r\n");
    }
    return Format(200, registry_.Expose(), kContentType, head_only);
  }

  static std::string Format(int status, std::string_view body, std::string_view content_type,
                            bool head_only, std::string_view extra_headers = "") {
    std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: "
        "close\r\n\r\n",
        status, ReasonPhrase(status), content_type, body.size(), extra_headers);
    if (!head_only) answer.append(body);
    return answer;
  }

  static std::string_view ReasonPhrase(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 400:
        return "Bad Request";
      case 404:
        return "Not Found";
      default:
        return "Method Not Allowed";
    }
  }

  static constexpr size_t kConnectionLimit = 16;
  static constexpr std::chrono::seconds kHeadTimeout{2};
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr std::chrono::seconds kDrainTime{1};
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  const Registry& registry_;
  const std::string address_;
  const util::UniqueFd listener_;
  const util::UniqueFd wake_;  // written once to stop the server
  std::thread thread_;
};

}  // namespace

util::Result<std::unique_ptr<HttpServer>> StartHttpServer(std::string_view address,
                                                          const Registry& registry) {
  const auto fail = [&](const util::Error& why) {
    return util::Failf("cannot serve metrics on {}: {}", util::Quote(address), why);
  };
  auto hp = SplitAddress(address);
  if (!hp) return fail(hp.error());
  auto listener = Listen(*hp);
  if (!listener) return fail(listener.error());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &len);
  auto server =
      std::make_unique<ScrapeServer>(registry, FormatAddress(bound), std::move(*listener));
  if (auto started = server->Start(); !started) {
    return fail(started.error());
  }
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace vellomir::metrics
