#include "pkg/driver/listener.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/quote.h"

namespace vellomir::driver {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

util::Error ListenError(const std::string& network, const std::string& address, const char* step,
                        int err) {
  return util::Errorf("listen {} {}: {}: {}", network, address, step, std::strerror(err));
}

util::Result<ListenAddress> PrepareUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) {
    return util::Failf("listen unix {}: bind: socket path is longer than {} bytes", path,
                       sizeof(sa.sun_path) - 1);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  Fd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return util::Fail(ListenError("unix", path, "socket", errno));
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return util::Fail(ListenError("unix", path, "bind", errno));
  }
  // The probe socket's file goes again; the server binds the same path right after.
  unlink(path.c_str());
  ListenAddress out;
  out.network = "unix";
  out.path = path;
  out.grpcAddress = "unix:" + path;
  return out;
}

util::Result<ListenAddress> PrepareTcp(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return util::Failf("listen tcp {}: address {}: missing port in address", address, address);
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return util::Failf("listen tcp {}: {}", address, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  ListenAddress out;
  out.network = "tcp";
  Fd s{socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return util::Fail(ListenError("tcp", address, "socket", errno));
  int one = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(s.fd, res->ai_addr, res->ai_addrlen) != 0) {
    return util::Fail(ListenError("tcp", address, "bind", errno));
  }
  std::string ipText;
  if (res->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    auto* b = reinterpret_cast<uint8_t*>(&sin->sin_addr);
    out.ip.assign(b, b + 4);
    out.port = ntohs(sin->sin_port);
    ipText = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    auto* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
    out.ip.assign(b, b + 16);
    out.port = ntohs(sin6->sin6_port);
    char text[INET6_ADDRSTRLEN] = {};
    getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    ipText = fmt::format("[{}]", text);
  }
  out.grpcAddress = fmt::format("{}:{}", ipText, out.port);
  return out;
}

}  // namespace

util::Result<ListenAddress> PrepareListenAddress(const std::string& scheme,
                                                 const std::string& address) {
  if (scheme == "unix") return PrepareUnix(address);
  return PrepareTcp(address);
}

std::string DescribeListenAddress(const ListenAddress& addr) {
  if (addr.network == "unix") {
    return fmt::format("&net.UnixAddr{{Name:{}, Net:\"unix\"}}", util::Quote(addr.path));
  }
  std::vector<std::string> bytes;
  for (uint8_t b : addr.ip) bytes.push_back(fmt::format("{:#x}", b));
  return fmt::format("&net.TCPAddr{{IP:net.IP{{{}}}, Port:{}, Zone:\"\"}}", fmt::join(bytes, ", "),
                     addr.port);
}

}  // namespace vellomir::driver
