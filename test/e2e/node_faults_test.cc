// What nodes go through, through the real executable and real mounts: a file system server that
// dies or hangs (the fault file system of tools/fault-fs, served through the test mount helper),
// a driver killed and started again while its mounts are in flight, and SIGTERM, also to the
// driver as PID 1 of its own PID namespace. Each case asserts on the mount table, the answers,
// the time they took (generous bounds: the figures are in bench/) and the process table.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/util/read_file.h"
#include "proto/csi/v1/csi.grpc.pb.h"
#include "test/e2e/csi_requests.h"
#include "test/e2e/host_root.h"
#include "test/e2e/process.h"
#include "test/fakes/fake_aws_server.h"
#include "test/support/eventually.h"
#include "test/support/fault_fs.h"
#include "test/support/local_efs.h"
#include "test/support/process_state.h"
#include "test/support/temp_dir.h"

namespace vellomir::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VELLOMIR_BINARY;
const std::string kFaultFs = VELLOMIR_FAULT_FS;
constexpr char kFs[] = "fs-0fa0170e";

int MountCount(const std::string& path) {
  int count = 0;
  for (const std::string& point : test::MountPoints()) count += point == path ? 1 : 0;
  return count;
}

// The whole file, or "" when it cannot be read: a process's /proc file read while the process
// ends fails with ESRCH part-way (which std::ifstream turns into an exception).
std::string ReadAll(const std::string& path) { return util::ReadFile(path).value_or(""); }

// Processes whose command line holds `text`.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadAll(entry.path() / "cmdline").find(text) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The children of `pid`, as the kernel lists them for each of its threads.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(ReadAll(task.path() / "children"));
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

// Whether `pid` is still a process (a zombie counts as gone).
bool Running(pid_t pid) {
  const std::optional<char> state = test::ProcessState(pid);
  return state && *state != 'Z';
}

using test::Eventually;

// The zombies among the children of `pid`, as "NAME (PID)".
std::vector<std::string> ZombieChildren(pid_t pid) {
  std::vector<std::string> zombies;
  for (pid_t child : ChildrenOf(pid)) {
    const std::string stat = ReadAll(fmt::format("/proc/{}/stat", child));
    const size_t open = stat.find(" ("), close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos || stat[close + 2] != 'Z') continue;
    const std::string name = stat.substr(open + 2, close - open - 2);
    zombies.push_back(fmt::format("{} ({})", name, child));
  }
  return zombies;
}

// A status field of `path` (a /proc status file), such as "SigBlk"; empty when absent.
std::string StatusField(const std::string& path, const std::string& field) {
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// Whether a signal mask as /proc shows it (hexadecimal, bit N-1 for signal N) holds `sig`.
bool MaskHas(const std::string& mask, int sig) {
  return !mask.empty() && ((std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

// One node: the fake cloud for the instance metadata, the test mount helper's file system kFs
// (optionally served by the fault file system), and drivers started on one socket.
class NodeFaults {
 public:
  NodeFaults() {
    efs_.WatchForMounts(dir_.path());
    efs_.AddFileSystem(kFs);
    aws_.AddAccessKey("AKIDNODEFAULTS", "node-faults-secret");
    aws_.SetDataPlaneDir(efs_.dir());
    aws_.AddFileSystem({.file_system_id = kFs, .mount_targets = {{.az_name = "us-east-1a"}}});
    fs::create_directories(Backing());
    std::ofstream(Backing() + "/hello") << "hello";                 // served by a fault file system
    std::ofstream(efs_.FileSystemRoot(kFs) + "/hello") << "hello";  // served plainly
  }

  // Starts a driver with `flags`; as PID 1 of a PID namespace of its own when `asPid1`.
  void StartDriver(std::vector<std::string> flags, bool asPid1 = false) {
    std::vector<std::string> args = {"-endpoint", "unix://" + Socket(), "-v=4"};
    args.insert(args.end(), flags.begin(), flags.end());
    for (const auto& flag : host_.Flags()) args.push_back(flag);
    std::vector<std::string> env = host_.Env();
    env.insert(env.end(),
               {"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + aws_.Url(), "ECS_CONTAINER_METADATA_URI_V4=",
                "KUBERNETES_SERVICE_HOST=", "KUBECONFIG=", "AWS_REGION=us-east-1",
                "AWS_ACCESS_KEY_ID=AKIDNODEFAULTS", "AWS_SECRET_ACCESS_KEY=node-faults-secret",
                std::string(test::LocalEfs::kEnvVar) + "=" + efs_.dir()});
    asPid1_ = asPid1;
    if (asPid1) {
      // A /proc of its own, as in a container: the driver reads the process table there.
      args.insert(args.begin(), {"--pid", "--fork", "--mount-proc", "--kill-child", kBinary});
      driver_ = std::make_unique<BackgroundProcess>("/usr/bin/unshare", args, env);
    } else {
      driver_ = std::make_unique<BackgroundProcess>(kBinary, args, env);
    }
    channel_ = grpc::CreateChannel("unix:" + Socket(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 20s)) << Log();
    node_ = csi::v1::Node::NewStub(channel_);
  }

  // The driver's own process (inside the namespace when it runs as PID 1 there).
  pid_t DriverPid() const {
    if (!asPid1_) return driver_->pid();
    std::vector<pid_t> children = ChildrenOf(driver_->pid());  // unshare's one child
    return children.empty() ? -1 : children.front();
  }
  BackgroundProcess& driver() { return *driver_; }
  std::string Log() const { return driver_ ? driver_->Stderr() : ""; }

  grpc::Status Publish(const std::string& target, std::chrono::seconds deadline = 60s) {
    csi::v1::NodePublishVolumeRequest req;
    req.set_volume_id(kFs);
    req.set_target_path(target);
    *req.mutable_volume_capability() = MountCapability();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    csi::v1::NodePublishVolumeResponse resp;
    return node_->NodePublishVolume(&ctx, req, &resp);
  }
  // Publishes as the kubelet does: again after each failure, until it answers OK.
  grpc::Status PublishUntilOk(const std::string& target, std::chrono::seconds within = 60s) {
    const auto until = Clock::now() + within;
    grpc::Status status;
    do {
      status = Publish(target, 20s);
      if (status.ok()) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    return status;
  }
  grpc::Status Unpublish(const std::string& target) {
    csi::v1::NodeUnpublishVolumeRequest req;
    req.set_volume_id(kFs);
    req.set_target_path(target);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    csi::v1::NodeUnpublishVolumeResponse resp;
    return node_->NodeUnpublishVolume(&ctx, req, &resp);
  }

  // The volume condition NodeGetVolumeStats reports for `target`, as "normal" or "abnormal:
  // MESSAGE"; the call's error when it fails. Each call must answer at once, whatever the file
  // system does: the condition comes from checks in the background.
  std::string Condition(const std::string& target) {
    csi::v1::NodeGetVolumeStatsRequest req;
    req.set_volume_id(kFs);
    req.set_volume_path(target);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    csi::v1::NodeGetVolumeStatsResponse resp;
    grpc::Status status = node_->NodeGetVolumeStats(&ctx, req, &resp);
    if (!status.ok()) return "error: " + status.error_message();
    if (!resp.has_volume_condition()) return "no condition";
    const auto& condition = resp.volume_condition();
    return condition.abnormal() ? "abnormal: " + condition.message() : "normal";
  }
  // Asks for `target`'s condition until it starts with `wanted` (the kubelet asks about every
  // minute; the checks behind the answer run in the background, a path about every 30 s).
  bool ConditionBecomes(const std::string& target, const std::string& wanted, std::string& last,
                        std::chrono::seconds within = 30s) {
    return Eventually([&] { return (last = Condition(target)).starts_with(wanted); }, within);
  }

  // The file system kFs served by a fault file system server; called again, a server that came
  // back in place of the dead one.
  test::FaultFs& ServeFromFaultFs() {
    if (!servers_.empty()) servers_.back()->Detach();
    servers_.push_back(
        std::make_unique<test::FaultFs>(kFaultFs, Backing(), efs_.FileSystemRoot(kFs)));
    return *servers_.back();
  }

  std::string Target(const std::string& name) const { return dir_.File("pods/" + name + "/mount"); }
  test::LocalEfs& efs() { return efs_; }

 private:
  std::string Socket() const { return dir_.File("csi.sock"); }
  std::string Backing() const { return dir_.File("backing"); }

  // Destroyed bottom-up: the driver goes first, then the servers, then every mount left.
  test::TempDir dir_{"vellomir-e2e-faults"};
  test::LocalEfs efs_;
  fakes::FakeAwsServer aws_;
  HostRoot host_;
  std::vector<std::unique_ptr<test::FaultFs>> servers_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<csi::v1::Node::Stub> node_;
  std::unique_ptr<BackgroundProcess> driver_;
  bool asPid1_ = false;  // driver_ is unshare, whose child is the driver
};

bool Readable(const std::string& target) {
  std::ifstream in(target + "/hello");
  std::string content;
  return std::getline(in, content) && content == "hello";
}

// The watchdog stand-in that the driver `pid` supervises, or -1.
pid_t WatchdogOf(pid_t pid) {
  for (pid_t child : ChildrenOf(pid)) {
    if (ReadAll(fmt::format("/proc/{}/cmdline", child)).find("amazon-efs-mount-watchdog") !=
        std::string::npos) {
      return child;
    }
  }
  return -1;
}

// Sends SIGTERM to the driver and expects it to exit 0 within `within`, having logged the
// shutdown once and stopped the watchdog it supervised.
void ExpectGracefulExit(NodeFaults& node, std::chrono::seconds within) {
  const pid_t pid = node.DriverPid();
  ASSERT_GT(pid, 0);
  pid_t watchdog = -1;
  ASSERT_TRUE(Eventually([&] { return (watchdog = WatchdogOf(pid)) > 0; }, 20s)) << node.Log();
  const auto start = Clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = node.driver().WaitExit(static_cast<int>(within.count()));
  EXPECT_EQ(status, 0) << "-2: still running\n" << node.Log();
  EXPECT_LT(Clock::now() - start, within);
  const std::string log = node.Log();
  size_t lines = 0;
  for (size_t at = log.find("Received SIGTERM: shutting down"); at != std::string::npos;
       at = log.find("Received SIGTERM: shutting down", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_FALSE(Running(watchdog)) << "the watchdog outlived the driver";
}

// Four publishes whose mount helper never finishes are stopped at -mount-timeout; the helper
// processes then lose their parent (killed with the command's group) and, orphaned, come to the
// driver. None may stay a zombie: each timed-out mount would leave about one, until the pids
// limit stops every spawn.
void ExpectTimedOutMountsLeaveNoZombie(NodeFaults& node) {
  constexpr int kPublishes = 4;
  node.efs().Hold();  // the helper waits before it mounts
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kPublishes; ++i) {
    calls.push_back(std::async(std::launch::async, [&node, i] {
      return node.Publish(node.Target(fmt::format("held-{}", i)), 30s);
    }));
  }
  for (auto& call : calls) {
    grpc::Status status = call.get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
        << status.error_message() << "\n"
        << node.Log();
  }
  const pid_t driver = node.DriverPid();
  EXPECT_TRUE(Eventually([&] { return ZombieChildren(driver).empty(); }, 10s))
      << fmt::format("{}", fmt::join(ZombieChildren(driver), ", ")) << "\n"
      << node.Log();
  node.efs().Release();
  // Still serving: a target never mounted unpublishes at once.
  EXPECT_TRUE(node.Unpublish(node.Target("held-0")).ok()) << node.Log();
}

struct FaultCase {
  std::string name;
  std::vector<std::string> flags;
  std::function<void(NodeFaults&)> run;
  bool asPid1 = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kCases[] = {
    {"a dead server: the volume reads abnormal, unpublish answers OK, a retried publish mounts "
     "again",
     {"-vol-metrics-opt-in"},
     [](NodeFaults& node) {
       test::FaultFs& server = node.ServeFromFaultFs();
       const std::string kept = node.Target("kept"), dropped = node.Target("dropped");
       ASSERT_TRUE(node.Publish(kept).ok()) << node.Log();
       ASSERT_TRUE(node.Publish(dropped).ok()) << node.Log();
       ASSERT_TRUE(Readable(kept));
       server.Kill();
       struct stat st;
       ASSERT_NE(::stat(kept.c_str(), &st), 0);
       ASSERT_EQ(errno, ENOTCONN);
       // Asked about for the first time, the path is checked at once.
       std::string condition;
       EXPECT_TRUE(
           node.ConditionBecomes(kept, "abnormal: transport endpoint not connected", condition))
           << condition << "\n"
           << node.Log();

       auto start = Clock::now();
       grpc::Status status = node.Unpublish(dropped);
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_EQ(MountCount(dropped), 0);
       EXPECT_LT(Clock::now() - start, 20s);

       // The server comes back; the kubelet's retry of the pod's publish finds the dead mount.
       node.ServeFromFaultFs();
       start = Clock::now();
       status = node.Publish(kept);
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_LT(Clock::now() - start, 20s);
       EXPECT_EQ(MountCount(kept), 1);
       EXPECT_TRUE(Readable(kept));
       EXPECT_EQ(node.Log().find("file exists"), std::string::npos);
       // The next background check finds the new mount.
       EXPECT_TRUE(node.ConditionBecomes(kept, "normal", condition, 60s)) << condition;
       ASSERT_TRUE(node.Unpublish(kept).ok()) << node.Log();
       EXPECT_EQ(MountCount(kept), 0);
     }},
    {"a hung server: the volume reads abnormal at once, publish does not wait for it, a "
     "forced unpublish detaches it",
     {"-force-unmount-after-timeout", "-unmount-timeout=2s", "-vol-metrics-opt-in"},
     [](NodeFaults& node) {
       test::FaultFs& server = node.ServeFromFaultFs();
       const std::string target = node.Target("hung");
       ASSERT_TRUE(node.Publish(target).ok()) << node.Log();
       server.Hang();

       // Each answer comes within the call's 5 s deadline while the checks hang.
       std::string condition;
       EXPECT_TRUE(node.ConditionBecomes(target, "abnormal: the file system has not answered for",
                                         condition))
           << condition << "\n"
           << node.Log();

       auto start = Clock::now();
       grpc::Status status = node.Publish(target);
       EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
       EXPECT_NE(status.error_message().find("the file system has not answered for"),
                 std::string::npos)
           << status.error_message();
       EXPECT_LT(Clock::now() - start, 20s);

       start = Clock::now();
       status = node.Unpublish(target);
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_LT(Clock::now() - start, 2s + 15s);
       EXPECT_EQ(MountCount(target), 0);
       server.Release();
       EXPECT_TRUE(ProcessesMentioning(target).empty()) << "a command for the target is left";
     }},
    {"the driver is killed with publishes in flight and started again",
     {},
     [](NodeFaults& node) {
       constexpr size_t kPublishes = 6;
       node.efs().SetDelay(1.5);
       std::vector<std::string> targets;
       std::vector<std::future<grpc::Status>> inFlight;
       for (size_t i = 0; i < kPublishes; ++i) {
         targets.push_back(node.Target(fmt::format("restart-{}", i)));
         inFlight.push_back(std::async(std::launch::async,
                                       [&node, t = targets.back()] { return node.Publish(t); }));
       }
       ASSERT_TRUE(Eventually([&] { return node.efs().Mounts().size() == kPublishes; }, 30s))
           << node.Log();
       ::kill(node.driver().pid(), SIGKILL);
       node.driver().WaitExit(10);
       for (auto& call : inFlight) call.get();  // answered UNAVAILABLE, as the driver died

       node.StartDriver({});
       for (const std::string& target : targets) {
         grpc::Status status = node.PublishUntilOk(target);
         EXPECT_TRUE(status.ok()) << target << ": " << status.error_message() << "\n" << node.Log();
       }
       for (const std::string& target : targets) {
         EXPECT_EQ(MountCount(target), 1) << target;
         EXPECT_TRUE(Readable(target)) << target;
       }
       // The earlier helpers' mounts were adopted, not raced by new ones.
       EXPECT_EQ(node.efs().Mounts().size(), kPublishes);
       for (const std::string& target : targets) {
         ASSERT_TRUE(node.Unpublish(target).ok()) << node.Log();
         EXPECT_EQ(MountCount(target), 0) << target;
         EXPECT_TRUE(ProcessesMentioning(target).empty()) << target;
       }
     }},
    {"SIGTERM while a publish is in flight: it completes, then the driver exits 0",
     {"-shutdown-grace-period=20s"},
     [](NodeFaults& node) {
       node.efs().SetDelay(2);
       const std::string target = node.Target("completes");
       auto call = std::async(std::launch::async, [&] { return node.Publish(target); });
       ASSERT_TRUE(Eventually([&] { return node.efs().Mounts().size() == 1; }, 30s)) << node.Log();
       ExpectGracefulExit(node, 20s);
       grpc::Status status = call.get();
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_EQ(MountCount(target), 1);
     }},
    {"SIGTERM while a publish hangs past the grace period: its helper is stopped, nothing "
     "stays mounted",
     {"-shutdown-grace-period=1s"},
     [](NodeFaults& node) {
       node.efs().HoldAfterMount();  // mounts, then hangs
       const std::string target = node.Target("stopped");
       auto call = std::async(std::launch::async, [&] { return node.Publish(target); });
       ASSERT_TRUE(Eventually([&] { return MountCount(target) == 1; }, 30s)) << node.Log();
       ExpectGracefulExit(node, 15s);
       EXPECT_FALSE(call.get().ok());
       EXPECT_EQ(MountCount(target), 0) << node.Log();
       EXPECT_TRUE(ProcessesMentioning(target).empty()) << "the helper outlived the driver";
       node.efs().ReleaseAfterMount();
     }},
    {"SIGTERM to the driver as PID 1 of its own PID namespace",
     {},
     [](NodeFaults& node) {
       ASSERT_EQ(node.Unpublish(node.Target("nothing")).error_code(), grpc::StatusCode::OK);
       ExpectGracefulExit(node, 15s);
     },
     /*asPid1=*/true},

    // The processes the driver must reap, and the signals it reads.
    {"mounts stopped at their time-out leave no zombie under the driver as PID 1",
     {"-mount-timeout=1s"},
     [](NodeFaults& node) { ExpectTimedOutMountsLeaveNoZombie(node); },
     /*asPid1=*/true},
    {"mounts stopped at their time-out leave no zombie where the driver is not PID 1 (it is "
     "the subreaper of its descendants, below a runtime shim that is one too)",
     {"-mount-timeout=1s"},
     [](NodeFaults& node) {
       // This process stands for the shim: orphans come to it unless the driver takes them.
       const std::vector<std::string> before = ZombieChildren(::getpid());
       ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
       std::vector<std::string> handedToShim;
       struct NoLongerSubreaper {
         std::vector<std::string>& left;
         ~NoLongerSubreaper() {
           ::prctl(PR_SET_CHILD_SUBREAPER, 0);
           for (const std::string& zombie : left) {
             ::waitpid(std::stoi(zombie.substr(zombie.rfind('(') + 1)), nullptr, 0);
           }
         }
       } restore{handedToShim};
       ExpectTimedOutMountsLeaveNoZombie(node);
       for (const std::string& zombie : ZombieChildren(::getpid())) {
         if (std::find(before.begin(), before.end(), zombie) == before.end()) {
           handedToShim.push_back(zombie);
         }
       }
       EXPECT_TRUE(handedToShim.empty()) << fmt::format("{}", fmt::join(handedToShim, ", "));
     }},
    {"every thread of the driver blocks SIGTERM, SIGINT and SIGCHLD, which one thread reads; "
     "its children do not inherit the mask",
     {},
     [](NodeFaults& node) {
       const pid_t pid = node.DriverPid();
       pid_t watchdog = -1;
       ASSERT_TRUE(Eventually([&] { return (watchdog = WatchdogOf(pid)) > 0; }, 20s)) << node.Log();
       size_t threads = 0;
       for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
         const std::string mask = StatusField(task.path() / "status", "SigBlk");
         for (int sig : {SIGTERM, SIGINT, SIGCHLD}) {
           EXPECT_TRUE(MaskHas(mask, sig))
               << "thread " << task.path().filename() << " (" << ReadAll(task.path() / "comm")
               << ") has signal " << sig << " unblocked: SigBlk " << mask;
         }
         ++threads;
       }
       EXPECT_GT(threads, 1u);
       // The stand-in is a shell, which blocks SIGCHLD itself now and then.
       const std::string childMask =
           StatusField(fmt::format("/proc/{}/status", watchdog), "SigBlk");
       EXPECT_FALSE(MaskHas(childMask, SIGTERM) || MaskHas(childMask, SIGINT)) << childMask;
       ExpectGracefulExit(node, 15s);
     }},
    {"a mount command for the target run by another user (another pod's, seen with hostPID) "
     "does not hold a publish",
     {},
     [](NodeFaults& node) {
       // A program named "mount" with the target among its arguments, as user nobody.
       test::TempDir bin("vellomir-e2e-foreign");
       fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
       const std::string program = bin.File("mount");
       std::ofstream(program) << "#!/bin/sh\nsleep 60\n";
       fs::permissions(program, fs::perms::owner_all | fs::perms::others_read |
                                    fs::perms::others_exec | fs::perms::group_read |
                                    fs::perms::group_exec);
       const std::string target = node.Target("foreign");
       BackgroundProcess foreign("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                      "--clear-groups", program, target});
       ASSERT_TRUE(Eventually([&] { return ProcessesMentioning(target).size() == 1; }, 10s));
       const auto start = Clock::now();
       grpc::Status status = node.Publish(target, 20s);
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_LT(Clock::now() - start, 10s) << "the publish waited for the foreign command";
       EXPECT_TRUE(node.Unpublish(target).ok()) << node.Log();
     }},

    // Recovery of one target: a mount replaced at the same path, a mount command that failed
    // after mounting, a dead mount under a healthy one.
    {"a hung mount detached by hand and the volume published again at the same target: the "
     "new mount reads normal within one check interval, and a plain unpublish takes it away",
     {"-vol-metrics-opt-in"},
     [](NodeFaults& node) {
       test::FaultFs& server = node.ServeFromFaultFs();
       const std::string target = node.Target("replaced");
       ASSERT_TRUE(node.Publish(target).ok()) << node.Log();
       server.Hang();
       std::string condition;
       ASSERT_TRUE(
           node.ConditionBecomes(target, "abnormal: the file system has not answered", condition))
           << condition << "\n"
           << node.Log();
       // What the driver's message advises: detach the mount, bring the server back, publish.
       ASSERT_EQ(::umount2(target.c_str(), MNT_DETACH), 0) << std::strerror(errno);
       node.ServeFromFaultFs();
       ASSERT_TRUE(node.Publish(target).ok()) << node.Log();
       ASSERT_TRUE(Readable(target));
       // The health checks run every 30 s (each path at 0.8 to 1.2 times that).
       EXPECT_TRUE(node.ConditionBecomes(target, "normal", condition, 36s)) << condition << "\n"
                                                                            << node.Log();
       const grpc::Status status = node.Unpublish(target);
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_EQ(MountCount(target), 0);
       server.Release();  // the driver's calls still waiting on it end, so the driver can exit
     }},
    {"a mount command that fails after it mounted leaves nothing in the mount table",
     {},
     [](NodeFaults& node) {
       node.efs().FailAfterMount(true);
       const std::string target = node.Target("failed");
       const grpc::Status status = node.Publish(target);
       EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
       EXPECT_EQ(MountCount(target), 0) << node.Log();
       EXPECT_FALSE(fs::exists(target)) << "the target the call made is removed";
       node.efs().FailAfterMount(false);
       EXPECT_TRUE(node.PublishUntilOk(target).ok()) << node.Log();
       EXPECT_EQ(MountCount(target), 1);
       EXPECT_TRUE(Readable(target));
       ASSERT_TRUE(node.Unpublish(target).ok()) << node.Log();
     }},
    {"a dead mount under a healthy one: publish takes both away and mounts again",
     {},
     [](NodeFaults& node) {
       test::FaultFs& server = node.ServeFromFaultFs();
       const std::string target = node.Target("stacked");
       ASSERT_TRUE(node.Publish(target).ok()) << node.Log();
       server.Kill();
       // A healthy mount stacked on the dead one, as an earlier publish may have left.
       const std::string healthy = node.Target("healthy-dir");
       fs::create_directories(healthy);
       ASSERT_EQ(::mount(healthy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
           << std::strerror(errno);
       ASSERT_EQ(MountCount(target), 2);
       node.ServeFromFaultFs();  // the server is back for the new mount
       const grpc::Status status = node.Publish(target);
       EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << node.Log();
       EXPECT_EQ(MountCount(target), 1);
       EXPECT_TRUE(Readable(target)) << "the pod gets a mount that answers";
       ASSERT_TRUE(node.Unpublish(target).ok()) << node.Log();
       EXPECT_EQ(MountCount(target), 0);
     }},
};

class NodeFaultsTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(NodeFaultsTest, Survives) {
  if (std::string why = test::LocalEfs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = test::FaultFs::Unavailable(kFaultFs); !why.empty()) GTEST_SKIP() << why;
  const FaultCase& c = GetParam();
  NodeFaults node;
  node.StartDriver(c.flags, c.asPid1);
  c.run(node);
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  static const char* const kNames[] = {"DeadServer",
                                       "HungServer",
                                       "RestartMidMount",
                                       "SigtermCompletes",
                                       "SigtermStopsHelper",
                                       "SigtermAsPid1",
                                       "TimedOutMountsReapedAsPid1",
                                       "TimedOutMountsReapedAsSubreaper",
                                       "SignalsReadOnOneThread",
                                       "ForeignMountCommandIgnored",
                                       "HungMountReplaced",
                                       "FailedMountCommandUndone",
                                       "DeadUnderHealthyMount"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Faults, NodeFaultsTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace vellomir::e2e
