#pragma once

// A cpp-httplib server on a free loopback port, serving from its own thread until it is
// stopped or destroyed. Routes are added through server() before Start(). Test-only.

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vellomir::test {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}
  // Serves HTTPS with this certificate and key (the server keeps its own references).
  LoopbackHttpServer(X509* cert, EVP_PKEY* key)
      : server_(std::make_unique<httplib::SSLServer>(cert, key)), scheme_("https") {}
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

}  // namespace vellomir::test
