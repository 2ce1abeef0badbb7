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

// What a check finds at paths that exist or not, with and without the mount table, and
// through a symbolic link the table does not name.
TEST_F(PathCheckPathsTest, PathsAgainstTheMountTable) {
  const std::string target = dir_.File("target");
  fs::create_directories(target);
  fs::create_directory_symlink(target, dir_.File("link"));
  fs::create_directories(dir_.File("plain"));
  std::ofstream(dir_.File("file")) << "x";
  const MountPointSet table = {target};

  const struct {
    std::string path;
    const MountPointSet* mounts;
    PathHealth want;
  } cases[] = {
      {target, &table, {State::kNormal, ""}},
      {target + "/", &table, {State::kNormal, ""}},
      {dir_.File("link"), &table, {State::kNormal, ""}},
      {dir_.File("plain"), &table, {State::kAbnormal, kNotMountedMessage}},
      {dir_.File("plain"), nullptr, {State::kNormal, ""}},  // mounts unknown: not judged
      {dir_.File("missing"), &table, {State::kMissing, ""}},
      {dir_.File("file/below"),
       &table,
       {State::kError, "stat " + dir_.File("file/below") + ": not a directory"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckVolumePath(c.path, c.mounts), c.want) << c.path;
  }
}

}  // namespace
}  // namespace vellomir::volstats
