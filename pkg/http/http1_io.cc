#include "pkg/http/http1_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace vellomir::http {

WaitResult WaitFor(int fd, short events, const IoStep& step) {
  using std::chrono::milliseconds;
  // Short enough that a cancelled call ends without a noticeable delay, long enough that a
  // slow answer costs next to nothing in wake-ups.
  constexpr milliseconds kSlice(50);
  for (;;) {
    if (step.ctx.Cancelled()) return WaitResult::kCanceled;
    const auto now = util::Context::Clock::now();
    if (now >= step.deadline) return WaitResult::kTimedOut;
    const milliseconds wait =
        std::min(kSlice, std::chrono::ceil<milliseconds>(step.deadline - now));
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc > 0) return WaitResult::kReady;
    // poll fails only on bad arguments or no memory; the next I/O call reports the problem.
    if (rc < 0 && errno != EINTR) return WaitResult::kReady;
  }
}

std::unexpected<util::Error> WaitFailure(WaitResult result, const IoStep& step,
                                         std::string_view peer) {
  if (result == WaitResult::kCanceled) {
    return TransportFailure(TransportError::Kind::kCanceled, "context canceled");
  }
  return TransportFailure(
      TransportError::Kind::kTimeout,
      fmt::format("timed out after {} ms {} {}", step.limit.count(), step.doing, peer));
}

}  // namespace vellomir::http
