// Retry policies for AWS API calls: the standard and adaptive modes of the AWS SDKs.
//
// A Retryer decides how often a call is tried, which failures are worth another attempt,
// how long to wait between attempts, and which tokens an attempt must hold. One policy
// object is shared by every call of one kind of operation, so its retry quota and its
// client-side rate limiter count all of those calls together.
//
// Example (what the call loop in api_call.cc does):
//   auto release = retryer.GetInitialToken();
//   for (int attempt = 1;; ++attempt) {
//     auto report = retryer.GetAttemptToken(ctx);       // may wait (adaptive mode)
//     ... send, giving `err` (nullptr on success) ...
//     (*report)(err);
//     release(err);
//     if (!err || !retryer.IsErrorRetryable(*err) || attempt >= retryer.MaxAttempts()) break;
//     release = *retryer.GetRetryToken(ctx, *err);      // or the quota error
//     sleep(retryer.RetryDelay(attempt, *err));
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

class Retryer {
 public:
  // Called once with the outcome of what the token was taken for: nullptr for success,
  // else the error.
  using ReleaseFunc = std::function<void(const util::Error* err)>;

  virtual ~Retryer() = default;

  // Attempts per call, the first one included.
  virtual int MaxAttempts() const = 0;
  virtual bool IsErrorRetryable(const util::Error& err) const = 0;
  virtual bool IsErrorThrottle(const util::Error& err) const = 0;
  // How long to wait after failed attempt number `attempt` (1-based) before the next one.
  virtual std::chrono::nanoseconds RetryDelay(int attempt, const util::Error& err) = 0;
  // Pays for one retry out of the retry quota. The release refunds the cost when the retry
  // succeeds. Fails with the quota error when the quota cannot pay.
  virtual util::Result<ReleaseFunc> GetRetryToken(const util::Context& ctx,
                                                  const util::Error& err) = 0;
  // Taken for a call's first attempt; its release rewards a first-try success.
  virtual ReleaseFunc GetInitialToken() = 0;
  // Taken before every attempt. May wait for the client-side rate limiter; fails only when
  // `ctx` ends while waiting. The release reports the attempt's outcome to the limiter.
  virtual util::Result<ReleaseFunc> GetAttemptToken(const util::Context& ctx) = 0;
};

// Monotonic time, injectable so tests can drive the rate limiter deterministically.
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
// A uniform random number in [0, 1). Called with the retryer's lock held.
using RandomFunc = std::function<double()>;
// Sleeps for the duration or until the context ends; false when the context ended.
using SleepFunc = std::function<bool(const util::Context&, std::chrono::nanoseconds)>;

// The real clock and context-aware sleep.
std::chrono::steady_clock::time_point SteadyNow();
bool ContextSleep(const util::Context& ctx, std::chrono::nanoseconds d);

struct StandardRetryerOptions {
  int max_attempts = 3;
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(20);
  // The retry quota: a bucket of tokens that retries draw from.
  int retry_quota = 500;
  int retry_cost = 5;
  int retry_timeout_cost = 10;  // a retry after a transport time-out
  int no_retry_increment = 1;   // refunded when a call succeeds on its first attempt
  RandomFunc random{};          // empty: a seeded generator of the retryer's own
};

// The standard mode. Thread-safe; the quota and the random source share one mutex.
class StandardRetryer : public Retryer {
 public:
  explicit StandardRetryer(StandardRetryerOptions options = {});

  // Retryer
  int MaxAttempts() const override { return options_.max_attempts; }
  bool IsErrorRetryable(const util::Error& err) const override;
  bool IsErrorThrottle(const util::Error& err) const override;
  std::chrono::nanoseconds RetryDelay(int attempt, const util::Error& err) override;
  util::Result<ReleaseFunc> GetRetryToken(const util::Context& ctx,
                                          const util::Error& err) override;
  ReleaseFunc GetInitialToken() override;
  util::Result<ReleaseFunc> GetAttemptToken(const util::Context& ctx) override;

  // Tokens left in the retry quota.
  int AvailableQuota() const;

 private:
  // Holds the quota and the random source; outlives the retryer for as long as a release
  // callback that refunds into it exists.
  struct State;

  StandardRetryerOptions options_;
  std::shared_ptr<State> state_;
};

// The client-side rate limiter of the adaptive mode: a token bucket whose fill rate follows
// the CUBIC congestion algorithm. It lets everything through until the first throttling
// answer; from then on each throttle cuts the rate and each success lets it grow back.
// Thread-safe.
class ClientRateLimiter {
 public:
  struct Snapshot {
    bool enabled = false;
    double fill_rate = 0;      // tokens per second
    double capacity = 0;       // most tokens the bucket holds
    double tokens = 0;         // tokens left at the last refill
    double measured_rate = 0;  // smoothed responses per second
    double last_max_rate = 0;  // the rate in use at the last throttle
  };

  explicit ClientRateLimiter(NowFunc now);

  // Takes `amount` tokens if the bucket holds them. Otherwise returns how long to wait
  // before trying again.
  std::optional<std::chrono::nanoseconds> TryAcquire(double amount);
  // Feeds the outcome of one answer into the measured rate and the fill rate.
  void Update(bool throttled);

  Snapshot State() const;

 private:
  static constexpr double kSmooth = 0.8;
  static constexpr double kBeta = 0.7;
  static constexpr double kScaleConstant = 0.4;
  static constexpr double kMinFillRate = 0.5;

  double Seconds(std::chrono::steady_clock::time_point t) const;
  void Refill();
  void UpdateMeasuredRate(double now);
  void CalculateTimeWindow();
  void UpdateFillRate(double new_rate);

  const NowFunc now_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  bool enabled_ = false;
  double fill_rate_ = 0;
  double calculated_rate_ = 0;
  std::optional<double> last_refilled_;
  double capacity_ = 0;
  double tokens_ = 0;
  double measured_rate_ = 0;
  double last_rate_bucket_ = 0;
  int64_t request_count_ = 0;
  double last_max_rate_ = 0;
  double last_throttle_time_ = 0;
  double time_window_ = 0;
};

struct AdaptiveRetryerOptions {
  StandardRetryerOptions standard{.max_attempts = 5};
  NowFunc now{};      // empty: SteadyNow
  SleepFunc sleep{};  // empty: ContextSleep
};

// The adaptive mode: the standard rules (with more attempts) plus a client-side rate
// limiter that every attempt, the first included, takes one send token from.
class AdaptiveRetryer : public Retryer {
 public:
  explicit AdaptiveRetryer(AdaptiveRetryerOptions options = {});

  // Retryer
  int MaxAttempts() const override { return standard_.MaxAttempts(); }
  bool IsErrorRetryable(const util::Error& err) const override {
    return standard_.IsErrorRetryable(err);
  }
  bool IsErrorThrottle(const util::Error& err) const override {
    return standard_.IsErrorThrottle(err);
  }
  std::chrono::nanoseconds RetryDelay(int attempt, const util::Error& err) override {
    return standard_.RetryDelay(attempt, err);
  }
  util::Result<ReleaseFunc> GetRetryToken(const util::Context& ctx,
                                          const util::Error& err) override {
    return standard_.GetRetryToken(ctx, err);
  }
  ReleaseFunc GetInitialToken() override { return standard_.GetInitialToken(); }
  util::Result<ReleaseFunc> GetAttemptToken(const util::Context& ctx) override;

  const StandardRetryer& standard() const { return standard_; }
  ClientRateLimiter::Snapshot LimiterState() const { return limiter_->State(); }

 private:
  StandardRetryer standard_;
  SleepFunc sleep_;
  // Shared with the release callbacks, which may outlive the retryer.
  std::shared_ptr<ClientRateLimiter> limiter_;
};

// Error classes of the standard mode, for callers that classify errors themselves.
bool IsThrottleErrorCode(std::string_view code);
bool IsTransientErrorCode(std::string_view code);

}  // namespace vellomir::aws
