// The background checks of volume paths, with checks the test scripts: answers, failures and
// checks that hang until the test releases them.
#include "pkg/volstats/volume_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/metrics/instruments.h"
#include "test/support/eventually.h"

namespace vellomir::volstats {
namespace {

using namespace std::chrono_literals;
using State = PathHealth::State;

using test::Eventually;

// What each path's checks answer, set by the test; a held path's checks block until released.
class ScriptedChecks {
 public:
  void Answer(const std::string& path, PathHealth health) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(health);
  }
  void Hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_[path] = true;
  }
  void Release(const std::string& path) {
    std::lock_guard lock(mu_);
    held_[path] = false;
    ++releases_[path];
    changed_.notify_all();
  }
  // Checks that start from now on answer; those already held keep waiting until Release.
  void Unhold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_[path] = false;
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }

  PathHealth Check(const std::string& path) {
    std::unique_lock lock(mu_);
    ++calls_[path];
    if (held_[path]) {
      const int releases = releases_[path];
      changed_.wait(lock, [&] { return releases_[path] != releases; });
    }
    auto it = answers_.find(path);
    return it == answers_.end() ? PathHealth{} : it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, PathHealth> answers_;
  std::map<std::string, bool> held_;
  std::map<std::string, int> releases_;
  std::map<std::string, int> calls_;
};

class VolumeHealthTest : public ::testing::Test {
 protected:
  // Checks every `interval`. The scripted checks answer at once unless held, so a check counts
  // as hung, and a first call stops waiting for its answer, only after limits that a loaded
  // machine does not reach; the test of hung checks shortens them.
  std::unique_ptr<VolumeHealth> NewHealth(std::chrono::milliseconds interval = 1h,
                                          std::chrono::milliseconds forgetAfter = 1h,
                                          std::chrono::milliseconds hungAfter = 5s,
                                          std::chrono::milliseconds firstAnswerWait = 5s) {
    return std::make_unique<VolumeHealth>(
        VolumeHealthOptions{
            .interval = interval,
            .hungAfter = hungAfter,
            .firstAnswerWait = firstAnswerWait,
            .forgetAfter = forgetAfter,
            .check = [this](const std::string& path,
                            const MountTableReader&) { return checks_->Check(path); },
            .mountPoints = {}},
        pool_);
  }
  static double Abnormal() { return metrics::VolumesAbnormal().Value(); }

  // Shared with checks that may still run after a test's last assertion.
  std::shared_ptr<ScriptedChecks> checks_ = std::make_shared<ScriptedChecks>();
  BlockingCallPool pool_;
};

// The first call waits for the first check and answers what it found; missing paths are
// answered but not remembered, so they are checked afresh at every call.
TEST_F(VolumeHealthTest, FirstCallAnswersWhatTheCheckFound) {
  const struct {
    const char* name;
    PathHealth found;
    bool remembered;
    bool abnormal;
  } cases[] = {
      {"normal", {State::kNormal, ""}, true, false},
      {"dead", {State::kAbnormal, *BrokenMountMessage("stat", ENOTCONN)}, true, true},
      {"not mounted", {State::kAbnormal, kNotMountedMessage}, true, true},
      {"missing", {State::kMissing, ""}, false, false},
      {"unreadable", {State::kError, "stat /x: permission denied"}, true, false},
  };
  for (const auto& c : cases) {
    auto health = NewHealth();
    const double before = Abnormal();
    checks_->Answer("/v", c.found);
    EXPECT_EQ(health->Condition("fs-1::fsap-1", "/v"), c.found) << c.name;
    EXPECT_EQ(health->Paths(), c.remembered ? 1u : 0u) << c.name;
    EXPECT_EQ(Abnormal() - before, c.abnormal ? 1 : 0) << c.name;
    EXPECT_EQ(health->Condition("fs-1::fsap-1", "/v"), c.found) << c.name;
    health.reset();
    EXPECT_EQ(Abnormal(), before) << c.name << ": the gauge keeps only live paths";
  }
  EXPECT_EQ(checks_->Calls("/v"), 5 + 1);  // the missing path was checked twice
}

// A check that hangs: the first call still answers after its short wait, every later call
// past the hung threshold says for how long the file system has been silent, no second check of the
// path starts, and other paths are checked meanwhile. Once the check returns, its answer is
// reported.
TEST_F(VolumeHealthTest, HungCheckIsReportedAndDelaysNothing) {
  auto health = NewHealth(/*interval=*/20ms, /*forgetAfter=*/1h, /*hungAfter=*/200ms,
                          /*firstAnswerWait=*/100ms);
  const double before = Abnormal();
  checks_->Hold("/hung");

  // Slow is not hung: until the check has waited `hungAfter`, the path reads normal.
  PathHealth first = health->Condition("fs-1::fsap-1", "/hung");
  EXPECT_EQ(first, (PathHealth{State::kNormal, kNotCheckedYetMessage}));
  ASSERT_TRUE(Eventually(
      [&] { return health->Condition("fs-1::fsap-1", "/hung").state == State::kAbnormal; }));
  first = health->Condition("fs-1::fsap-1", "/hung");
  EXPECT_TRUE(first.message.starts_with("the file system has not answered for 0."))
      << first.message;

  // Its first answer may come after the short wait on a loaded machine: asked again then.
  checks_->Answer("/other", {State::kAbnormal, *BrokenMountMessage("stat", ESTALE)});
  EXPECT_TRUE(Eventually([&] {
    return health->Condition("fs-2::fsap-2", "/other").message ==
           *BrokenMountMessage("stat", ESTALE);
  }));
  ASSERT_TRUE(Eventually([&] { return checks_->Calls("/other") >= 5; }))
      << "the other path is checked every interval";

  ASSERT_TRUE(Eventually([&] { return Abnormal() - before == 2; })) << "hung, and stale";
  PathHealth later = health->Condition("fs-1::fsap-1", "/hung");
  EXPECT_EQ(later.state, State::kAbnormal);
  EXPECT_TRUE(later.message.starts_with("the file system has not answered for ")) << later.message;
  EXPECT_NE(later.message, first.message);
  EXPECT_EQ(checks_->Calls("/hung"), 1);

  checks_->Answer("/hung", {State::kNormal, ""});
  checks_->Release("/hung");
  ASSERT_TRUE(Eventually(
      [&] { return health->Condition("fs-1::fsap-1", "/hung").state == State::kNormal; }));
  EXPECT_EQ(Abnormal() - before, 1);
  ASSERT_TRUE(Eventually([&] { return checks_->Calls("/hung") >= 3; })) << "checked again";
}

// The checks go on without calls and follow changes; a stalled usage walk makes a path that
// answers read as silent; paths are dropped when their volume is forgotten or nobody asks.
TEST_F(VolumeHealthTest, ChecksFollowChangesUntilForgotten) {
  // Long enough that /c, asked just before the volume of /a and /b is forgotten, is still
  // there when the count is read, on a loaded machine too.
  auto health = NewHealth(/*interval=*/20ms, /*forgetAfter=*/2s);
  ASSERT_EQ(health->Condition("fs-1::fsap-1", "/a").state, State::kNormal);
  ASSERT_EQ(health->Condition("fs-1::fsap-1", "/b").state, State::kNormal);
  ASSERT_EQ(health->Condition("fs-1::fsap-2", "/c").state, State::kNormal);

  checks_->Answer("/a", {State::kAbnormal, *BrokenMountMessage("statfs", EIO)});
  ASSERT_TRUE(Eventually(
      [&] { return health->Condition("fs-1::fsap-1", "/a").state == State::kAbnormal; }));

  health->ReportStalled("/b", std::chrono::steady_clock::now() - 30s);
  EXPECT_EQ(health->Condition("fs-1::fsap-1", "/b").message,
            "the file system has not answered for 30 s");
  health->ClearStalled("/b");
  EXPECT_EQ(health->Condition("fs-1::fsap-1", "/b").state, State::kNormal);

  ASSERT_EQ(health->Condition("fs-1::fsap-2", "/c").state, State::kNormal);
  health->Forget("fs-1::fsap-1");
  EXPECT_TRUE(Eventually([&] { return health->Paths() == 1; }));
  // Nobody asks for /c any more: it goes after `forgetAfter`, and its checks stop.
  ASSERT_TRUE(Eventually([&] { return health->Paths() == 0; }));
  const int calls = checks_->Calls("/c");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks_->Calls("/c"), calls);
}

// On kernels that cannot tell a mount root by a path's status, the checks read the mount
// table: a path asked about for the first time gets a table read after the call, so a mount
// made just before is in it; the background checks see later changes.
TEST_F(VolumeHealthTest, MountTableServesChecksThatNeedIt) {
  auto table = std::make_shared<std::vector<MountedPath>>();
  auto tableMu = std::make_shared<std::mutex>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  VolumeHealth health(
      {.interval = 20ms,
       .hungAfter = 5s,
       .firstAnswerWait = 5s,
       .forgetAfter = 1h,
       .check =
           [](const std::string& path, const MountTableReader& mounts) {
             auto listed = mounts();
             return listed && listed->contains(path)
                        ? PathHealth{}
                        : PathHealth{State::kAbnormal, kNotMountedMessage};
           },
       .mountPoints = [table, tableMu, reads]() -> util::Result<std::vector<MountedPath>> {
         std::lock_guard lock(*tableMu);
         ++*reads;
         return *table;
       }},
      pool_);
  ASSERT_EQ(health.Condition("fs-1", "/a").state, State::kAbnormal);
  {
    std::lock_guard lock(*tableMu);
    table->push_back({"/a", ""});
    table->push_back({"/b", ""});
  }
  EXPECT_EQ(health.Condition("fs-1", "/b"), PathHealth{}) << "a fresh table for a new path";
  EXPECT_TRUE(Eventually([&] { return health.Condition("fs-1", "/a") == PathHealth{}; }));
  {
    std::lock_guard lock(*tableMu);
    table->clear();
  }
  EXPECT_TRUE(Eventually([&] { return health.Condition("fs-1", "/b").state == State::kAbnormal; }));
  // About one read a second serves the checks of both paths every 20 ms.
  EXPECT_LT(reads->load(), 40);
}

// A hung mount detached and a new one mounted at the same path: the new mount is checked at once
// when the path is asked about, and without calls within an interval; the check still waiting
// on the old mount ends unheard. A dead mount replaced by a healthy one is checked at once too.
TEST_F(VolumeHealthTest, NewMountAtThePathIsCheckedAfresh) {
  for (const bool asked : {true, false}) {
    auto table = std::make_shared<std::vector<MountedPath>>(
        std::vector<MountedPath>{{"/v", "40 0:50"}, {"/w", "41 0:51"}});
    auto tableMu = std::make_shared<std::mutex>();
    auto checks = std::make_shared<ScriptedChecks>();
    VolumeHealth health(
        {.interval = asked ? 1h : std::chrono::milliseconds(300),
         .hungAfter = 100ms,
         .firstAnswerWait = 2s,
         .forgetAfter = 1h,
         .check = [checks](const std::string& path,
                           const MountTableReader&) { return checks->Check(path); },
         .mountPoints = [table, tableMu]() -> util::Result<std::vector<MountedPath>> {
           std::lock_guard lock(*tableMu);
           return *table;
         }},
        pool_);
    const char* how = asked ? "asked" : "by the schedule";
    checks->Hold("/v");
    health.Condition("fs-1", "/v");
    ASSERT_TRUE(Eventually([&] {
      return health.Condition("fs-1", "/v").state == State::kAbnormal;
    })) << how;
    checks->Answer("/w", {State::kAbnormal, *BrokenMountMessage("statfs", ENOTCONN)});
    ASSERT_EQ(health.Condition("fs-1", "/w").state, State::kAbnormal) << how;
    EXPECT_TRUE(health.Answered("/w")) << how;

    // Both mounts are replaced; the old check of /v still waits. The new mounts answer.
    checks->Unhold("/v");
    checks->Answer("/w", {});
    {
      std::lock_guard lock(*tableMu);
      *table = {{"/v", "42 0:52"}, {"/w", "43 0:53"}};
    }
    if (asked) {
      std::this_thread::sleep_for(1100ms);  // a table read serves for a second
      // What is known is about the old mounts: a call about the path waits for a new check.
      EXPECT_FALSE(health.Answered("/v")) << how;
      EXPECT_FALSE(health.Answered("/w")) << how;
    } else {
      ASSERT_TRUE(Eventually([&] { return checks->Calls("/v") == 2; })) << how;
    }
    EXPECT_EQ(health.Condition("fs-1", "/v"), PathHealth{}) << how;
    EXPECT_EQ(health.Condition("fs-1", "/w"), PathHealth{}) << how;
    EXPECT_EQ(checks->Calls("/v"), 2) << how;
    EXPECT_TRUE(health.Answered("/w")) << how;
    checks->Release("/v");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(health.Condition("fs-1", "/v"), PathHealth{}) << how << ": the old check is unheard";
  }
}

}  // namespace
}  // namespace vellomir::volstats
