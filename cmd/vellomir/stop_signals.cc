#include "cmd/vellomir/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "pkg/log/log.h"

namespace vellomir {
namespace {

// Written by the handler, read by Wait: an eventfd and the number of the signal.
std::atomic<int> signalled{0};
std::atomic<int> wakeFd{-1};

struct sigaction previousTerm, previousInt;

void OnStopSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  signalled.compare_exchange_strong(none, sig);
  if (const int fd = wakeFd.load(); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = savedErrno;
}

}  // namespace

StopSignals::StopSignals() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    LOG_FATAL("cannot create an event descriptor for SIGTERM: {}", util::ErrnoText(errno));
  wakeFd.store(fd);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &previousTerm) != 0 ||
      ::sigaction(SIGINT, &action, &previousInt) != 0) {
    LOG_FATAL("cannot handle SIGTERM and SIGINT: {}", util::ErrnoText(errno));
  }
}

StopSignals::~StopSignals() {
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::close(wakeFd.exchange(-1));
}

std::optional<int> StopSignals::Wait(std::stop_token stop) {
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) LOG_FATAL("cannot create an event descriptor: {}", util::ErrnoText(errno));
  util::UniqueFd stopEvent(stopFd);
  std::stop_callback onStop(stop, std::function<void()>([stopFd] {
                              const uint64_t one = 1;
                              [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
                            }));
  while (signalled.load() == 0 && !stop.stop_requested()) {
    pollfd fds[2] = {{wakeFd.load(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
  const int sig = signalled.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

std::string StopSignals::Name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace vellomir
