// The check of a volume path against real directories and the mount table's names; the words
// for broken mounts, which need a dead server to provoke, against their errno values.
#include "pkg/volstats/path_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test/support/temp_dir.h"

namespace vellomir::volstats {
namespace {

namespace fs = std::filesystem;
using State = PathHealth::State;

TEST(PathCheckTest, BrokenMountMessages) {
  const struct {
    int err;
    const char* want;  // empty: not a broken mount
  } cases[] = {
      {ENOTCONN,
       "transport endpoint not connected: the mount lost its connection to the file system "
       "(statfs failed)"},
      {ESTALE,
       "stale file handle: the mounted directory no longer exists on the file system (statfs "
       "failed)"},
      {EIO, "I/O error: the file system failed to answer (statfs failed)"},
      {EACCES, ""},
      {ENOENT, ""},
  };
  for (const auto& c : cases) {
    auto message = BrokenMountMessage("statfs", c.err);
    EXPECT_EQ(message.value_or(""), c.want) << std::strerror(c.err);
  }
  EXPECT_EQ(NotAnsweredMessage(std::chrono::milliseconds(2340)),
            "the file system has not answered for 2.3 s");
  EXPECT_EQ(NotAnsweredMessage(std::chrono::seconds(75)),
            "the file system has not answered for 75 s");
}

class PathCheckPathsTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"path-check"};
};

// What a check finds at paths that exist or not, are mounted or not (the kernel tells a mount
// root by the path's status; the table is not needed for that).
TEST_F(PathCheckPathsTest, PathsAsTheKernelSeesThem) {
  std::ofstream(dir_.File("file")) << "x";
  const MountTableReader noTable;
  const struct {
    std::string path;
    PathHealth want;
  } cases[] = {
      {"/proc", {State::kNormal, ""}},  // a mount root
      {dir_.path(), {State::kAbnormal, kNotMountedMessage}},
      {dir_.File("missing"), {State::kMissing, ""}},
      {dir_.File("file/below"),
       {State::kError, "stat " + dir_.File("file/below") + ": not a directory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckVolumePath(c.path, noTable), c.want) << c.path;
}

// Where the kernel cannot tell, the table decides: the path as given, normalised, or resolved.
TEST_F(PathCheckPathsTest, TableNamesMountPoints) {
  const std::string target = dir_.File("target");
  fs::create_directories(target);
  fs::create_directory_symlink(target, dir_.File("link"));
  fs::create_directories(dir_.File("plain"));
  const MountPointSet table = {target};
  const struct {
    std::string path;
    bool listed;
  } cases[] = {
      {target, true},
      {target + "/", true},
      {dir_.File("./target"), true},
      {dir_.File("link"), true},
      {dir_.File("plain"), false},
      {dir_.File("missing"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ListedInMountTable(table, c.path), c.listed) << c.path;
}

}  // namespace
}  // namespace vellomir::volstats
