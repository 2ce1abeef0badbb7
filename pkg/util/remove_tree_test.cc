#include "pkg/util/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test/support/temp_dir.h"

namespace vellomir::util {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) { std::ofstream(p) << "data"; }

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
  auto removed = RemoveTree(base_, "/dynamic/pvc-1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->found);
  EXPECT_EQ(removed->remaining, 0) << removed->firstError;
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
    auto removed = RemoveTree(base_, c.relative);
    EXPECT_EQ(!removed, c.error) << c.relative;
    if (removed) {
      EXPECT_FALSE(removed->found) << c.relative;
    }
  }
  EXPECT_TRUE(fs::exists(outside_ / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "dynamic/sibling"));
}

TEST_F(RemoveTreeTest, LeavesOtherMountsAloneAndCountsWhatRemains) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path mountPoint = base_ / "dynamic/pvc-1/a/mnt";
  fs::create_directories(mountPoint);
  ASSERT_EQ(::mount(outside_.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0);
  auto removed = RemoveTree(base_, "/dynamic/pvc-1");
  ::umount2(mountPoint.c_str(), MNT_DETACH);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->remaining, 1);
  EXPECT_NE(removed->firstError.find("a/mnt: a mount point"), std::string::npos)
      << removed->firstError;
  EXPECT_TRUE(fs::exists(outside_ / "keep"));
  EXPECT_FALSE(fs::exists(base_ / "dynamic/pvc-1/top"));
  EXPECT_TRUE(fs::exists(mountPoint));  // and its parents, which it kept from being empty
}

}  // namespace
}  // namespace vellomir::util
