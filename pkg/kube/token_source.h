// Bearer tokens for the API server.
//
// Service account tokens are bound and rotate: the kubelet replaces the token file well
// before the old token expires. A FileTokenSource re-reads the file when it changed (another
// inode, size or modification time) and in any case once a minute, so a long-lived client
// keeps working. Tokens are secrets: nothing here logs them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::kube {

// Whether `token` can go into an Authorization header: it holds no control character (a line
// break would end the header and start another). Tab is allowed, as in any header value.
bool IsHeaderSafe(std::string_view token);

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The token to send now. Thread-safe.
  virtual util::Result<std::string> Token() = 0;
};

// A token fixed in the configuration.
class StaticTokenSource final : public TokenSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}
  util::Result<std::string> Token() override { return token_; }

 private:
  const std::string token_;
};

class FileTokenSource final : public TokenSource {
 public:
  // Reads `path` once; fails when it cannot be read or holds no token that can be sent.
  static util::Result<std::unique_ptr<FileTokenSource>> Open(std::string path);

  util::Result<std::string> Token() override;

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMaxAge = std::chrono::minutes(1);

  explicit FileTokenSource(std::string path) : path_(std::move(path)) {}
  // Reads the file into token_. Requires mu_.
  util::Result<void> Reload();

  const std::string path_;
  std::mutex mu_;
  // State below is protected by mu_.
  std::string token_;
  Stamp stamp_;
  Clock::time_point read_at_;
};

}  // namespace vellomir::kube
