/*
 * Checks path cleaning against a table of inputs, then joining against single cases. The joining
 * cases lean on cleaning, since JoinPath puts a slash between elements and leaves any doubled ones
 * to CleanPath.
 */
#include "pkg/util/path.h"

#include <gtest/gtest.h>

namespace vellomir::util {
namespace {

TEST(PathTest, CleanPath) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      // Already clean.
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      // Runs of slashes and a trailing slash.
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"a/b/", "a/b"},
      {"/a//b/./c/", "/a/b/c"},
      // "." elements.
      {".", "."},
      {"./", "."},
      {"/./", "/"},
      {"abc/./def", "abc/def"},
      // ".." elements, including climbing above a relative start and the root.
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"a/../..", ".."},
      {"/../../x", "/x"},
      {"../a/../b", "../b"},
      {"a/../../b/..", ".."},
      {"abc/../../../def", "../../def"},
      {"/csi//x/../csi.sock", "/csi/csi.sock"},
      // Dots that are not path elements.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"/..a/b..", "/..a/b.."},
  };
  // For example, "a/../../b/.." empties to nothing, gains a ".." that must stay, then adds and
  // drops "b", which leaves "..".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // Joins to "tmp//csi.sock" first; a leading slash in a later element does not restart the path.
  EXPECT_EQ(JoinPath({"tmp", "/csi.sock"}), "tmp/csi.sock");
  // The skipped empty element adds no separator.
  EXPECT_EQ(JoinPath({"", "/csi/csi.sock"}), "/csi/csi.sock");
  EXPECT_EQ(JoinPath({"/", ""}), "/");
  EXPECT_EQ(JoinPath({"/", "tmp/csi.sock"}), "/tmp/csi.sock");
  // The joined text is "//../x", and ".." cannot climb above the root.
  EXPECT_EQ(JoinPath({"/", "../x"}), "/x");
  EXPECT_EQ(JoinPath({"a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"127.0.0.1:10000", ""}), "127.0.0.1:10000");
}

}  // namespace
}  // namespace vellomir::util
