#pragma once

// A cpp-httplib server on a free loopback port, serving from its own thread until it is
// stopped or destroyed. Routes are added through server() before Start(). Test-only.

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellomir::test {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}
  // Serves HTTPS with this certificate and key (the server keeps its own references).
  LoopbackHttpServer(X509* cert, EVP_PKEY* key)
      : server_(std::make_unique<httplib::SSLServer>(cert, key)), scheme_("https") {}
  // Serves HTTPS and requires a client certificate issued by a CA of `client_cas`, which the
  // server takes over.
  LoopbackHttpServer(X509* cert, EVP_PKEY* key, X509_STORE* client_cas)
      : server_(std::make_unique<httplib::SSLServer>(cert, key, client_cas)), scheme_("https") {}
  ~LoopbackHttpServer() { Stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Listens from here on; returns once the accept loop runs, because httplib ignores a stop()
  // that comes before it, and the destructor would then wait forever.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits for the handlers that are running; safe to call more than once.
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string Url(std::string_view path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
};

// Called from a handler: ends the connection `req` came on without an answer, as a server
// that drops an idle connection or crashes does. The client reads an empty reply, or with
// `reset` a connection reset. False when the connection's socket was not found.
//
// httplib owns the socket and closes it after the handler returns, so it is not closed here
// but replaced, atomically, by /dev/null: its last reference goes (the kernel ends the
// connection, with an RST once SO_LINGER is zero) and httplib's answer and close then touch
// only /dev/null.
inline bool DropConnection(const httplib::Request& req, bool reset = false) {
  auto port_of = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool dropped = false;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // The server's side of this connection: its local port is the server's, its peer's port
    // the client's (the client's own socket, in the same process, has them the other way).
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        port_of(local) != req.local_port || port_of(peer) != req.remote_port) {
      continue;
    }
    if (reset) {
      linger abort{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dropped = null >= 0 && dup2(null, fd) == fd;
    if (null >= 0) close(null);
    break;
  }
  closedir(fds);
  return dropped;
}

// A listening socket on a free loopback port for servers that speak raw bytes; the port is
// stored in *port.
inline int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A forward proxy on a free loopback port that serves CONNECT only, as HTTPS clients use a
// proxy. It keeps every request's head; it answers `status`, and with 200 it connects to the
// requested address (loopback only) and passes bytes both ways until either side closes.
class LoopbackConnectProxy {
 public:
  explicit LoopbackConnectProxy(int status = 200) : status_(status) {
    listener_ = ListenOnLoopback(&port_);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~LoopbackConnectProxy() {
    stop_ = true;
    accepter_.join();
    std::vector<std::thread> tunnels;
    {
      std::lock_guard lock(mu_);
      tunnels.swap(tunnels_);
    }
    for (std::thread& t : tunnels) t.join();
    ::close(listener_);
  }
  LoopbackConnectProxy(const LoopbackConnectProxy&) = delete;
  LoopbackConnectProxy& operator=(const LoopbackConnectProxy&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The head (request line and header lines) of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable, giving up when the proxy stops.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Accept() {
    while (Readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      tunnels_.emplace_back([this, client] {
        Serve(client);
        ::close(client);
      });
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(int client) {
    std::string head;
    char buf[4096];
    // Byte by byte, so nothing after the head (the client's TLS hello) is taken here.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!Readable(client) || ::recv(client, buf, 1, 0) != 1) return;
      head += buf[0];
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.size() - 4));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    const size_t target = head.find(' ') + 1;
    const std::string authority = head.substr(target, head.find(' ', target) - target);
    const bool loopback = authority.starts_with("127.0.0.1:");
    if (status_ != 200 || !head.starts_with("CONNECT ") || !loopback) {
      const int status = status_ != 200 ? status_ : 502;
      SendAll(client, "HTTP/1.1 " + std::to_string(status) +
                          " Refused\r\nContent-Length: 7\r\n\r\nrefused");
      return;
    }
    const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(authority.c_str() + 10)));
    if (::connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(origin);
      return;
    }
    SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                     {.fd = origin, .events = POLLIN, .revents = 0}};
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (!open) break;
    }
    ::close(origin);
  }

  const int status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> tunnels_;   // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
};

}  // namespace vellomir::test
