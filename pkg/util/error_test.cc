/*
 * Checks how errors are recognised and how contexts end. Is() compares identity and As() looks for
 * a typed detail, both walking the causes from the outermost error inwards, so the tests build
 * chains with Wrapf and probe them at different depths. The context tests expect a deadline or a
 * stop request to cut a sleep short, which SleepFor reports as false.
 */
#include "pkg/util/error.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/context.h"

namespace vellomir::util {
namespace {

using namespace std::chrono_literals;

// Copies share this error's node, and SameAs compares node pointers, so a second Error built from
// the same text does not match it.
const Error kSentinel("not found");

struct HttpDetail {
  int status;
};

Result<int> FindThing(bool ok) {
  if (!ok) return Fail(kSentinel);
  return 7;
}

TEST(ErrorTest, IdentitySurvivesCopiesAndWrapping) {
  auto r = FindThing(false);
  ASSERT_FALSE(r);
  Error copy = r.error();
  EXPECT_TRUE(Is(copy, kSentinel));

  Error wrapped = Wrapf(copy, "could not find volume {}: {}", "fs-1", copy);
  Error twice = Wrapf(wrapped, "outer: {}", wrapped);
  EXPECT_EQ(twice.message(), "outer: could not find volume fs-1: not found");
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_TRUE(Is(twice, wrapped));
  EXPECT_FALSE(Is(wrapped, twice));

  // Equal text is not the same error.
  EXPECT_FALSE(Is(Error("not found"), kSentinel));
  // Errorf puts the cause's text into the message but links no cause, so the chain ends at once.
  EXPECT_FALSE(Is(Errorf("could not find volume {}: {}", "fs-1", copy), kSentinel));
  EXPECT_TRUE(FindThing(true).has_value());
}

TEST(ErrorTest, DetailsAreFoundAlongTheChain) {
  Error inner = Error::WithDetail("throttled", HttpDetail{429});
  Error outer = Wrapf(inner, "list: {}", inner);
  // `outer` carries no detail itself; the one found belongs to `inner`, and the pointer stays
  // valid while the chain holds that node.
  ASSERT_NE(As<HttpDetail>(outer), nullptr);
  EXPECT_EQ(As<HttpDetail>(outer)->status, 429);
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<HttpDetail>(Error("plain")), nullptr);
  EXPECT_EQ(outer.cause()->message(), "throttled");
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(ErrorTest, FormatsAsItsMessage) {
  Error e("boom");
  EXPECT_EQ(fmt::format("[{}]", e), "[boom]");
  EXPECT_EQ(Failf("n={}", 3).error().message(), "n=3");
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), "boom");
}

TEST(ContextTest, DeadlinesOnlyShrink) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.HasDeadline());
  EXPECT_FALSE(bg.Done());

  Context soon = bg.WithTimeout(1h);
  // Asking for two hours under a one-hour deadline leaves the one-hour deadline in place.
  Context later = soon.WithTimeout(2h);
  EXPECT_TRUE(later.HasDeadline());
  EXPECT_EQ(later.deadline(), soon.deadline());
  EXPECT_LE(later.Remaining(), 1h);

  Context past = bg.WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Remaining(), Context::Clock::duration::zero());
  EXPECT_EQ(past.Err().message(), "context deadline exceeded");
  EXPECT_FALSE(past.SleepFor(1h));  // returns at once: the deadline has passed
}

TEST(ContextTest, StopEndsASleep) {
  std::stop_source stop;
  Context ctx = Context::Background().WithStopToken(stop.get_token());
  // The stop comes after about 20 ms, far sooner than the hour asked of SleepFor, so a false
  // result there means the stop ended the sleep.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

TEST(ContextTest, SleepEndsAtTheDeadline) {
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

}  // namespace
}  // namespace vellomir::util
