#include "pkg/util/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "pkg/util/posix.h"
#include "test/support/temp_dir.h"

namespace vellomir::util {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) { std::ofstream(p) << "data"; }

const Context kNoDeadline = Context::Background();

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
int64_t StatusKib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Makes a chain of `depth` directories "d" below `dir`, one level at a time (the whole path is
// far longer than a path may be), and `files` empty files in the deepest.
void MakeChain(const fs::path& dir, int depth, int files) {
  UniqueFd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(cur.valid());
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0) << "level " << i;
    cur.Reset(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cur.valid()) << "level " << i;
  }
  for (int i = 0; i < files; ++i) {
    UniqueFd f(::openat(cur.get(), ("file-" + std::to_string(i)).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid()) << "file " << i;
  }
}

class RemoveTreeTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path base_ = dir_.path() + "/base";
  fs::path outside_ = dir_.path() + "/outside";
  void SetUp() override {
    fs::create_directories(base_ / "dynamic/pvc-1/a/b");
    fs::create_directories(outside_);
    Touch(base_ / "dynamic/pvc-1/top");
    Touch(base_ / "dynamic/pvc-1/a/b/deep");
    Touch(outside_ / "keep");
    Touch(base_ / "dynamic/sibling");
  }
};

TEST_F(RemoveTreeTest, RemovesTheTreeAndNothingElse) {
  // Links inside the tree are removed as links: what they point to stays.
  fs::create_directory_symlink(outside_, base_ / "dynamic/pvc-1/a/link-to-outside");
  auto removed = RemoveTree(base_, "/dynamic/pvc-1", kNoDeadline);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(base_ / "dynamic/pvc-1"));
  EXPECT_TRUE(fs::exists(base_ / "dynamic/sibling"));
  EXPECT_TRUE(fs::exists(outside_ / "keep"));
}

TEST_F(RemoveTreeTest, NeverWalksThroughLinksOrOutOfTheBase) {
  fs::create_directory_symlink(outside_, base_ / "dynamic/via-link");
  fs::create_directory_symlink(outside_, base_ / "dynamic/last-is-link");
  struct {
    const char* relative;
    bool error;
  } cases[] = {
      {"/dynamic/via-link/keep", false},  // a link on the way: nothing there
      {"/dynamic/last-is-link", false},   // the path itself is a link: not a directory
      {"/dynamic/missing", false},
      {"/dynamic/sibling", false},  // a file: not a directory
      {"/../outside", true},
      {"dynamic/../../outside", true},
      {"/", true},  // the base itself is never removed
      {"", true},
  };
  for (const auto& c : cases) {
    auto removed = RemoveTree(base_, c.relative, kNoDeadline);
    EXPECT_EQ(!removed, c.error) << c.relative;
    if (removed) {
      EXPECT_FALSE(*removed) << c.relative;
    }
  }
  EXPECT_TRUE(fs::exists(outside_ / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "dynamic/sibling"));
}

TEST_F(RemoveTreeTest, LeavesOtherMountsAloneAndNamesWhatRemains) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path mountPoint = base_ / "dynamic/pvc-1/a/mnt";
  fs::create_directories(mountPoint);
  ASSERT_EQ(::mount(outside_.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0);
  auto removed = RemoveTree(base_, "/dynamic/pvc-1", kNoDeadline);
  ::umount2(mountPoint.c_str(), MNT_DETACH);
  ASSERT_FALSE(removed) << "a tree that kept an entry was reported removed";
  EXPECT_EQ(removed.error().message(),
            fmt::format("removing {0}/dynamic/pvc-1: 1 entry could not be removed, the first "
                        "{0}/dynamic/pvc-1/a/mnt: a mount point",
                        base_.string()));
  EXPECT_TRUE(fs::exists(outside_ / "keep"));
  EXPECT_FALSE(fs::exists(base_ / "dynamic/pvc-1/top"));
  EXPECT_TRUE(fs::exists(mountPoint));  // and its parents, which it kept from being empty
  // With the mount gone, the next call removes the rest.
  removed = RemoveTree(base_, "/dynamic/pvc-1", kNoDeadline);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(base_ / "dynamic/pvc-1"));
}

// A context that has ended stops the removal with an error that says so, and the next call
// carries on from what is left.
TEST_F(RemoveTreeTest, StopsWhenTheContextEndsAndTheNextCallCarriesOn) {
  std::stop_source cancelled;
  cancelled.request_stop();
  struct {
    Context ctx;
    std::string why;
  } cases[] = {
      {Context::Background().WithTimeout(std::chrono::seconds(-1)), "context deadline exceeded"},
      {Context::Background().WithStopToken(cancelled.get_token()), "context canceled"},
  };
  for (const auto& c : cases) {
    auto removed = RemoveTree(base_, "/dynamic/pvc-1", c.ctx);
    ASSERT_FALSE(removed) << c.why;
    EXPECT_EQ(removed.error().message(),
              fmt::format("removing {}/dynamic/pvc-1 stopped before it finished ({}); what is "
                          "left is removed by the next attempt",
                          base_.string(), c.why));
    EXPECT_TRUE(fs::exists(base_ / "dynamic/pvc-1/a/b/deep")) << c.why;
  }
  auto removed = RemoveTree(base_, "/dynamic/pvc-1", kNoDeadline);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(base_ / "dynamic/pvc-1"));
}

// A tenant's chain of 20,000 directories and a directory of 100,000 entries are removed
// without the walk's memory growing with them (bench/remove_tree_bench measures it; the
// bound here is generous on purpose). Built in memory (/dev/shm) where there is one: on disk
// the 120,000 entries take a minute to make and remove.
TEST_F(RemoveTreeTest, DeepAndWideTreesInBoundedMemory) {
  std::string where = "/dev/shm/vellomir-remove-tree-XXXXXX";
  if (::mkdtemp(where.data()) == nullptr) where = base_.string();
  ASSERT_TRUE(fs::create_directory(where + "/pvc-1")) << where;
  MakeChain(where + "/pvc-1", 20000, 100000);
  if (HasFatalFailure()) return;
  std::ofstream("/proc/self/clear_refs") << "5";  // starts VmHWM again from the current size
  const int64_t before = StatusKib("VmRSS");
  auto removed = RemoveTree(where, "/pvc-1", kNoDeadline);
  const int64_t peak = StatusKib("VmHWM");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(where + "/pvc-1"));
  if (where != base_.string()) ::rmdir(where.c_str());
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 64 * 1024)
      << "peak resident memory grew by " << (peak - before) << " KiB";
}

}  // namespace
}  // namespace vellomir::util
