#include "pkg/volstats/disk_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/testing.h"
#include "test/support/temp_dir.h"

extern char** environ;

namespace vellomir::volstats {
namespace {

namespace fs = std::filesystem;

// GNU du's total for `path`: allocated bytes (-B1) of one file system (-x), hard links once.
// It is the independent oracle the walks are compared with; -1 (and a test failure) when du
// could not be run.
int64_t DuBytes(const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"du", "-s", "-x", "-B1", "--", path};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, "du", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(out[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run du: " << std::strerror(spawned);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
    ADD_FAILURE() << "du " << path << " failed (status " << status << "): " << output;
    return -1;
  }
  return std::strtoll(output.c_str(), nullptr, 10);
}

int64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// A file of `size` bytes of data (not zeros, so no file system can skip allocating them).
void WriteFile(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::string data(size, 'v');
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(size)) << path;
  ::close(fd);
}

// Tmpfs mounts made by a test, unmounted when it ends, before its directory is removed.
class TmpfsMounts {
 public:
  ~TmpfsMounts() {
    for (const std::string& target : targets_) ::umount2(target.c_str(), MNT_DETACH);
  }
  void Mount(const std::string& target) {
    ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=8m"), 0)
        << "mount tmpfs on " << target << ": " << std::strerror(errno);
    targets_.push_back(target);
  }

 private:
  std::vector<std::string> targets_;
};

class DiskUsageTest : public ::testing::Test {
 protected:
  // Every walk of `root`: the sequential one and the pool with 1, 2 and 8 workers.
  void ExpectAllWalksReturn(const std::string& root, int64_t expected, const std::string& label) {
    auto sequential = DiskUsageSequential(root);
    ASSERT_TRUE(sequential) << label << ": " << sequential.error();
    EXPECT_EQ(*sequential, expected) << label << ", sequential";
    for (int workers : {1, 2, 8}) {
      auto parallel = DiskUsage(root, {.workers = workers, .stop = {}});
      ASSERT_TRUE(parallel) << label << ": " << parallel.error();
      EXPECT_EQ(*parallel, expected) << label << ", " << workers << " workers";
    }
  }

  test::TempDir dir_{"disk-usage"};
  test::TempDir outside_{"disk-usage-outside"};  // what links point to, not walked
  TmpfsMounts mounts_;                           // after dir_: unmounted before its removal
};

// ---------------------------------------------------------------------------------------
// Trees whose total the walks must report exactly as du does.

struct TreeCase {
  const char* name;
  bool needs_root;  // mounts
  std::function<void(const std::string& root, const std::string& outside, TmpfsMounts& mounts)>
      build;
};
void PrintTo(const TreeCase& tree, std::ostream* os) { *os << tree.name; }

void BuildNested(const std::string& root, const std::string&, TmpfsMounts&) {
  fs::create_directories(root + "/a/b/c/d");
  fs::create_directories(root + "/empty/also-empty");
  fs::create_directories(root + "/a/empty");
  WriteFile(root + "/top", 10000);
  WriteFile(root + "/a/one", 1);
  WriteFile(root + "/a/b/two", 70000);
  WriteFile(root + "/a/b/c/d/deepest", 300000);
  WriteFile(root + "/a/b/c/d/empty-file", 0);
}

void BuildSparse(const std::string& root, const std::string&, TmpfsMounts&) {
  const std::string sparse = root + "/sparse";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string tail(8192, 's');
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 64 << 20), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  ASSERT_LT(AllocatedBytes(sparse), 1 << 20) << "the file system does not keep holes";
}

void BuildHardLinks(const std::string& root, const std::string& outside, TmpfsMounts&) {
  fs::create_directories(root + "/x");
  fs::create_directories(root + "/y/deeper");
  WriteFile(root + "/x/linked", 200000);
  fs::create_hard_link(root + "/x/linked", root + "/x/same-dir-link");
  fs::create_hard_link(root + "/x/linked", root + "/y/other-dir-link");
  fs::create_hard_link(root + "/x/linked", root + "/y/deeper/third-link");
  // A file whose other name lies outside the tree still counts once, inside.
  WriteFile(root + "/y/half-outside", 50000);
  fs::create_hard_link(root + "/y/half-outside", outside + "/other-name");
}

void BuildSymlinks(const std::string& root, const std::string& outside, TmpfsMounts&) {
  WriteFile(outside + "/big", 4 << 20);
  fs::create_directories(outside + "/big-dir");
  WriteFile(outside + "/big-dir/content", 4 << 20);
  fs::create_symlink(outside + "/big", root + "/to-big-file");
  fs::create_symlink(outside + "/big-dir", root + "/to-big-dir");
  fs::create_symlink("does-not-exist", root + "/dangling");
  // A target long enough that the link itself takes a block on most file systems.
  fs::create_symlink(std::string(300, 'n'), root + "/long-target");
}

void BuildWideDirectory(const std::string& root, const std::string&, TmpfsMounts&) {
  // Wide enough that the pool splits it among workers; subdirectories and several names of
  // one file are spread across it, so different workers find them.
  const std::string wide = root + "/wide";
  fs::create_directories(wide);
  WriteFile(wide + "/linked", 40000);
  for (int i = 0; i < 1500; ++i) {
    const std::string name = wide + "/entry-" + std::to_string(i);
    if (i % 100 == 0) {
      fs::create_directories(name);
      WriteFile(name + "/inside", 5000);
    } else if (i % 97 == 0) {
      fs::create_hard_link(wide + "/linked", name);
    } else {
      WriteFile(name, i % 7 == 0 ? 9000 : 0);
    }
  }
}

void BuildNestedMount(const std::string& root, const std::string&, TmpfsMounts& mounts) {
  fs::create_directories(root + "/mnt");
  WriteFile(root + "/beside-the-mount", 30000);
  ASSERT_NO_FATAL_FAILURE(mounts.Mount(root + "/mnt"));
  fs::create_directories(root + "/mnt/sub");
  WriteFile(root + "/mnt/sub/hidden", 3 << 20);
  ASSERT_GE(AllocatedBytes(root + "/mnt/sub/hidden"), 3 << 20);
}

void BuildEverything(const std::string& root, const std::string& outside, TmpfsMounts& mounts) {
  const auto parts = {BuildNested,   BuildSparse,        BuildHardLinks,
                      BuildSymlinks, BuildWideDirectory, BuildNestedMount};
  int n = 0;
  for (auto* build : parts) {
    const std::string name = "/part-" + std::to_string(n++);
    fs::create_directories(root + name);
    fs::create_directories(outside + name);
    ASSERT_NO_FATAL_FAILURE(build(root + name, outside + name, mounts));
  }
}

const TreeCase kTrees[] = {
    {"EmptyRoot", false, [](auto&...) {}},
    {"NestedAndEmptyDirectories", false, BuildNested},
    {"SparseFileCountsAllocationNotSize", false, BuildSparse},
    {"HardLinksCountOnce", false, BuildHardLinks},
    {"SymlinksAreNotFollowed", false, BuildSymlinks},
    {"WideDirectorySplitAmongWorkers", false, BuildWideDirectory},
    {"NestedMountIsNotCounted", true, BuildNestedMount},
    {"EverythingTogether", true, BuildEverything},
};

class DiskUsageTreeTest : public DiskUsageTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(DiskUsageTreeTest, EveryWalkEqualsDu) {
  const TreeCase& tree = GetParam();
  if (tree.needs_root && ::geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root";
  const std::string root = dir_.File("root");
  fs::create_directories(root);
  ASSERT_NO_FATAL_FAILURE(tree.build(root, outside_.path(), mounts_));

  const int64_t expected = DuBytes(root);
  ASSERT_GE(expected, 0);
  ExpectAllWalksReturn(root, expected, tree.name);
}

INSTANTIATE_TEST_SUITE_P(Trees, DiskUsageTreeTest, ::testing::ValuesIn(kTrees),
                         [](const auto& info) { return std::string(info.param.name); });

// Past the cap, files with several links count at each of their names: exactly `cap` files
// are remembered whatever order the workers meet them in, and each walk says so once. The
// progress counter sees every name.
TEST_F(DiskUsageTest, HardLinkCapCountsFurtherNamesEach) {
  constexpr int kFiles = 300;
  constexpr size_t kCap = 100;
  const std::string root = dir_.File("root");
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/" + std::to_string(i);
    WriteFile(root + "/a" + name, 4096);
    fs::create_hard_link(root + "/a" + name, root + "/b" + name);
  }
  const int64_t fileBytes = AllocatedBytes(root + "/a/0");
  const int64_t want = DuBytes(root) + (kFiles - static_cast<int64_t>(kCap)) * fileBytes;

  log::LogCapture capture;
  for (int workers : {0, 1, 8}) {  // 0: the sequential walk
    std::atomic<uint64_t> progress{0};
    const DiskUsageOptions options{
        .workers = workers, .stop = {}, .progress = &progress, .hardLinkCap = kCap};
    auto total = workers == 0 ? DiskUsageSequential(root, options) : DiskUsage(root, options);
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, want) << workers << " workers";
    EXPECT_GE(progress.load(), 2u * kFiles) << workers << " workers";
  }
  EXPECT_EQ(capture.Count("Usage walk of " + root +
                          ": more than 100 files with several hard "
                          "links; 400 further names were counted"),
            3u)
      << capture.Text();
}

// ---------------------------------------------------------------------------------------
// The root itself.

TEST_F(DiskUsageTest, RootThatIsNotADirectoryCountsItself) {
  WriteFile(dir_.File("file"), 100000);
  WriteFile(outside_.File("big"), 2 << 20);
  fs::create_symlink(outside_.File("big"), dir_.File("link"));
  fs::create_directories(dir_.File("dir"));
  WriteFile(dir_.File("dir/content"), 20000);

  for (const std::string& root : {dir_.File("file"), dir_.File("link"), dir_.File("dir/")}) {
    ExpectAllWalksReturn(root, DuBytes(root), root);
  }
  EXPECT_LT(DiskUsage(dir_.File("link")).value_or(-1), 1 << 20) << "the root link was followed";
}

TEST_F(DiskUsageTest, RootThatCannotBeReadIsAnError) {
  WriteFile(dir_.File("file"), 10);
  const struct {
    std::string root;
    std::string error;
  } cases[] = {
      {dir_.File("missing"), "lstat " + dir_.File("missing") + ": no such file or directory"},
      {dir_.File("file/below"), "lstat " + dir_.File("file/below") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto sequential = DiskUsageSequential(c.root);
    ASSERT_FALSE(sequential) << c.root;
    EXPECT_EQ(sequential.error().message(), c.error);
    auto parallel = DiskUsage(c.root);
    ASSERT_FALSE(parallel) << c.root;
    EXPECT_EQ(parallel.error().message(), c.error);
  }
}

// ---------------------------------------------------------------------------------------
// Entries that change or fail while the walk runs.

// Walks a tree while another thread keeps creating and removing files and directories in it,
// so entries vanish between being listed and being stat'ed, and directories between being
// found and being opened. Neither may fail the walk.
TEST_F(DiskUsageTest, EntriesVanishingDuringTheWalkAreSkipped) {
  const std::string root = dir_.File("root");
  for (int d = 0; d < 8; ++d) {
    const std::string sub = root + "/static-" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) WriteFile(sub + "/" + std::to_string(f), f % 3 == 0 ? 5000 : 0);
  }
  const std::string churn = root + "/churn";
  fs::create_directories(churn);
  const int64_t before = DuBytes(root);
  ASSERT_GT(before, 0);

  constexpr int kChurnEntries = 300;
  constexpr int64_t kChurnFileBytes = 4096;
  std::atomic<int> rounds{0};
  std::jthread churner([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int i = 0; i < kChurnEntries; ++i) {
        const std::string name = churn + "/" + std::to_string(i);
        if (i % 2 == 0) {
          WriteFile(name, kChurnFileBytes);
        } else if (::mkdir(name.c_str(), 0755) == 0) {
          WriteFile(name + "/inside", kChurnFileBytes);
        }
      }
      std::error_code ignored;
      for (int i = 0; i < kChurnEntries; ++i) {
        fs::remove_all(churn + "/" + std::to_string(i), ignored);
      }
      rounds.fetch_add(1);
    }
  });

  // Everything the churn may add at once: each file or directory with a file in it, plus room
  // for the churn directory to grow. It may also shrink back to nothing.
  const int64_t lowest = before - AllocatedBytes(churn);
  const int64_t highest = before + kChurnEntries * 3 * kChurnFileBytes + (1 << 20);
  int walks = 0;
  while (walks < 60 || rounds.load() < 5) {
    const int workers = walks % 3 == 0 ? 0 : (walks % 3 == 1 ? 1 : 8);  // 0: sequential
    auto total = workers == 0 ? DiskUsageSequential(root)
                              : DiskUsage(root, {.workers = workers, .stop = {}});
    ASSERT_TRUE(total) << total.error();
    EXPECT_GE(*total, lowest);
    EXPECT_LE(*total, highest);
    ++walks;
  }
}

// Drops the calling thread's power to bypass file permissions, as root has it. Threads it
// starts afterwards inherit the reduced set; the rest of the process keeps its own.
void DropPermissionOverrideOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0) << std::strerror(errno);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
}

// A directory that cannot be read, or whose entries cannot be looked up, ends the walk with
// an error naming it, however many workers are busy elsewhere in the tree.
TEST_F(DiskUsageTest, PermissionErrorEndsTheWalkAndNamesThePath) {
  const std::string root = dir_.File("root");
  for (int d = 0; d < 20; ++d) {
    const std::string sub = root + "/busy-" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 50; ++f) WriteFile(sub + "/" + std::to_string(f), 0);
  }
  const std::string locked = root + "/busy-7/locked";
  fs::create_directories(locked);
  WriteFile(locked + "/secret", 100);

  const struct {
    mode_t mode;
    std::string error;
  } cases[] = {
      {0, "open directory " + locked + ": permission denied"},
      {0600, "lstat " + locked + "/secret: permission denied"},  // listed, but no search right
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(locked.c_str(), c.mode), 0);
    std::thread walker([&] {
      ASSERT_NO_FATAL_FAILURE(DropPermissionOverrideOnThisThread());
      auto sequential = DiskUsageSequential(root);
      ASSERT_FALSE(sequential) << c.error;
      EXPECT_EQ(sequential.error().message(), c.error);
      for (int workers : {1, 2, 8}) {
        auto parallel = DiskUsage(root, {.workers = workers, .stop = {}});
        ASSERT_FALSE(parallel) << c.error << ", " << workers << " workers";
        EXPECT_EQ(parallel.error().message(), c.error) << workers << " workers";
      }
    });
    walker.join();
  }
  ::chmod(locked.c_str(), 0755);  // so the temporary directory can be removed
}

// ---------------------------------------------------------------------------------------
// Stopping.

TEST_F(DiskUsageTest, StopRequestedBeforeTheWalkIsAnError) {
  fs::create_directories(dir_.File("root/sub"));
  std::stop_source stop;
  stop.request_stop();
  const std::string want = "disk usage walk of " + dir_.File("root") + " stopped";

  auto sequential = DiskUsageSequential(dir_.File("root"), {.stop = stop.get_token()});
  ASSERT_FALSE(sequential);
  EXPECT_EQ(sequential.error().message(), want);
  auto parallel = DiskUsage(dir_.File("root"), {.workers = 4, .stop = stop.get_token()});
  ASSERT_FALSE(parallel);
  EXPECT_EQ(parallel.error().message(), want);
}

// The stop comes the moment the walk opens the root, with thousands of entries still to go:
// the open waits for a permission event (fanotify) that is answered only once the stop is
// requested, so the walk cannot finish first however the threads are scheduled.
TEST_F(DiskUsageTest, StopDuringTheWalkEndsIt) {
  const std::string root = dir_.File("root");
  for (int d = 0; d < 100; ++d) {
    const std::string sub = root + "/" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 200; ++f) WriteFile(sub + "/" + std::to_string(f), 0);
  }
  const std::string want = "disk usage walk of " + root + " stopped";

  for (int workers : {0, 1, 8}) {  // 0: the sequential walk
    const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan < 0) GTEST_SKIP() << "fanotify permission events need root: " << std::strerror(errno);
    ASSERT_EQ(::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, root.c_str()),
              0)
        << std::strerror(errno);
    std::stop_source stop;
    std::atomic<bool> walked{false};
    // Answers every open of the root until the walk is over; the first after the stop.
    std::jthread stopper([&] {
      while (!walked) {
        pollfd ready{.fd = fan, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, /*timeout_ms=*/50) != 1) continue;
        alignas(fanotify_event_metadata) char buf[4096];
        const ssize_t n = ::read(fan, buf, sizeof buf);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
        for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
          stop.request_stop();
          fanotify_response allow{.fd = event->fd, .response = FAN_ALLOW};
          (void)!::write(fan, &allow, sizeof allow);
          ::close(event->fd);
        }
      }
    });

    auto total = workers == 0 ? DiskUsageSequential(root, {.stop = stop.get_token()})
                              : DiskUsage(root, {.workers = workers, .stop = stop.get_token()});
    walked = true;
    stopper.join();
    ::close(fan);
    ASSERT_TRUE(stop.stop_requested()) << workers << " workers: the root was never opened";
    ASSERT_FALSE(total) << workers << " workers: the walk ended before the stop";
    EXPECT_EQ(total.error().message(), want);
  }
}

}  // namespace
}  // namespace vellomir::volstats
