#include "pkg/cloud/aws/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/http/http_client.h"

namespace vellomir::aws {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

util::Error Api(int status, std::string code) {
  ApiError api;
  api.http_status = status;
  api.code = std::move(code);
  return MakeApiError(std::move(api));
}
util::Error Transport(http::TransportError::Kind kind) {
  return util::Error::WithDetail("transport failed", http::TransportError{kind});
}
double Seconds(nanoseconds d) { return duration<double>(d).count(); }

// A clock that only moves when told to, and a sleep that moves it instead of waiting.
struct FakeTime {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::vector<double> waits;  // seconds, one per sleep

  NowFunc Now() {
    return [this] { return now; };
  }
  SleepFunc Sleep() {
    return [this](const util::Context& ctx, nanoseconds d) {
      // A limiter that can never serve a token would ask forever; fail the wait instead.
      if (ctx.Done() || waits.size() > 1000) return false;
      waits.push_back(Seconds(d));
      now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      return true;
    };
  }
  void Advance(duration<double> d) {
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
};

TEST(StandardRetryerTest, ClassifiesErrors) {
  using Kind = http::TransportError::Kind;
  const struct {
    const char* name;
    util::Error err;
    bool retryable;
    bool throttle;
  } cases[] = {
      {"ThrottlingException", Api(400, "ThrottlingException"), true, true},
      {"SlowDown", Api(503, "SlowDown"), true, true},
      {"TooManyRequestsException", Api(429, "TooManyRequestsException"), true, true},
      {"PriorRequestNotComplete", Api(400, "PriorRequestNotComplete"), true, true},
      {"EC2ThrottledException", Api(400, "EC2ThrottledException"), true, true},
      {"throttle wrapped twice", util::Wrapf(util::Wrapf(Api(400, "Throttling"), "a"), "b"), true,
       true},
      {"RequestTimeoutException", Api(408, "RequestTimeoutException"), true, false},
      {"InternalError code", Api(400, "InternalError"), true, false},
      {"HTTP 500", Api(500, "UnknownError"), true, false},
      {"HTTP 502", Api(502, "UnknownError"), true, false},
      {"HTTP 503", Api(503, "ServiceUnavailable"), true, false},
      {"HTTP 504", Api(504, "UnknownError"), true, false},
      {"HTTP 501", Api(501, "NotImplemented"), false, false},
      {"AccessDeniedException", Api(403, "AccessDeniedException"), false, false},
      {"AccessPointNotFound", Api(404, "AccessPointNotFound"), false, false},
      {"transport time-out", Transport(Kind::kTimeout), true, false},
      {"connection error", Transport(Kind::kConnect), true, false},
      {"connection lost", Transport(Kind::kConnectionLost), true, false},
      {"cancelled", Transport(Kind::kCanceled), false, false},
      {"other transport failure", Transport(Kind::kOther), false, false},
      {"plain error", util::Error("bad input"), false, false},
  };
  StandardRetryer r;
  for (const auto& c : cases) {
    EXPECT_EQ(r.IsErrorRetryable(c.err), c.retryable) << c.name;
    EXPECT_EQ(r.IsErrorThrottle(c.err), c.throttle) << c.name;
  }
}

TEST(StandardRetryerTest, BackoffIsFullJitterCappedAtTwentySeconds) {
  const struct {
    double random;
    int attempt;
    double want_seconds;
  } cases[] = {
      {0.5, 1, 1.0},  {0.5, 3, 4.0},   {0.999, 4, 15.984}, {0.0, 2, 0.0},
      {0.9, 5, 20.0}, {0.01, 5, 20.0}, {0.5, 60, 20.0},
  };
  for (const auto& c : cases) {
    StandardRetryer r(StandardRetryerOptions{.random = [&] { return c.random; }});
    EXPECT_NEAR(Seconds(r.RetryDelay(c.attempt, Api(500, ""))), c.want_seconds, 1e-6)
        << "random " << c.random << " attempt " << c.attempt;
  }
}

// Verifies the retry quota's costs and refunds, and the text of its error.
TEST(StandardRetryerTest, RetryQuotaCostsAndRefunds) {
  auto ctx = util::Context::Background();
  StandardRetryer r;
  const auto throttle = Api(400, "ThrottlingException");
  const auto timeout = Transport(http::TransportError::Kind::kTimeout);
  const auto connection_lost = Transport(http::TransportError::Kind::kConnectionLost);

  auto t1 = r.GetRetryToken(ctx, throttle);
  ASSERT_TRUE(t1);
  EXPECT_EQ(r.AvailableQuota(), 495);
  auto t2 = r.GetRetryToken(ctx, timeout);
  ASSERT_TRUE(t2);
  EXPECT_EQ(r.AvailableQuota(), 485);
  (*t1)(&throttle);  // the retry failed: no refund
  EXPECT_EQ(r.AvailableQuota(), 485);
  (*t2)(nullptr);  // the retry succeeded: its cost comes back
  EXPECT_EQ(r.AvailableQuota(), 495);
  r.GetInitialToken()(nullptr);  // first-try success
  EXPECT_EQ(r.AvailableQuota(), 496);
  r.GetInitialToken()(&throttle);
  EXPECT_EQ(r.AvailableQuota(), 496);
  // A broken connection is not a time-out: it costs what any other retry does.
  auto t3 = r.GetRetryToken(ctx, connection_lost);
  ASSERT_TRUE(t3);
  EXPECT_EQ(r.AvailableQuota(), 491);
  (*t3)(nullptr);
  EXPECT_EQ(r.AvailableQuota(), 496);

  // Refunds never grow the quota past its size.
  StandardRetryer full;
  full.GetInitialToken()(nullptr);
  EXPECT_EQ(full.AvailableQuota(), 500);

  // Drain: 99 more retries of 5 leave 1 token.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(r.GetRetryToken(ctx, throttle)) << i;
  auto refused = r.GetRetryToken(ctx, throttle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to get rate limit token, retry quota exceeded, 1 available, 5 requested");
  ASSERT_NE(util::As<ApiError>(refused.error()), nullptr);
  EXPECT_EQ(util::As<ApiError>(refused.error())->code, "ThrottlingException");
}

TEST(ClientRateLimiterTest, OpenUntilTheFirstThrottle) {
  FakeTime time;
  AdaptiveRetryer r(AdaptiveRetryerOptions{.now = time.Now(), .sleep = time.Sleep()});
  auto ctx = util::Context::Background();
  const auto server_error = Api(500, "InternalFailure");
  for (int i = 0; i < 100; ++i) {
    auto report = r.GetAttemptToken(ctx);
    ASSERT_TRUE(report);
    (*report)(i % 2 ? &server_error : nullptr);
    time.Advance(10ms);
  }
  EXPECT_TRUE(time.waits.empty());
  EXPECT_FALSE(r.LimiterState().enabled);
  EXPECT_EQ(r.MaxAttempts(), 5);
}

// The CUBIC curve on figures worked out by hand: a throttle cuts the rate to 0.7 times the
// measured rate, successes grow it back to the old maximum after the time window
// cbrt(max * 0.3 / 0.4) and beyond it by 0.4 * t^3 later.
TEST(ClientRateLimiterTest, ThrottleCutsTheRateAndSuccessesGrowItBack) {
  FakeTime time;
  const auto start = time.now;
  ClientRateLimiter limiter(time.Now());
  // 24 answers at once, then one 2 s later: that last one closes the rate's first bucket with
  // 25 answers in 2 s, 12.5 a second, smoothed to 0.8 * 12.5 = 10.
  for (int i = 0; i < 24; ++i) limiter.Update(false);
  time.Advance(2s);
  limiter.Update(false);
  ASSERT_DOUBLE_EQ(limiter.State().measured_rate, 10);

  // The bucket holds 1 token: it filled at the minimum rate of 0.5 a second for 2 s.
  limiter.Update(true);
  auto s = limiter.State();
  EXPECT_TRUE(s.enabled);
  EXPECT_DOUBLE_EQ(s.last_max_rate, 10);
  EXPECT_DOUBLE_EQ(s.fill_rate, 7);
  EXPECT_DOUBLE_EQ(s.capacity, 7);

  // That token is served at once; the next takes 1/7 s to make.
  EXPECT_EQ(limiter.TryAcquire(1), std::nullopt);
  std::optional<nanoseconds> wait = limiter.TryAcquire(1);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, nanoseconds(142'857'143));
  time.Advance(*wait);
  EXPECT_EQ(limiter.TryAcquire(1), std::nullopt) << "the wait made the token";

  // Keep answering 10 a second and look at the rate `dt` seconds after the throttle.
  const auto throttled_at = start + 2s;
  auto rate_after = [&](double dt) {
    const auto target =
        throttled_at +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration<double>(dt));
    while (time.now + 100ms < target) {
      limiter.Update(false);
      time.Advance(100ms);
    }
    time.now = target;
    limiter.Update(false);
    return limiter.State();
  };
  const double window = 1.9574338;  // cbrt(10 * 0.3 / 0.4) = cbrt(7.5)
  EXPECT_NEAR(rate_after(window).fill_rate, 10, 1e-6);
  EXPECT_NEAR(rate_after(window + 2).fill_rate, 10 + 0.4 * 8, 1e-6);
}

// A throttle before any rate was measured drops to the minimum rate; an attempt then waits
// two seconds for its token instead of forever.
TEST(ClientRateLimiterTest, ThrottleBeforeAnyMeasurementKeepsServing) {
  FakeTime time;
  AdaptiveRetryer r(AdaptiveRetryerOptions{.now = time.Now(), .sleep = time.Sleep()});
  auto ctx = util::Context::Background();
  const auto throttle = Api(400, "ThrottlingException");
  auto report = r.GetAttemptToken(ctx);
  ASSERT_TRUE(report);
  (*report)(&throttle);
  EXPECT_DOUBLE_EQ(r.LimiterState().fill_rate, 0.5);

  ASSERT_TRUE(r.GetAttemptToken(ctx));
  ASSERT_TRUE(r.GetAttemptToken(ctx));
  double waited = 0;
  for (double w : time.waits) waited += w;
  EXPECT_NEAR(waited, 4.0, 1e-6);
}

TEST(ClientRateLimiterTest, ContextDeadlineEndsTheWait) {
  FakeTime time;
  // The real sleep: it must return when the context's deadline passes.
  AdaptiveRetryer r(AdaptiveRetryerOptions{.now = time.Now()});
  const auto throttle = Api(400, "ThrottlingException");
  auto report = r.GetAttemptToken(util::Context::Background());
  ASSERT_TRUE(report);
  (*report)(&throttle);  // now a token takes 2 s of fake time, which never passes

  auto token = r.GetAttemptToken(util::Context::Background().WithTimeout(20ms));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "retry rate limiter: failed to wait for token to be available, context deadline "
            "exceeded");
}

}  // namespace
}  // namespace vellomir::aws
