// NodePublishVolume and NodeUnpublishVolume through a real socket, mounting for real with the
// test mount helper.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "pkg/driver/node_test_support.h"
#include "pkg/log/testing.h"
#include "test/support/eventually.h"

namespace vellomir::driver {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using testing::MountCount;
using testing::NewPublishRequest;
using testing::NodeTest;
using testing::ServedDriver;
using StringMap = std::map<std::string, std::string>;
namespace fs = std::filesystem;

class NodePublishTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped()) return;
    previousVerbosity_ = log::SetVerbosityForTesting(5);
  }
  void TearDown() override { log::SetVerbosityForTesting(previousVerbosity_); }

  // The unit of the usage NodeGetVolumeStats answers: BYTES once a measurement is cached.
  csi::v1::VolumeUsage::Unit UsageUnit(const std::string& volumeId, const std::string& path) {
    csi::v1::NodeGetVolumeStatsResponse resp;
    grpc::Status status = Stats(volumeId, path, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp.usage_size() == 1 ? resp.usage(0).unit() : csi::v1::VolumeUsage::UNKNOWN;
  }

  int previousVerbosity_ = 0;
};

// The option list of each request, as the driver builds it and as the helper receives it
// (mount(8) moves "ro"/"rw" to the front), and the mount source.
TEST_F(NodePublishTest, BuildsSourceAndOptions) {
  std::string ap = AddAccessPoint("/ap");
  fs::create_directories(efs_.FileSystemRoot(testing::kFs) + "/data");
  fs::create_directories(efs_.FileSystemRoot(testing::kFs) + "/other");
  struct Case {
    std::string name;
    std::string volumeId;
    StringMap context;
    std::vector<std::string> flags;
    bool readonly;
    std::string wantSource;
    std::vector<std::string> wantOptions;
  } cases[] = {
      {"access point", "fs-1::" + ap, {}, {}, false, "fs-1:/", {"accesspoint=" + ap, "tls"}},
      {"no encryption, read-only",
       "fs-1",
       {{"encryptInTransit", "false"}},
       {},
       true,
       "fs-1:/",
       {"ro"}},
      {"mount target and flags",
       "fs-1::" + ap,
       {{"mounttargetip", "127.0.0.1"}},
       {"TLS", "noresvport"},
       false,
       "fs-1:/",
       {"mounttargetip=127.0.0.1", "accesspoint=" + ap, "tls", "noresvport"}},
      {"keys in any case", "fs-1", {{"EncryptInTransit", "FALSE"}}, {}, false, "fs-1:/", {}},
      {"access point ignores encryptInTransit",
       "fs-1::" + ap,
       {{"encryptInTransit", "0"}},
       {},
       false,
       "fs-1:/",
       {"accesspoint=" + ap, "tls"}},
      {"deprecated path", "fs-1", {{"path", "/data/"}}, {}, false, "fs-1:/data", {"tls"}},
      {"sub-path wins over path",
       "fs-1:/other",
       {{"path", "/data/"}},
       {},
       false,
       "fs-1:/other",
       {"tls"}},
      {"cross account",
       "fs-1",
       {{"crossaccount", "true"}},
       {},
       false,
       "fs-1:/",
       {"tls", "crossaccount"}},
      {"provisioner identity ignored",
       "fs-1",
       {{"storage.kubernetes.io/csiprovisioneridentity", "x"}},
       {},
       false,
       "fs-1:/",
       {"tls"}},
      {"access point flag without one in the ID",
       "fs-1",
       {},
       {"accesspoint=" + ap},
       false,
       "fs-1:/",
       {"tls", "accesspoint=" + ap}},
      {"awscredsuri dropped",
       "fs-1",
       {},
       {"awscredsuri=/x", "noac"},
       false,
       "fs-1:/",
       {"tls", "noac"}},
      {"flags with commas are checked piece by piece",
       "fs-1",
       {},
       {"tls,awscredsuri=/x,noac", "NOAC,,noresvport"},
       false,
       "fs-1:/",
       {"tls", "noac", "noresvport"}},
      {"ro once", "fs-1", {}, {"Ro", "ro"}, true, "fs-1:/", {"tls", "ro"}},
  };
  Serve();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = Target("t" + std::to_string(n++));
    grpc::Status status =
        Publish(NewPublishRequest(c.volumeId, target, c.context, c.flags, c.readonly));
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto mounts = efs_.Mounts();
    ASSERT_FALSE(mounts.empty());
    EXPECT_EQ(mounts.back().source, c.wantSource);
    EXPECT_EQ(mounts.back().target, target);
    std::vector<std::string> passed = {c.readonly ? "ro" : "rw"};
    for (const auto& o : c.wantOptions) {
      if (o != "ro") passed.push_back(o);
    }
    EXPECT_EQ(mounts.back().options, fmt::format("{}", fmt::join(passed, ",")));
    EXPECT_EQ(MountCount(target), 1);
    ASSERT_TRUE(Unpublish(c.volumeId, target).ok());
    EXPECT_EQ(MountCount(target), 0);
  }
}

// Requests refused before anything is mounted: the code and the message of each.
TEST_F(NodePublishTest, RefusesInvalidRequests) {
  std::string target = Target("t");
  auto withoutTarget = NewPublishRequest("fs-1", "");
  withoutTarget.clear_volume_capability();
  auto withoutCapability = NewPublishRequest("fs-1", target);
  withoutCapability.clear_volume_capability();
  auto block = NewPublishRequest("fs-1", target);
  block.mutable_volume_capability()->mutable_block();
  struct {
    std::string name;
    csi::v1::NodePublishVolumeRequest req;
    std::string want;
  } cases[] = {
      {"no target", withoutTarget, "Target path not provided"},
      {"no capability", withoutCapability, "Volume capability not provided"},
      {"block", block, "Volume capability not supported: only filesystem volumes are supported"},
      {"unknown key", NewPublishRequest("fs-1", target, {{"foo", "bar"}}),
       "Volume context property foo not supported."},
      {"relative path", NewPublishRequest("fs-1", target, {{"path", "data"}}),
       "Volume context property \"path\" must be an absolute path"},
      {"not a boolean", NewPublishRequest("fs-1", target, {{"encryptInTransit", "no"}}),
       "Volume context property \"encryptInTransit\" must be a boolean value: "
       "strconv.ParseBool: parsing \"no\": invalid syntax"},
      {"empty volume ID", NewPublishRequest("", target),
       "volume ID '' is invalid: Expected a file system ID of the form 'fs-...'"},
      {"conflicting access points",
       NewPublishRequest("fs-1::fsap-2", target, {}, {"accesspoint=fsap-9"}),
       "Found conflicting access point IDs in mountOptions (fsap-9) and volumeHandle (fsap-2)"},
      {"capitals conflict", NewPublishRequest("fs-1::fsap-2A", target, {}, {"accesspoint=fsap-2A"}),
       "Found conflicting access point IDs in mountOptions (fsap-2a) and volumeHandle (fsap-2A)"},
      {"tls without encryption",
       NewPublishRequest("fs-1", target, {{"encryptInTransit", "false"}}, {"tls"}),
       "Found tls in mountOptions but encryptInTransit is false"},
      // Outside text that would add mount options of its own choosing.
      {"mount target not an address",
       NewPublishRequest("fs-1", target, {{"mounttargetip", "127.0.0.1,ro"}}),
       "Volume context property \"mounttargetip\" must be an IP address: \"127.0.0.1,ro\""},
      {"access point ID with a comma", NewPublishRequest("fs-1::fsap-1,ro", target),
       "volume ID 'fs-1::fsap-1,ro' has an invalid access point ID \"fsap-1,ro\": Expected only "
       "letters, digits and '-'"},
      {"access point flag with another character",
       NewPublishRequest("fs-1", target, {}, {"accesspoint=fsap-1=ro"}),
       "mountOptions has an invalid access point ID \"fsap-1=ro\": Expected only letters, digits "
       "and '-'"},
      {"conflicting access point after a comma",
       NewPublishRequest("fs-1::fsap-2", target, {}, {"tls,awscredsuri=/x,accesspoint=fsap-other"}),
       "Found conflicting access point IDs in mountOptions (fsap-other) and volumeHandle (fsap-2)"},
  };
  Serve();
  for (const auto& c : cases) {
    grpc::Status status = Publish(c.req);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(status.error_message(), c.want) << c.name;
  }
  EXPECT_TRUE(efs_.Mounts().empty());
  EXPECT_FALSE(fs::exists(target));
}

// A failed mount removes the target directory it created, but not one that held files.
TEST_F(NodePublishTest, FailedMountLeavesNoEmptyTarget) {
  Serve();
  std::string target = Target("fresh");
  grpc::Status status = Publish(NewPublishRequest("fs-404", target));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(status.error_message().starts_with(
      fmt::format("Could not mount \"fs-404:/\" at \"{}\": ", target)))
      << status.error_message();
  EXPECT_NE(status.error_message().find("file system fs-404 not found"), std::string::npos)
      << status.error_message();
  EXPECT_FALSE(fs::exists(target));

  std::string used = Target("used");
  fs::create_directories(used);
  std::ofstream(used + "/file") << "x";
  EXPECT_EQ(Publish(NewPublishRequest("fs-404", used)).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(fs::exists(used + "/file"));
}

// Publishing a target that is already mounted answers success without stacking a second
// mount, so one unpublish leaves nothing behind.
TEST_F(NodePublishTest, RepeatedPublishDoesNotStackMounts) {
  DriverOptions options;
  options.volMetricsOptIn = true;
  ServedDriver& served = Serve(options);
  std::string target = Target("t");
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  EXPECT_EQ(MountCount(target), 1);
  EXPECT_EQ(efs_.Mounts().size(), 1u);
  EXPECT_EQ(served.driver().PublishCount("fs-1"), 1);
  ASSERT_TRUE(Unpublish("fs-1", target).ok());
  EXPECT_EQ(MountCount(target), 0);
  EXPECT_EQ(served.driver().PublishCount("fs-1"), 0);
}

// With a limit of one, a second publish while the first is mounting is refused; invalid
// requests never take the slot; every way out releases it.
TEST_F(NodePublishTest, InFlightLimit) {
  DriverOptions options;
  options.maxInflightMountCallsOptIn = true;
  options.maxInflightMountCalls = 1;
  ServedDriver& served = Serve(options);
  const mount::InFlightMountTracker* tracker = served.driver().inFlightMountTracker();
  ASSERT_NE(tracker, nullptr);

  efs_.Hold();
  auto first = std::async(std::launch::async,
                          [&] { return Publish(NewPublishRequest("fs-1", Target("first"))); });
  ASSERT_TRUE(Eventually([&] { return tracker->count() == 1; }));

  grpc::Status refused = Publish(NewPublishRequest("fs-1", Target("second")));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(refused.error_message(),
            "The number of concurrent mount calls is 1, which has reached the limit");
  EXPECT_EQ(Publish(NewPublishRequest("fs-1", "")).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  efs_.Release();
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(tracker->count(), 0);
  EXPECT_EQ(Publish(NewPublishRequest("fs-1", Target("bad"), {{"foo", "x"}})).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(Publish(NewPublishRequest("fs-404", Target("fails"))).error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_EQ(tracker->count(), 0);
  EXPECT_TRUE(Publish(NewPublishRequest("fs-1", Target("second"))).ok());
}

// Processes whose command line mentions `text`: a stopped mount must leave none behind.
int ProcessesMentioning(const std::string& text) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    count += cmdline.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

// A mount helper that hangs, before or after it mounted, is stopped at -mount-timeout: the
// call answers DeadlineExceeded naming the target and the limit, and leaves no mount, no
// process, no empty target and no in-flight slot behind. The limit is long enough for mount(8)
// and the helper to finish on a loaded machine: the last publish must not be stopped.
TEST_F(NodePublishTest, MountTimeoutStopsAHangingHelper) {
  DriverOptions options;
  options.mountTimeout = 5s;
  options.maxInflightMountCallsOptIn = true;
  options.maxInflightMountCalls = 1;
  ServedDriver& served = Serve(options);
  const mount::InFlightMountTracker* tracker = served.driver().inFlightMountTracker();
  ASSERT_NE(tracker, nullptr);

  for (const bool mountedFirst : {false, true}) {
    SCOPED_TRACE(mountedFirst ? "hangs after mounting" : "hangs before mounting");
    const std::string target = Target(mountedFirst ? "late-hang" : "early-hang");
    if (mountedFirst) {
      efs_.HoldAfterMount();
    } else {
      efs_.Hold();
    }
    grpc::Status status = Publish(NewPublishRequest("fs-1", target));
    efs_.Release();
    efs_.ReleaseAfterMount();

    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    EXPECT_TRUE(status.error_message().starts_with(fmt::format(
        "Could not mount \"fs-1:/\" at \"{}\" within the mount timeout: mount timed out: the "
        "command did not finish within 5s and was stopped",
        target)))
        << status.error_message();
    EXPECT_EQ(MountCount(target), 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(ProcessesMentioning(target), 0);
    EXPECT_EQ(tracker->count(), 0);
  }
  EXPECT_TRUE(Publish(NewPublishRequest("fs-1", Target("in-time"))).ok());
}

// The plain way: unmounts a mounted target once and removes the directory; a target that is
// not mounted is success.
TEST_F(NodePublishTest, UnpublishPlainWay) {
  Serve();
  EXPECT_EQ(Unpublish("fs-1", "").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  std::string target = Target("t");
  ASSERT_TRUE(Unpublish("fs-1", target).ok());  // not there at all
  fs::create_directories(target);
  ASSERT_TRUE(Unpublish("fs-1", target).ok());  // there and not mounted: removed all the same
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  ASSERT_TRUE(Unpublish("fs-1", target).ok());
  EXPECT_EQ(MountCount(target), 0);
  EXPECT_FALSE(fs::exists(target));  // removed, as CSI asks of the plugin that created it

  // A mount found through a symbolic link, with no volume ID: unmounted; the link is no
  // directory of the driver's, so it stays.
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  fs::create_directory_symlink(target, Target("link"));
  ASSERT_TRUE(Unpublish("", Target("link")).ok());
  EXPECT_EQ(MountCount(target), 0);
  EXPECT_TRUE(fs::is_symlink(Target("link")));
}

// The forced way: an unmount that hangs is stopped after the time-out and forced.
TEST_F(NodePublishTest, UnpublishForcedAfterTimeout) {
  // A umount that hangs while `hang` exists, except when forced, and notes each call.
  std::string stub = Target("umount-stub");
  std::string hang = Target("hang");
  std::string calls = Target("umount-calls");
  std::ofstream(stub) << "#!/bin/sh\n"
                      << "echo \"$*\" >> " << calls << "\n"
                      << "if [ \"$1\" != -f ] && [ -e " << hang << " ]; then exec sleep 60; fi\n"
                      << "exec umount \"$@\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  DriverOptions options;
  options.forceUnmountAfterTimeout = true;
  options.unmountTimeout = 300ms;
  DriverDeps deps;
  deps.mounter = mount::newNodeMounter({.umountCommand = stub});
  Serve(options, std::move(deps));

  std::string target = Target("t");
  fs::create_directories(target);
  ASSERT_TRUE(Unpublish("fs-1", target).ok());  // not mounted: the safe behaviour was detected
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  std::ofstream(hang) << "";
  std::ofstream(calls, std::ios::trunc).close();
  ASSERT_TRUE(Unpublish("fs-1", target).ok());
  EXPECT_EQ(MountCount(target), 0);
  std::ifstream recorded(calls);
  std::vector<std::string> lines;
  for (std::string line; std::getline(recorded, line);) lines.push_back(line);
  // The plain call may be stopped before it noted itself on a loaded machine; the forced one
  // that took the mount away is the last.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "-f " + target) << fmt::format("{}", fmt::join(lines, "\n"));

  // A target that is not there at all is no mount point: nothing to unmount.
  EXPECT_TRUE(Unpublish("fs-1", Target("missing")).ok());
}

// Mounts stacked on a target (by an earlier driver, say): a publish keeps one, an unpublish
// takes them all.
TEST_F(NodePublishTest, StackedMountsAreTakenAway) {
  Serve();
  const std::string target = Target("stacked");
  auto stack = [&] {
    ASSERT_EQ(::mount(efs_.FileSystemRoot(testing::kFs).c_str(), target.c_str(), nullptr, MS_BIND,
                      nullptr),
              0);
  };
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  stack();
  ASSERT_EQ(MountCount(target), 2);
  ASSERT_TRUE(Publish(NewPublishRequest("fs-1", target)).ok());
  EXPECT_EQ(MountCount(target), 1);
  stack();
  stack();
  ASSERT_TRUE(Unpublish("fs-1", target).ok());
  EXPECT_EQ(MountCount(target), 0);
  EXPECT_EQ(efs_.Mounts().size(), 1u) << "the helper ran again";
}

// While a publish of a target is under way, another publish or an unpublish of it is refused
// (the caller retries), so no second mount command runs and no unmount is overtaken.
TEST_F(NodePublishTest, OneCallPerTarget) {
  Serve();
  const std::string target = Target("busy");
  efs_.Hold();
  auto first =
      std::async(std::launch::async, [&] { return Publish(NewPublishRequest("fs-1", target)); });
  ASSERT_TRUE(Eventually([&] { return efs_.Mounts().size() == 1; }));
  const std::string busy =
      fmt::format("An operation on target \"{}\" is already in progress", target);
  grpc::Status again = Publish(NewPublishRequest("fs-1", target));
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(again.error_message(), busy);
  grpc::Status unpublish = Unpublish("fs-1", target);
  EXPECT_EQ(unpublish.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(unpublish.error_message(), busy);
  efs_.Release();
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(MountCount(target), 1);
  EXPECT_TRUE(Unpublish("fs-1", target).ok());
}

// With metrics on: publish twice, write, measure, unpublish twice. The cached usage goes with
// the last publication.
TEST_F(NodePublishTest, VolumeStatisticsFollowPublications) {
  DriverOptions options;
  options.volMetricsOptIn = true;
  DriverDeps deps;
  deps.volStatter.jitter = 1ms;
  ServedDriver& served = Serve(options, std::move(deps));
  std::string ap = AddAccessPoint("/stats");
  std::string volId = "fs-1::" + ap;
  std::string first = Target("first"), second = Target("second");
  ASSERT_TRUE(Publish(NewPublishRequest(volId, first)).ok());
  ASSERT_TRUE(Publish(NewPublishRequest(volId, second)).ok());
  EXPECT_EQ(served.driver().PublishCount(volId), 2);
  std::ofstream(first + "/data") << std::string(1 << 20, 'x');

  csi::v1::NodeGetVolumeStatsResponse resp;
  ASSERT_TRUE(Stats(volId, first, &resp).ok());
  ASSERT_EQ(resp.usage_size(), 1);
  EXPECT_EQ(resp.usage(0).unit(), csi::v1::VolumeUsage::UNKNOWN);
  ASSERT_TRUE(Eventually([&] { return UsageUnit(volId, first) == csi::v1::VolumeUsage::BYTES; }));
  resp.Clear();
  ASSERT_TRUE(Stats(volId, first, &resp).ok());
  EXPECT_GE(resp.usage(0).used(), 1 << 20);
  EXPECT_GT(resp.usage(0).total(), 0);

  ASSERT_TRUE(Unpublish(volId, first).ok());
  EXPECT_EQ(served.driver().PublishCount(volId), 1);
  resp.Clear();
  ASSERT_TRUE(Stats(volId, second, &resp).ok());
  EXPECT_EQ(resp.usage(0).unit(), csi::v1::VolumeUsage::BYTES);  // still cached

  ASSERT_TRUE(Unpublish(volId, second).ok());
  EXPECT_EQ(served.driver().PublishCount(volId), 0);
  EXPECT_FALSE(fs::exists(second));
  resp.Clear();
  ASSERT_TRUE(Stats(volId, targets_.path(), &resp).ok());
  EXPECT_EQ(resp.usage(0).unit(), csi::v1::VolumeUsage::UNKNOWN);  // evicted
}

// With metrics on, each target's publication is counted once whichever way the call answers
// success: a publish that adopts a mount already there (an earlier process's) starts one; an
// unpublish of a target found not mounted (unmounted by hand) ends it, and its retry ends no
// other target's. The cached usage goes with the last.
TEST_F(NodePublishTest, PublicationsCountedOnEveryWayOut) {
  DriverOptions options;
  options.volMetricsOptIn = true;
  DriverDeps deps;
  deps.volStatter.jitter = 1ms;
  ServedDriver& served = Serve(options, std::move(deps));
  const std::string volId = "fs-1";
  const std::string adopted = Target("adopted"), byHand = Target("by-hand");
  fs::create_directories(adopted);
  ASSERT_EQ(::mount(efs_.FileSystemRoot(testing::kFs).c_str(), adopted.c_str(), nullptr, MS_BIND,
                    nullptr),
            0);

  ASSERT_TRUE(Publish(NewPublishRequest(volId, adopted)).ok());
  EXPECT_TRUE(efs_.Mounts().empty()) << "adopted, not mounted again";
  EXPECT_EQ(served.driver().PublishCount(volId), 1);
  ASSERT_TRUE(Publish(NewPublishRequest(volId, byHand)).ok());
  ASSERT_TRUE(Publish(NewPublishRequest(volId, adopted)).ok());  // a retry
  EXPECT_EQ(served.driver().PublishCount(volId), 2);
  EXPECT_EQ(UsageUnit(volId, byHand), csi::v1::VolumeUsage::UNKNOWN);
  ASSERT_TRUE(Eventually([&] { return UsageUnit(volId, byHand) == csi::v1::VolumeUsage::BYTES; }));

  ASSERT_EQ(::umount2(byHand.c_str(), 0), 0);
  ASSERT_TRUE(Unpublish(volId, byHand).ok());
  EXPECT_EQ(served.driver().PublishCount(volId), 1);
  ASSERT_TRUE(Unpublish(volId, byHand).ok());  // a retry whose first answer was lost
  EXPECT_EQ(served.driver().PublishCount(volId), 1);
  EXPECT_EQ(UsageUnit(volId, adopted), csi::v1::VolumeUsage::BYTES);  // still cached

  ASSERT_TRUE(Unpublish(volId, adopted).ok());
  EXPECT_EQ(served.driver().PublishCount(volId), 0);
  EXPECT_EQ(UsageUnit(volId, targets_.path()), csi::v1::VolumeUsage::UNKNOWN);  // evicted
}

// A command stopped because the driver is shutting down answers Unavailable, which the kubelet
// retries (against the next process): a mount under way, and an unmount either way. Nothing is
// left mounted by the stopped publish; the unpublished target stays for the retry.
TEST_F(NodePublishTest, CommandsStoppedAtShutdownAnswerUnavailable) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced way" : "plain way");
    std::stop_source shutdown;  // the driver's, requested when the grace period ends
    DriverOptions options;
    options.forceUnmountAfterTimeout = forced;
    DriverDeps deps;
    deps.mounter = mount::newNodeMounter({.stop = shutdown.get_token()});
    Serve(options, std::move(deps));
    const std::string mounted = Target(forced ? "forced-mounted" : "plain-mounted");
    const std::string pending = Target(forced ? "forced-pending" : "plain-pending");
    ASSERT_TRUE(Publish(NewPublishRequest("fs-1", mounted)).ok());

    const size_t helperRuns = efs_.Mounts().size();
    efs_.Hold();
    auto publish =
        std::async(std::launch::async, [&] { return Publish(NewPublishRequest("fs-1", pending)); });
    ASSERT_TRUE(Eventually([&] { return efs_.Mounts().size() > helperRuns; }));
    shutdown.request_stop();
    grpc::Status status = publish.get();
    efs_.Release();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    EXPECT_EQ(MountCount(pending), 0);

    status = Unpublish("fs-1", mounted);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    EXPECT_EQ(MountCount(mounted), 1);
  }
}

TEST_F(NodePublishTest, VolumeStatisticsRequestErrors) {
  Serve();
  csi::v1::NodeGetVolumeStatsResponse resp;
  struct {
    std::string volumeId, path;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"", "/x", grpc::StatusCode::INVALID_ARGUMENT, "Volume ID not provided"},
      {"fs-1", "", grpc::StatusCode::INVALID_ARGUMENT, "Volume Path not provided"},
      {"fs-1", Target("missing"), grpc::StatusCode::NOT_FOUND,
       "Volume Path " + Target("missing") + " does not exist"},
  };
  for (const auto& c : cases) {
    grpc::Status status = Stats(c.volumeId, c.path, &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

}  // namespace
}  // namespace vellomir::driver
