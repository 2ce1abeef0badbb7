#include "pkg/metrics/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "pkg/util/ip.h"
#include "pkg/util/posix.h"
#include "pkg/util/quote.h"

namespace vellomir::metrics {
namespace {

constexpr int kBacklog = 16;
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionTimeoutSeconds = 10;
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

class MicroHttpdServer final : public HttpServer {
 public:
  MicroHttpdServer(const Registry& registry, std::string address)
      : registry_(registry), address_(std::move(address)) {}
  ~MicroHttpdServer() override {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // also closes the listening socket
  }

  util::Result<void> Start(util::UniqueFd listener) {
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, &Handle, this,
        MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
    if (daemon_ == nullptr) return util::Failf("could not start the HTTP server");
    listener.Release();
    return {};
  }

  std::string Address() const override { return address_; }

 private:
  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* uploadSize,
                           void**) {
    *uploadSize = 0;  // a request body is never read
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (std::strcmp(url, "/metrics") != 0) {
      return Answer(connection, MHD_HTTP_NOT_FOUND, "404 page not found\n", "text/plain");
    }
    if (!get && !head) {
      return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n",
                    "text/plain", "GET, HEAD");
    }
    const std::string body = static_cast<MicroHttpdServer*>(self)->registry_.Expose();
    return Answer(connection, MHD_HTTP_OK, body, kContentType);
  }

  static MHD_Result Answer(MHD_Connection* connection, unsigned status, std::string_view body,
                           const char* contentType, const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  const Registry& registry_;
  const std::string address_;
  MHD_Daemon* daemon_ = nullptr;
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
  auto server = std::make_unique<MicroHttpdServer>(registry, FormatAddress(bound));
  if (auto started = server->Start(std::move(*listener)); !started) {
    return fail(started.error());
  }
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace vellomir::metrics
