#include "pkg/http/http1_connection_pool.h"

#include <utility>

namespace vellomir::http {
namespace {

// As libcurl: a connection idle this long is not trusted with another request, since the
// server or a middlebox has likely dropped it by then.
constexpr std::chrono::seconds kMaxIdleTime(118);

}  // namespace

std::unique_ptr<Http1Connection> Http1ConnectionPool::Take(const std::string& key) {
  for (;;) {
    Idle found;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found.connection) return nullptr;
    // Checked without the lock: it is a system call, and the connection is ours now.
    const bool stale = std::chrono::steady_clock::now() - found.since > kMaxIdleTime;
    if (!stale && !found.connection->Broken()) return std::move(found.connection);
  }
}

void Http1ConnectionPool::Put(const std::string& key, std::unique_ptr<Http1Connection> connection) {
  if (max_idle_ == 0) return;
  std::unique_ptr<Http1Connection> evicted;  // closed after the lock is released
  std::lock_guard lock(mu_);
  idle_.push_back({key, std::move(connection), std::chrono::steady_clock::now()});
  if (idle_.size() > max_idle_) {
    evicted = std::move(idle_.front().connection);
    idle_.erase(idle_.begin());
  }
}

}  // namespace vellomir::http
