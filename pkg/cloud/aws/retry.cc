/*
 * Classifies failed calls by transport kind, error code or HTTP status, and meters them with two
 * token stores: a quota that pays for retries and a rate limiter that paces sends. Outcomes travel
 * back through the release callbacks: success refunds quota, while the adaptive mode's attempt
 * callback moves the limiter's rate. Both stores sit behind a shared_ptr that those callbacks
 * capture, so a late callback still has something to settle with. AdaptiveRetryer takes its
 * classification, delays and quota from StandardRetryer and replaces only the attempt token.
 */
#include "pkg/cloud/aws/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string_view>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/http/http_client.h"

namespace vellomir::aws {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

// Matched exactly, case included. A code listed here makes the error retryable whatever its HTTP
// status, and in adaptive mode also cuts the send rate.
constexpr std::array<std::string_view, 14> kThrottleCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 3> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
    "InternalError",
};

constexpr std::array<int, 4> kRetryableStatuses = {500, 502, 503, 504};

bool IsThrottleError(const util::Error& err) {
  const auto* api = util::As<ApiError>(err);
  return api != nullptr && IsThrottleErrorCode(api->code);
}

bool IsTransportTimeout(const util::Error& err) {
  const auto* t = util::As<http::TransportError>(err);
  return t != nullptr && t->kind == http::TransportError::Kind::kTimeout;
}

}  // namespace

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

// The context is checked before the duration, so an ended context gives false even when there is
// nothing to wait for.
bool ContextSleep(const util::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  if (d <= nanoseconds::zero()) return true;
  return ctx.SleepFor(std::chrono::duration_cast<util::Context::Clock::duration>(d));
}

bool IsThrottleErrorCode(std::string_view code) {
  return std::ranges::find(kThrottleCodes, code) != kThrottleCodes.end();
}

bool IsTransientErrorCode(std::string_view code) {
  return std::ranges::find(kTransientCodes, code) != kTransientCodes.end();
}

// ---------------------------------------------------------------------------------------
// StandardRetryer

struct StandardRetryer::State {
  std::mutex mu;
  int quota = 0;        // guarded by mu
  RandomFunc random;    // called with mu held
  std::mt19937_64 rng;  // guarded by mu; used when no random source was injected

  // Clamped because first-try successes add tokens nobody spent: at 498 of 500, a refund of 5
  // gives 500.
  void Refund(int amount, int max) {
    std::lock_guard lock(mu);
    quota = std::min(quota + amount, max);
  }
};

StandardRetryer::StandardRetryer(StandardRetryerOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->quota = options_.retry_quota;
  state_->random = std::move(options_.random);
  options_.random = nullptr;
  if (!state_->random) {
    state_->rng.seed(std::random_device{}());
    // Captures a raw pointer: a shared_ptr stored inside the State it points to would keep that
    // State alive forever. The lambda takes no lock itself, as RetryDelay already holds mu.
    state_->random = [s = state_.get()] {
      return std::uniform_real_distribution<double>(0.0, 1.0)(s->rng);
    };
  }
}

bool StandardRetryer::IsErrorRetryable(const util::Error& err) const {
  if (const auto* t = util::As<http::TransportError>(err)) {
    // As the AWS SDKs do: time-outs, failed connects and connections that broke (reset,
    // broken pipe, closed without an answer) are retried; every request this client sends
    // is safe to repeat (creations carry a client token). A cancelled call stays cancelled,
    // and anything else (an oversized answer, a refused request) another attempt would not
    // fix.
    using Kind = http::TransportError::Kind;
    return t->kind == Kind::kTimeout || t->kind == Kind::kConnect ||
           t->kind == Kind::kConnectionLost;
  }
  const auto* api = util::As<ApiError>(err);
  // An error that is neither a transport failure nor an API answer is final.
  if (api == nullptr) return false;
  return IsThrottleErrorCode(api->code) || IsTransientErrorCode(api->code) ||
         std::ranges::find(kRetryableStatuses, api->http_status) != kRetryableStatuses.end();
}

bool StandardRetryer::IsErrorThrottle(const util::Error& err) const { return IsThrottleError(err); }

nanoseconds StandardRetryer::RetryDelay(int attempt, const util::Error& /*err*/) {
  // Full jitter: a random point in [0, 2^attempt) seconds, or the cap itself once
  // 2^attempt seconds would pass it.
  const double max_seconds = duration<double>(options_.max_backoff).count();
  attempt = std::max(attempt, 0);
  // Also keeps large attempts out of the conversion to nanoseconds below. With a 20 s cap log2 is
  // about 4.32, so attempt 4 draws from [0, 16) seconds and attempt 5 returns the full 20 s
  // without a draw.
  if (attempt > std::log2(max_seconds)) return options_.max_backoff;
  double r;
  {
    std::lock_guard lock(state_->mu);
    r = state_->random();
  }
  return std::chrono::duration_cast<nanoseconds>(duration<double>(r * std::ldexp(1.0, attempt)));
}

util::Result<Retryer::ReleaseFunc> StandardRetryer::GetRetryToken(const util::Context& /*ctx*/,
                                                                  const util::Error& err) {
  const int cost = IsTransportTimeout(err) ? options_.retry_timeout_cost : options_.retry_cost;
  {
    // Check and subtraction share one lock, so two concurrent retries cannot both spend the last
    // tokens. A refusal leaves the quota as it was.
    std::lock_guard lock(state_->mu);
    if (state_->quota < cost) {
      return util::Fail(util::Error::Wrapping(
          fmt::format("failed to get rate limit token, retry quota exceeded, {} available, {} "
                      "requested",
                      state_->quota, cost),
          err));
    }
    state_->quota -= cost;
  }
  // The cost is captured so that the refund equals what was paid, which differs for time-outs.
  return [state = state_, cost, max = options_.retry_quota](const util::Error* outcome) {
    if (outcome == nullptr) state->Refund(cost, max);
  };
}

Retryer::ReleaseFunc StandardRetryer::GetInitialToken() {
  return [state = state_, inc = options_.no_retry_increment,
          max = options_.retry_quota](const util::Error* outcome) {
    if (outcome == nullptr) state->Refund(inc, max);
  };
}

// The standard mode does not pace attempts; the callback does nothing but is still callable, so
// callers need no special case.
util::Result<Retryer::ReleaseFunc> StandardRetryer::GetAttemptToken(const util::Context&) {
  return [](const util::Error*) {};
}

int StandardRetryer::AvailableQuota() const {
  std::lock_guard lock(state_->mu);
  return state_->quota;
}

// ---------------------------------------------------------------------------------------
// ClientRateLimiter

ClientRateLimiter::ClientRateLimiter(NowFunc now) : now_(now ? std::move(now) : SteadyNow) {
  const double t = Seconds(now_());
  // Starting at the current time keeps the first measured rate from being averaged over the whole
  // span since the clock's epoch.
  last_rate_bucket_ = std::floor(t);
  last_throttle_time_ = t;
}

double ClientRateLimiter::Seconds(std::chrono::steady_clock::time_point t) const {
  return duration<double>(t.time_since_epoch()).count();
}

// Empty means go ahead. A returned wait reserves nothing, so the caller has to ask again
// afterwards and may find the token taken by another thread.
std::optional<nanoseconds> ClientRateLimiter::TryAcquire(double amount) {
  std::lock_guard lock(mu_);
  if (!enabled_) return std::nullopt;
  Refill();
  if (amount <= tokens_) {
    tokens_ -= amount;
    return std::nullopt;
  }
  // fill_rate_ never drops below kMinFillRate once the limiter is enabled.
  // Rounded up, so that waiting this long always refills enough.
  const double wait = (amount - tokens_) / fill_rate_;
  // With an empty bucket and 7 tokens a second, 1/7 s becomes 142,857,143 ns.
  return std::chrono::ceil<nanoseconds>(duration<double>(wait));
}

void ClientRateLimiter::Update(bool throttled) {
  std::lock_guard lock(mu_);
  const double now = Seconds(now_());
  // Runs while the limiter is still off too, so that the first throttle has a measured rate to cut
  // from.
  UpdateMeasuredRate(now);
  if (throttled) {
    const double rate = enabled_ ? std::min(measured_rate_, fill_rate_) : measured_rate_;
    // Must be set before CalculateTimeWindow, which derives the window from it.
    last_max_rate_ = rate;
    CalculateTimeWindow();
    last_throttle_time_ = now;
    calculated_rate_ = rate * kBeta;
    enabled_ = true;
  } else {
    CalculateTimeWindow();
    // Right after a throttle the curve stands at 0.7 of the old maximum, and it is back at that
    // maximum once time_window_ has passed. For a maximum of 10 the window is about 1.96 s; 2 s
    // beyond it the rate is 10 + 0.4 * 8 = 13.2.
    calculated_rate_ =
        kScaleConstant * std::pow(now - last_throttle_time_ - time_window_, 3) + last_max_rate_;
  }
  // Growth is held to twice the rate really seen: if answers arrive at 3 a second, a curve value
  // of 13.2 becomes 6.
  UpdateFillRate(std::min(calculated_rate_, 2 * measured_rate_));
}

ClientRateLimiter::Snapshot ClientRateLimiter::State() const {
  std::lock_guard lock(mu_);
  return Snapshot{.enabled = enabled_,
                  .fill_rate = fill_rate_,
                  .capacity = capacity_,
                  .tokens = tokens_,
                  .measured_rate = measured_rate_,
                  .last_max_rate = last_max_rate_};
}

// Needs mu_ held. The first call only records the time, so the bucket starts empty.
void ClientRateLimiter::Refill() {
  const double now = Seconds(now_());
  if (last_refilled_) {
    tokens_ = std::min(tokens_ + (now - *last_refilled_) * fill_rate_, capacity_);
  }
  last_refilled_ = now;
}

void ClientRateLimiter::UpdateMeasuredRate(double now) {
  // Answers are counted in half-second buckets; the rate is smoothed across buckets.
  const double bucket = std::floor(now * 2) / 2;
  ++request_count_;
  // The answer that opens a new bucket is counted in the one being closed. Eight answers over half
  // a second give 16 a second; with a previous rate of 10 the result is 0.8 * 16 + 0.2 * 10 =
  // 14.8.
  if (bucket > last_rate_bucket_) {
    const double current = static_cast<double>(request_count_) / (bucket - last_rate_bucket_);
    measured_rate_ = current * kSmooth + measured_rate_ * (1 - kSmooth);
    request_count_ = 0;
    last_rate_bucket_ = bucket;
  }
}

void ClientRateLimiter::CalculateTimeWindow() {
  time_window_ = std::cbrt(last_max_rate_ * (1 - kBeta) / kScaleConstant);
}

void ClientRateLimiter::UpdateFillRate(double new_rate) {
  // Credits the time already elapsed at the old rate before that rate changes.
  Refill();
  fill_rate_ = std::max(new_rate, kMinFillRate);
  // The bucket always holds at least one token: with a smaller capacity a one-token
  // request could never be served and every attempt would wait forever (a throttle seen
  // before any rate was measured gives a rate of 0).
  capacity_ = std::max(new_rate, 1.0);
  // Tokens saved up at a higher rate are cut as well, or a burst could follow right after a
  // throttle.
  tokens_ = std::min(tokens_, capacity_);
}

// ---------------------------------------------------------------------------------------
// AdaptiveRetryer

AdaptiveRetryer::AdaptiveRetryer(AdaptiveRetryerOptions options)
    : standard_(std::move(options.standard)),
      sleep_(options.sleep ? std::move(options.sleep) : ContextSleep),
      limiter_(std::make_shared<ClientRateLimiter>(std::move(options.now))) {}

util::Result<Retryer::ReleaseFunc> AdaptiveRetryer::GetAttemptToken(const util::Context& ctx) {
  // Loops because another attempt may take the refilled token, or a throttle may lower the rate,
  // during the sleep.
  while (auto wait = limiter_->TryAcquire(1)) {
    if (!sleep_(ctx, *wait)) {
      return util::Fail(
          util::Wrapf(ctx.Err(), "retry rate limiter: failed to wait for token to be available, {}",
                      ctx.Err()));
    }
  }
  return [limiter = limiter_](const util::Error* outcome) {
    // Errors other than throttles count like successes here: the service did not ask for a slower
    // pace, so the rate may grow.
    limiter->Update(outcome != nullptr && IsThrottleError(*outcome));
  };
}

}  // namespace vellomir::aws
