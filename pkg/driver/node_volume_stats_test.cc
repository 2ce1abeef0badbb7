// NodeGetVolumeStats' answers and their volume condition, with health checks the test
// scripts (a path that answers, fails as a broken mount does, is missing, or hangs).
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "pkg/volstats/path_check.h"
#include "pkg/volstats/volume_health.h"

namespace vellomir::driver {
namespace {

using namespace std::chrono_literals;
using testing::FakeAwsEnvironment;
using testing::ServedDriver;
using volstats::PathHealth;
using State = PathHealth::State;

// Each path's check answers what the test set; "/hung" blocks until released.
struct ScriptedChecks {
  std::mutex mu;
  std::condition_variable released;
  bool hung = true;
  std::map<std::string, PathHealth> answers;

  PathHealth Check(const std::string& path) {
    std::unique_lock lock(mu);
    if (path == "/hung") released.wait(lock, [&] { return !hung; });
    return answers[path];
  }
  void Release() {
    std::lock_guard lock(mu);
    hung = false;
    released.notify_all();
  }
};

class VolumeStatsConditionTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(300ms); }
  void Serve(std::chrono::milliseconds firstAnswerWait) {
    DriverOptions options;
    options.volMetricsOptIn = true;
    DriverDeps deps = aws_.RealCloudDeps();
    deps.volStatter.health.check = [checks = checks_](const std::string& path,
                                                      const volstats::MountTableReader&) {
      return checks->Check(path);
    };
    deps.volStatter.health.firstAnswerWait = firstAnswerWait;
    deps.volStatter.health.hungAfter = 1s;
    served_ = std::make_unique<ServedDriver>(std::move(deps), options);
  }
  void TearDown() override { checks_->Release(); }

  grpc::Status Stats(const std::string& path, csi::v1::NodeGetVolumeStatsResponse* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);  // a safety net, not a measure
    csi::v1::NodeGetVolumeStatsRequest req;
    req.set_volume_id("fs-1::fsap-1");
    req.set_volume_path(path);
    return served_->node().NodeGetVolumeStats(&ctx, req, resp);
  }

  FakeAwsEnvironment aws_;
  std::shared_ptr<ScriptedChecks> checks_ = std::make_shared<ScriptedChecks>();
  std::unique_ptr<ServedDriver> served_;
};

// Every answer carries the condition; a path that is missing or cannot be checked fails as
// before, and one whose mount is broken is answered with the reason.
TEST_F(VolumeStatsConditionTest, AnswersCarryTheCondition) {
  const std::string enotconn = *volstats::BrokenMountMessage("stat", ENOTCONN);
  const std::string estale = *volstats::BrokenMountMessage("stat", ESTALE);
  const std::string eio = *volstats::BrokenMountMessage("statfs", EIO);
  const struct {
    std::string path;
    PathHealth found;
    grpc::StatusCode code;
    std::string error;
  } cases[] = {
      {"/healthy", {State::kNormal, ""}, grpc::StatusCode::OK, ""},
      {"/dead", {State::kAbnormal, enotconn}, grpc::StatusCode::OK, ""},
      {"/stale", {State::kAbnormal, estale}, grpc::StatusCode::OK, ""},
      {"/failing", {State::kAbnormal, eio}, grpc::StatusCode::OK, ""},
      {"/unmounted", {State::kAbnormal, volstats::kNotMountedMessage}, grpc::StatusCode::OK, ""},
      {"/missing",
       {State::kMissing, ""},
       grpc::StatusCode::NOT_FOUND,
       "Volume Path /missing does not exist"},
      {"/denied",
       {State::kError, "stat /denied: permission denied"},
       grpc::StatusCode::INTERNAL,
       "Failed to invoke stat on volume path /denied: stat /denied: permission denied"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(checks_->mu);
      checks_->answers[c.path] = c.found;
    }
    csi::v1::NodeGetVolumeStatsResponse resp;
    grpc::Status status = Stats(c.path, &resp);
    ASSERT_EQ(status.error_code(), c.code) << c.path << ": " << status.error_message();
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), c.error);
      continue;
    }
    ASSERT_TRUE(resp.has_volume_condition()) << c.path;
    EXPECT_EQ(resp.volume_condition().abnormal(), c.found.state == State::kAbnormal) << c.path;
    EXPECT_EQ(resp.volume_condition().message(), c.found.message);
    ASSERT_EQ(resp.usage_size(), 1) << c.path;  // the usage cache answers as before
    EXPECT_EQ(resp.usage(0).unit(), csi::v1::VolumeUsage::UNKNOWN);
  }
}

// A file system that does not answer: the call still answers, at first that the path is not
// checked yet (a slow check is no fault), past the hung threshold (1 s here) that the file
// system has not answered, and so does the next call.
TEST_F(VolumeStatsConditionTest, HungFileSystemIsAnswered) {
  csi::v1::NodeGetVolumeStatsResponse first;
  ASSERT_TRUE(Stats("/hung", &first).ok());
  EXPECT_FALSE(first.volume_condition().abnormal());
  EXPECT_EQ(first.volume_condition().message(), volstats::kNotCheckedYetMessage);
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 2; ++i) {
    csi::v1::NodeGetVolumeStatsResponse resp;
    grpc::Status status = Stats("/hung", &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(resp.volume_condition().abnormal());
    EXPECT_TRUE(
        resp.volume_condition().message().starts_with("the file system has not answered for "))
        << resp.volume_condition().message();
    EXPECT_EQ(resp.usage_size(), 1);
  }
}

// Calls that wait for the first check of a hung path (here for a minute) hold threads of their
// own: however many there are, the quick calls, other volumes' statistics among them, are
// answered at once.
class HungFirstCheckTest : public VolumeStatsConditionTest {
 protected:
  void SetUp() override { Serve(60s); }
};

TEST_F(HungFirstCheckTest, WaitsNeverHoldTheQuickCalls) {
  {
    std::lock_guard lock(checks_->mu);
    checks_->answers["/healthy"] = {State::kNormal, ""};
  }
  csi::v1::NodeGetVolumeStatsResponse resp;
  ASSERT_TRUE(Stats("/healthy", &resp).ok());  // known from here on

  std::vector<std::future<grpc::Status>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      csi::v1::NodeGetVolumeStatsResponse r;
      return Stats("/hung", &r);
    }));
  }
  std::this_thread::sleep_for(200ms);  // let the calls reach the server; not a measure

  auto identity = csi::v1::Identity::NewStub(served_->channel());
  for (int i = 0; i < 5; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);  // far below the minute's wait
    csi::v1::ProbeResponse probe;
    EXPECT_TRUE(identity->Probe(&ctx, {}, &probe).ok());
    grpc::ClientContext statsCtx;
    statsCtx.set_deadline(std::chrono::system_clock::now() + 20s);
    csi::v1::NodeGetVolumeStatsRequest req;
    req.set_volume_id("fs-1::fsap-1");
    req.set_volume_path("/healthy");
    EXPECT_TRUE(served_->node().NodeGetVolumeStats(&statsCtx, req, &resp).ok());
  }
  for (auto& w : waiting) {
    EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "the first check still hangs";
  }

  checks_->Release();
  for (auto& w : waiting) EXPECT_TRUE(w.get().ok());
}

}  // namespace
}  // namespace vellomir::driver
