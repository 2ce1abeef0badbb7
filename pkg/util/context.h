// A call's deadline and cancellation, handed down to everything that waits.
//
// Outgoing HTTP calls, retry back-off and rate-limiter waits all end promptly when the
// context is done, so a CSI call whose caller gave up does not keep a thread busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "pkg/util/error.h"

namespace vellomir::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled.
  static Context Background() { return Context(); }

  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (deadline < c.deadline_) c.deadline_ = deadline;
    return c;
  }
  // Cancelled when `token`'s source requests a stop (or when this context is done).
  Context WithStopToken(std::stop_token token) const {
    Context c = *this;
    c.stop_ = std::move(token);
    return c;
  }

  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  Clock::time_point deadline() const { return deadline_; }
  const std::stop_token& stop_token() const { return stop_; }

  // Time left before the deadline (zero when passed; a very large value without one).
  Clock::duration Remaining() const {
    if (!HasDeadline()) return Clock::duration::max();
    auto now = Clock::now();
    return deadline_ > now ? deadline_ - now : Clock::duration::zero();
  }

  bool Cancelled() const { return stop_.stop_requested(); }
  bool Done() const { return Cancelled() || (HasDeadline() && Clock::now() >= deadline_); }

  // Why the context is done, in Go's words; meaningful only when Done().
  Error Err() const {
    return Error(Cancelled() ? "context canceled" : "context deadline exceeded");
  }

  // Sleeps for `d`, or less when the context ends first. Returns false when it ended.
  bool SleepFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    if (HasDeadline() && deadline_ < until) until = deadline_;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop_, until, [] { return false; });
    return !Done();
  }

 private:
  Context() = default;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::stop_token stop_;
};

}  // namespace vellomir::util
