// Small pieces for code that calls the operating system directly (header-only).
#pragma once

#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vellomir::util {

// The system's text for an errno value, in the lower-case form operators know from Go tools
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// getaddrinfo's text for one of its error codes, in the same lower-case form ("name or service
// not known"); EAI_SYSTEM reads errno, which must still hold the lookup's error.
inline std::string ResolverErrorText(int gaiError) {
  if (gaiError == EAI_SYSTEM) return ErrnoText(errno);
  std::string text = ::gai_strerror(gaiError);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Owns a file descriptor and closes it once, when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Hands the descriptor over to a new owner.
  int Release() { return std::exchange(fd_, -1); }
  // Never retried on EINTR: Linux releases the descriptor even then.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace vellomir::util
