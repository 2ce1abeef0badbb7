/*
 * Turns an endpoint's scheme and address into a ListenAddress, and describes one in Go's notation.
 * A short-lived probe socket is bound to the address first, so that a failure carries the system's
 * reason; the probe is closed by the time the result is returned, leaving the address to the
 * server. A requested port of 0 stays 0 in the result, as the port that the probe was given is not
 * read back.
 */
#include "pkg/driver/listener.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "pkg/util/ip.h"
#include "pkg/util/posix.h"
#include "pkg/util/quote.h"

namespace vellomir::driver {
namespace {

util::Error ListenError(const std::string& network, const std::string& address, const char* step,
                        int err) {
  return util::Errorf("listen {} {}: {}: {}", network, address, step, util::ErrnoText(err));
}

util::Result<ListenAddress> PrepareUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // One byte is needed for the terminating null, so a path as long as the field is refused too:
  // with Linux's 108 bytes the longest path is 107.
  if (path.size() >= sizeof(sa.sun_path)) {
    return util::Failf("listen unix {}: bind: socket path is longer than {} bytes", path,
                       sizeof(sa.sun_path) - 1);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  util::UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return util::Fail(ListenError("unix", path, "socket", errno));
  // bind fails with EADDRINUSE if anything exists at the path, so a stale socket has to be removed
  // before this function is called.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return util::Fail(ListenError("unix", path, "bind", errno));
  }
  // The probe's socket file goes again, as the server binds the same path right after; should
  // anything else have taken its place meanwhile, that stays.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a socket is not taken for the probe's
  // file.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  ListenAddress out;
  out.network = "unix";
  out.path = path;
  out.grpcAddress = "unix:" + path;
  return out;
}

// "" is port 0, as in Go; otherwise decimal digits up to 65535.
std::optional<uint16_t> ParsePort(const std::string& port) {
  // Five digits are at most 99999, so the sum below cannot overflow; 65536 gets through the loop
  // and is refused by the range check.
  if (port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Any family but AF_INET is read as IPv6, so the address must hold one of the two. PrepareTcp
// tests for an empty host first, when the family is not yet set.
bool IsWildcard(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr);
}

struct ProbeFailure {
  const char* step;  // "socket" or "bind"
  int err;
};

// Binds a socket of the address's family to it and closes it again: the server binds the same
// address right after, and a failure here carries the system's reason.
std::optional<ProbeFailure> ProbeTcp(const sockaddr_storage& sa) {
  util::UniqueFd s(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return ProbeFailure{"socket", errno};
  int one = 1;
  // On Linux this lets the bind succeed while old connections of the port are in TIME_WAIT; a port
  // that another socket listens on is still refused.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (sa.ss_family == AF_INET6 && IsWildcard(sa)) {
    // With IPV6_V6ONLY off, binding :: claims the port for IPv4 as well, so a conflict there is
    // found too.
    int zero = 0;
    setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  socklen_t len = sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return ProbeFailure{"bind", errno};
  }
  return std::nullopt;
}

util::Result<ListenAddress> PrepareTcp(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons too: [::1]:0 splits into
  // [::1] and 0, and the brackets are then taken off for the resolver.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return util::Failf("listen tcp {}: address {}: missing port in address", address, address);
  }
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Checked before the lookup, so a bad port is reported without asking the resolver.
  std::optional<uint16_t> port = ParsePort(portText);
  if (!port) return util::Failf("listen tcp {}: address {}: invalid port", address, portText);

  sockaddr_storage sa{};
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      return util::Failf("listen tcp {}: lookup {}: {}", address, host,
                         util::ResolverErrorText(rc));
    }
    // The chosen entry points into this list, so its address is copied into sa before the guard
    // frees the list.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    const addrinfo* chosen = util::PreferredListenAddress(res);
    // The size check keeps the copy below within sa, and the family check lets the later code
    // treat whatever is not AF_INET as IPv6.
    if (!chosen || chosen->ai_addrlen > sizeof(sa) ||
        (chosen->ai_family != AF_INET && chosen->ai_family != AF_INET6)) {
      return util::Failf("listen tcp {}: lookup {}: no suitable address", address, host);
    }
    std::memcpy(&sa, chosen->ai_addr, chosen->ai_addrlen);
  }
  // No host, 0.0.0.0 and :: all mean every local address, IPv4 and IPv6 alike. The gRPC server
  // binds such an address dual-stack whenever the host has IPv6, so the probe does the same and
  // the address reported is the one bound.
  if (host.empty() || IsWildcard(sa)) {
    sa = {};
    sa.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(sa).sin6_addr = in6addr_any;
  }
  // The port is set only now, because the wildcard branch above clears the whole structure.
  if (sa.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in6&>(sa).sin6_port = htons(*port);
  }

  auto failure = ProbeTcp(sa);
  if (failure && failure->err == EAFNOSUPPORT && sa.ss_family == AF_INET6 && IsWildcard(sa)) {
    // A host without IPv6: the wildcard is IPv4's alone.
    sa = {};
    sa.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(sa).sin_addr.s_addr = htonl(INADDR_ANY);
    reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(*port);
    failure = ProbeTcp(sa);
  }
  if (failure) return util::Fail(ListenError("tcp", address, failure->step, failure->err));

  ListenAddress out;
  out.network = "tcp";
  out.port = *port;
  if (sa.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    out.ip.assign(b, b + 4);
    out.grpcAddress = fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], out.port);
  } else {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
    out.ip.assign(b, b + 16);
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address itself without a name lookup; ::1 with port 0 becomes
    // [::1]:0.
    getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof(sockaddr_in6), text, sizeof(text),
                nullptr, 0, NI_NUMERICHOST);
    out.grpcAddress = fmt::format("[{}]:{}", text, out.port);
  }
  return out;
}

}  // namespace

// Every scheme but "unix" is handled as TCP, so the caller has to refuse unsupported ones first.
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
  // Each byte is printed in hexadecimal without padding: 127 gives 0x7f and 0 gives 0x0. The
  // doubled braces below are fmt's escape for a single one.
  for (uint8_t b : addr.ip) bytes.push_back(fmt::format("{:#x}", b));
  return fmt::format("&net.TCPAddr{{IP:net.IP{{{}}}, Port:{}, Zone:\"\"}}", fmt::join(bytes, ", "),
                     addr.port);
}

}  // namespace vellomir::driver
