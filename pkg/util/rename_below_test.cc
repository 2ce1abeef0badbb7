/*
 * Exercises RenameBelow on a real temporary tree and looks at both the answer and the disk
 * afterwards. The fixture builds a base and a directory outside it, joined by a symbolic link, and
 * each test then covers one kind of outcome: renamed, nothing to rename, or an error.
 */
#include "pkg/util/rename_below.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/support/temp_dir.h"

namespace vellomir::util {
namespace {

namespace fs = std::filesystem;

class RenameBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "teams/a/data");
    std::ofstream(base_ / "teams/a/data/file") << "x";
    std::ofstream(base_ / "teams/plain-file") << "x";
    fs::create_directories(outside_ / "victim");
    fs::create_directory_symlink(outside_, base_ / "link");
    fs::create_directories(base_ / "teams/taken");
    fs::create_directories(base_ / "teams/archived-taken");
  }
  // Must be declared before the two paths, whose initialisers call dir_.path(); members are
  // initialised in declaration order, and before SetUp runs.
  test::TempDir dir_;
  fs::path base_ = dir_.path() + "/base";
  fs::path outside_ = dir_.path() + "/outside";
};

TEST_F(RenameBelowTest, RenamesInsideTheParent) {
  auto renamed = RenameBelow(base_, "/teams/a", "archived-a-20240102T030405Z");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(*renamed);
  EXPECT_FALSE(fs::exists(base_ / "teams/a"));
  EXPECT_TRUE(fs::exists(base_ / "teams/archived-a-20240102T030405Z/data/file"));
}

// Nothing there to rename, or nothing that may be renamed: false, and everything stays.
TEST_F(RenameBelowTest, LeavesWhatIsNotAPlainDirectoryBelowTheBase) {
  // "/link/victim" is stopped on the way down, at its first component; the other three fail the
  // check on the last one.
  for (const std::string relative :
       {"/teams/missing", "/teams/plain-file", "/link/victim", "/link"}) {
    auto renamed = RenameBelow(base_, relative, "archived");
    ASSERT_TRUE(renamed) << relative << ": " << renamed.error();
    EXPECT_FALSE(*renamed) << relative;
  }
  EXPECT_TRUE(fs::exists(outside_ / "victim"));
  EXPECT_TRUE(fs::is_symlink(base_ / "link"));
  EXPECT_TRUE(fs::exists(base_ / "teams/plain-file"));
}

TEST_F(RenameBelowTest, RefusesAndNeverReplaces) {
  // `relative` is a std::string so that one case can hold a NUL: its length of 10 counts the 8
  // characters of "/teams/a", the NUL and the "x".
  struct {
    std::string relative, newName, error;
  } cases[] = {
      {"/teams/taken", "archived-taken", "rename \"/teams/taken\" to \"archived-taken\": "},
      {"/teams/../teams/a", "x", "refusing to rename \"/teams/../teams/a\" below "},
      {"/", "x", "refusing to rename "},
      {"/teams/a", "../x", "refusing to rename to \"../x\": not one path element"},
      {std::string("/teams/a\0x", 10), "x", "refusing to rename \"/teams/a\\x00x\" below "},
  };
  // Only the start of each message is compared, since the rest may hold the temporary path or the
  // system's error text.
  for (const auto& c : cases) {
    auto renamed = RenameBelow(base_, c.relative, c.newName);
    ASSERT_FALSE(renamed) << c.relative;
    EXPECT_TRUE(renamed.error().message().starts_with(c.error)) << renamed.error().message();
  }
  // Both names must survive: the source was not moved and the existing target was not replaced.
  EXPECT_TRUE(fs::exists(base_ / "teams/taken"));
  EXPECT_TRUE(fs::exists(base_ / "teams/archived-taken"));
  EXPECT_TRUE(fs::exists(base_ / "teams/a/data/file"));
}

}  // namespace
}  // namespace vellomir::util
