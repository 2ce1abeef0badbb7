// The mount machinery on mounts whose server is dead or hung (the FUSE file system of
// tools/fault-fs), on stacked mounts, and with mount commands left by an earlier process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mount/earlier_commands.h"
#include "pkg/mount/mount_lookup.h"
#include "pkg/mount/mounter.h"
#include "pkg/mount/path_probe.h"
#include "pkg/mount/unmount_until_gone.h"
#include "test/support/eventually.h"
#include "test/support/fault_fs.h"
#include "test/support/temp_dir.h"

namespace vellomir::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFaultFs = VELLOMIR_FAULT_FS;

// Mounts in a directory of the test's own, all detached when the test ends.
class FailingMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "these tests mount, which needs root";
  }
  void TearDown() override {
    for (int round = 0; round < 20; ++round) {
      bool any = false;
      for (const std::string& point : test::MountPoints()) {
        if (point.starts_with(dir_.path() + "/")) {
          ::umount2(point.c_str(), MNT_DETACH);
          any = true;
        }
      }
      if (!any) break;
    }
  }

  std::string Dir(const std::string& name) {
    std::filesystem::create_directories(dir_.File(name));
    return dir_.File(name);
  }
  void MountTmpfs(const std::string& path) {
    ASSERT_EQ(::mount("vellomir-failing", path.c_str(), "tmpfs", 0, "size=1m"), 0)
        << path << ": " << std::strerror(errno);
  }
  // A fault file system at `name`, serving a directory of its own.
  std::unique_ptr<test::FaultFs> Serve(const std::string& name) {
    return std::make_unique<test::FaultFs>(kFaultFs, Dir(name + "-data"), Dir(name));
  }
  void SkipWithoutFaultFs() {
    if (std::string why = test::FaultFs::Unavailable(kFaultFs); !why.empty()) GTEST_SKIP() << why;
  }

  test::TempDir dir_{"vellomir-failing-mounts"};
  std::shared_ptr<Mounter> mounter_ = newNodeMounter();
};

// Stacked mounts count once each, a link to a mount point finds it, and a dead or hung file
// system at the path changes nothing: the table is read, the path never looked at.
TEST_F(FailingMountsTest, MountCountComesFromTheTableAlone) {
  SkipWithoutFaultFs();
  const std::string stacked = Dir("stacked");
  MountTmpfs(stacked);
  MountTmpfs(stacked);
  const std::string link = dir_.File("link");
  ASSERT_EQ(::symlink("stacked", link.c_str()), 0);
  auto dead = Serve("dead");
  dead->Kill();
  auto hung = Serve("hung");
  hung->Hang();

  struct Case {
    std::string name, path;
    int count;
  };
  const Case cases[] = {
      {"two stacked mounts", stacked, 2},
      {"a relative link to them", link, 2},
      {"a path that is not cleaned", dir_.path() + "//stacked/../stacked/", 2},
      {"a plain directory", Dir("plain"), 0},
      {"a missing path", dir_.File("missing"), 0},
      {"a dead server's mount", dead->mountPoint(), 1},
      {"a hung server's mount", hung->mountPoint(), 1},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    auto count = mounter_->MountCount(c.path);
    ASSERT_TRUE(count) << c.name << ": " << count.error();
    EXPECT_EQ(*count, c.count) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
  }
  auto device = mounter_->GetDeviceName(hung->mountPoint());
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->first, "fault_fs");
  EXPECT_EQ(mounter_->IsMountPoint(dead->mountPoint()).value_or(false), true);
}

// A probe answers within its time whatever the server does, names a dead mount, and starts no
// second stat while the first still waits on a hung server.
TEST_F(FailingMountsTest, ProbeTellsHealthyDeadAndHungApart) {
  SkipWithoutFaultFs();
  auto dead = Serve("dead");
  dead->Kill();
  auto hung = Serve("hung");
  hung->Hang();

  struct Case {
    std::string name, path;
    PathHealth health;
    int error;
    std::string described;
  };
  const Case cases[] = {
      {"a plain directory", Dir("plain"), PathHealth::kHealthy, 0, "healthy"},
      {"a missing path", dir_.File("missing"), PathHealth::kFailed, ENOENT,
       "no such file or directory"},
      {"a dead server", dead->mountPoint(), PathHealth::kCorrupted, ENOTCONN,
       "transport endpoint is not connected"},
      {"a hung server", hung->mountPoint(), PathHealth::kHung, 0,
       "the file system has not answered for 1s"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const PathProbe probe = ProbePath(c.path, 300ms);
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    EXPECT_EQ(probe.health, c.health) << c.name;
    EXPECT_EQ(probe.error, c.error) << c.name;
    EXPECT_EQ(Describe(probe), c.described) << c.name;
  }

  // The first stat still waits: the next probe reports how long, without a stat of its own.
  std::this_thread::sleep_for(1s);
  const PathProbe again = ProbePath(hung->mountPoint(), 100ms);
  EXPECT_EQ(again.health, PathHealth::kHung);
  EXPECT_GE(again.waited, 1s);

  hung->Release();
  EXPECT_EQ(ProbePath(hung->mountPoint(), 5s).health, PathHealth::kHealthy);
}

// A probe is about the mount at the path, not the path: once a hung mount is detached and a
// healthy one mounted at the same path, the call still waiting on the old one no longer answers
// for the new one. And it asks the server, not the kernel's attribute cache: a server that hangs
// while the kernel still holds the mount root's attributes is found hung.
TEST_F(FailingMountsTest, ProbeIsAboutTheMountInSightAndAsksItsServer) {
  SkipWithoutFaultFs();
  const std::string target = Dir("target");
  auto hung = Serve("target");
  hung->Hang();
  EXPECT_EQ(ProbePath(target, 300ms).health, PathHealth::kHung);
  hung->Detach();
  auto fresh = Serve("target");
  const PathProbe probe = ProbePath(target, 5s);
  EXPECT_EQ(probe.health, PathHealth::kHealthy) << Describe(probe);

  const std::string cached = Dir("cached");
  test::FaultFs caching(kFaultFs, Dir("cached-data"), cached, "attr_cache_s=60");
  struct stat st;
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);  // the kernel now holds the root's attributes
  caching.Hang();
  ASSERT_EQ(::stat(cached.c_str(), &st), 0) << "stat is answered from the cache";
  EXPECT_EQ(ProbePath(cached, 300ms).health, PathHealth::kHung);
  caching.Release();
  hung->Release();
}

// Unmounting until the target is gone: every mount of a stack, a dead mount also without the
// forced way, a hung one only with it (detached within its time-out and a few seconds), and
// refused quickly without it.
TEST_F(FailingMountsTest, UnmountUntilGone) {
  SkipWithoutFaultFs();
  struct Case {
    std::string name;
    std::function<std::unique_ptr<test::FaultFs>(const std::string&)> prepare;
    UnmountPolicy policy;
    bool gone;
    std::string error;
  };
  const Case cases[] = {
      {"three stacked tmpfs, plain",
       [&](const std::string& name) {
         for (int i = 0; i < 3; ++i) MountTmpfs(Dir(name));
         return nullptr;
       },
       {.force = false},
       true,
       ""},
      {"a dead server, plain",
       [&](const std::string& name) {
         auto fs = Serve(name);
         fs->Kill();
         return fs;
       },
       {.force = false},
       true,
       ""},
      {"a hung server, plain",
       [&](const std::string& name) {
         auto fs = Serve(name);
         fs->Hang();
         return fs;
       },
       {.force = false, .probeTimeout = 300ms},
       false,
       "the file system has not answered for 1s; a hung mount is detached only with "
       "-force-unmount-after-timeout"},
      {"a hung server, forced",
       [&](const std::string& name) {
         auto fs = Serve(name);
         fs->Hang();
         return fs;
       },
       {.force = true, .timeout = 500ms},
       true,
       ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("case-{}", index++);
    const std::string target = Dir(name);
    auto server = c.prepare(name);
    const auto start = Clock::now();
    auto gone = UnmountUntilGone(*mounter_, target, c.policy);
    EXPECT_LT(Clock::now() - start, 15s) << c.name;
    EXPECT_EQ(gone.has_value(), c.gone) << c.name << ": " << (gone ? "" : gone.error().message());
    if (!gone) {
      EXPECT_TRUE(gone.error().message().starts_with(c.error)) << c.name << ": " << gone.error();
    }
    EXPECT_EQ(mounter_->MountCount(target).value_or(-1), c.gone ? 0 : 1) << c.name;
    if (server) server->Release();
  }
}

// Whether the thread whose /proc syscall file is `path` is blocked in poll(2).
bool InPoll(const std::string& path) {
  std::ifstream in(path);
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A mount command left running by an earlier process is found by its target and waited for.
TEST_F(FailingMountsTest, EarlierMountCommandsAreFoundAndWaitedFor) {
  // A stand-in named "mount", so the kernel's short name for it is "mount"; its arguments are
  // those of a mount command.
  const std::string program = dir_.File("mount");
  std::ofstream(program) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  ::chmod(program.c_str(), 0755);
  const std::string target = dir_.File("the target");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl(program.c_str(), "mount", "-t", "efs", "fs-1:/", target.c_str(), nullptr);
    ::_exit(127);
  }
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (::kill(-pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } killAtEnd{pid};
  // The script's shell forks for each `sleep`: for a moment the copy shows the same command
  // line, so the look is repeated until the one command stands alone.
  std::vector<RunningCommand> found;
  (void)test::Eventually([&] {
    found = FindMountCommands(target).value_or(std::vector<RunningCommand>{});
    return found.size() == 1;
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid);
  EXPECT_EQ(found[0].program, "mount");
  EXPECT_TRUE(FindMountCommands(target + "x").value_or(found).empty());

  auto left = WaitForCommands(found, Clock::now() + 200ms);
  EXPECT_EQ(left, found) << "still running at the deadline";
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(WaitForCommands(found, Clock::now() + 30s, stop.get_token()), found);

  // The command ends while the wait below is blocked polling for its end, never before it.
  const std::string waiterSyscall =
      fmt::format("/proc/self/task/{}/syscall", static_cast<pid_t>(::syscall(SYS_gettid)));
  std::thread killer([&] {
    EXPECT_TRUE(test::Eventually([&] { return InPoll(waiterSyscall); }, 30s));
    ::kill(-pid, SIGKILL);  // leaves a zombie, which counts as ended
  });
  const auto start = Clock::now();
  EXPECT_TRUE(WaitForCommands(found, Clock::now() + 30s).empty());
  EXPECT_LT(Clock::now() - start, 10s);
  killer.join();
}

}  // namespace
}  // namespace vellomir::mount
