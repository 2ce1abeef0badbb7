// Idle kept-alive connections, ready for the next request to the same place.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/http/http1_connection.h"

namespace vellomir::http {

// Thread-safe. Connections are keyed by where they lead (scheme, host, port and proxy); at
// most `max_idle` are kept, the least recently used going first.
class Http1ConnectionPool {
 public:
  explicit Http1ConnectionPool(std::size_t max_idle) : max_idle_(max_idle) {}

  // The most recently used idle connection for `key` that still looks usable, or nullptr.
  // Connections the peer has closed meanwhile, or idle for too long, are dropped.
  std::unique_ptr<Http1Connection> Take(const std::string& key);
  // Keeps `connection`, which has just carried a complete exchange, for reuse.
  void Put(const std::string& key, std::unique_ptr<Http1Connection> connection);

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Http1Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; least recently used first
};

}  // namespace vellomir::http
