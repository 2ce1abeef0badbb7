#pragma once

// A cpp-httplib server on a free loopback port, serving from its own thread until it is
// stopped or destroyed. Routes are added through server() before Start(). Test-only.

#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace vellomir::test {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() = default;
  ~LoopbackHttpServer() { Stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Listens from here on; returns once the accept loop runs, because httplib ignores a stop()
  // that comes before it, and the destructor would then wait forever.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits for the handlers that are running; safe to call more than once.
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vellomir::test
