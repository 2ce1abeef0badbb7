/*
 * Runs the volume ID parser and the capability checks over tables of inputs and expected results.
 * Each row is independent and carries its own input, so a new case normally needs only a new row.
 * An empty error string in a row means that the input must be accepted. Capabilities are built by
 * a small helper that can also leave out the access type or the access mode.
 */
#include "pkg/volume/volume_rules.h"

#include <gtest/gtest.h>

namespace vellomir::volume {
namespace {

using AccessMode = csi::v1::VolumeCapability::AccessMode;

// The rows fix how omitted parts read: "fs-abc", "fs-abc:" and "fs-abc::" give the same result.
// They also show that position counts and not the prefix, since the "fsap-1" in "fs-abc:fsap-1" is
// a subpath.
TEST(ParseVolumeIdTest, Cases) {
  const std::string kFormMsg = "Expected a file system ID of the form 'fs-...'";
  struct Case {
    std::string id;
    std::string fs, subpath, ap;
    std::string error;  // substring of the InvalidArgument message; empty when valid
  } cases[] = {
      {"fs-abc", "fs-abc", "", "", ""},
      {"fs-abc:/a//b/./c/", "fs-abc", "/a/b/c", "", ""},
      {"fs-abc:/", "fs-abc", "/", "", ""},
      {"fs-abc:a/../..", "fs-abc", "..", "", ""},
      {"fs-abc:.", "fs-abc", ".", "", ""},
      {"fs-abc:a/b/", "fs-abc", "a/b", "", ""},
      {"fs-abc:", "fs-abc", "", "", ""},
      {"fs-abc::", "fs-abc", "", "", ""},
      {"fs-abc::fsap-1", "fs-abc", "", "fsap-1", ""},
      {"fs-abc:/x:fsap-1", "fs-abc", "/x", "fsap-1", ""},
      {"fs-abc:fsap-1", "fs-abc", "fsap-1", "", ""},
      {"fs-", "fs-", "", "", ""},
      {"fs-abc:/x:ap-1", "", "", "",
       "volume ID 'fs-abc:/x:ap-1' has an invalid access point ID 'ap-1': Expected it to be of "
       "the form 'fsap-...'"},
      {"fs-abc:a:b:c", "", "", "",
       "volume ID 'fs-abc:a:b:c' is invalid: Expected at most three fields separated by ':'"},
      {"", "", "", "", "volume ID '' is invalid: " + kFormMsg},
      {"FS-abc", "", "", "", "volume ID 'FS-abc' is invalid: " + kFormMsg},
      {"vol-1", "", "", "", "volume ID 'vol-1' is invalid: " + kFormMsg},
  };
  for (const auto& c : cases) {
    auto got = parseVolumeId(c.id);
    if (c.error.empty()) {
      // A fatal assertion is needed here, because the lines below read the parsed value, which
      // does not exist after a failure.
      ASSERT_TRUE(got.has_value()) << c.id << ": " << got.error().error_message();
      EXPECT_EQ(got->fileSystemId, c.fs) << c.id;
      EXPECT_EQ(got->subpath, c.subpath) << c.id;
      EXPECT_EQ(got->accessPointId, c.ap) << c.id;
    } else {
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.id;
      // Compares the whole message, so any rewording in parseVolumeId has to be repeated in the
      // rows.
      EXPECT_EQ(got.error().error_message(), c.error) << c.id;
    }
  }
}

// Builds a capability: kind "mount", "block" or "none"; mode < 0 leaves the access mode unset.
csi::v1::VolumeCapability Cap(const std::string& kind, int mode, const std::string& fsType = "") {
  csi::v1::VolumeCapability cap;
  // Calling mutable_mount() selects the mount member of the oneof even when fsType is empty. With
  // kind "none" neither member is touched and has_mount() stays false.
  if (kind == "mount") cap.mutable_mount()->set_fs_type(fsType);
  if (kind == "block") cap.mutable_block();
  // The cast lets a row use a number without an enum name, such as 42, which an open proto3 enum
  // stores as it is.
  if (mode >= 0) cap.mutable_access_mode()->set_mode(static_cast<AccessMode::Mode>(mode));
  return cap;
}

// Covers the order of the checks as well as their results: a block volume with a bad mode reports
// the mode, and with a good mode it reports the access type.
TEST(VolumeCapabilitiesTest, Cases) {
  struct Case {
    std::string name;
    std::vector<csi::v1::VolumeCapability> caps;
    std::string validError;   // isValidVolumeCapabilities; empty = passes
    std::string fsTypeError;  // validateFStype; empty = passes
  } cases[] = {
      {"empty list", {}, "", ""},
      {"single node writer", {Cap("mount", AccessMode::SINGLE_NODE_WRITER)}, "", ""},
      {"multi node multi writer with efs",
       {Cap("mount", AccessMode::MULTI_NODE_MULTI_WRITER, "efs")},
       "",
       ""},
      {"two reader modes",
       {Cap("mount", AccessMode::SINGLE_NODE_READER_ONLY),
        Cap("mount", AccessMode::MULTI_NODE_READER_ONLY)},
       "invalid access mode: SINGLE_NODE_READER_ONLY,MULTI_NODE_READER_ONLY",
       ""},
      {"duplicates are listed",
       {Cap("mount", AccessMode::SINGLE_NODE_MULTI_WRITER),
        Cap("mount", AccessMode::SINGLE_NODE_MULTI_WRITER)},
       "invalid access mode: SINGLE_NODE_MULTI_WRITER,SINGLE_NODE_MULTI_WRITER",
       ""},
      {"no access mode", {Cap("mount", -1)}, "invalid access mode: UNKNOWN", ""},
      {"unnamed mode number", {Cap("mount", 42)}, "invalid access mode: 42", ""},
      {"block with a good mode",
       {Cap("block", AccessMode::SINGLE_NODE_WRITER)},
       "only filesystem volumes are supported",
       ""},
      {"block with a bad mode checks the mode first",
       {Cap("block", AccessMode::MULTI_NODE_SINGLE_WRITER)},
       "invalid access mode: MULTI_NODE_SINGLE_WRITER",
       ""},
      {"no access type",
       {Cap("none", AccessMode::SINGLE_NODE_WRITER)},
       "only filesystem volumes are supported",
       ""},
      {"nfs fstype",
       {Cap("mount", AccessMode::SINGLE_NODE_WRITER, "nfs")},
       "",
       "invalid fstype: nfs"},
      {"fstype is case-sensitive",
       {Cap("mount", AccessMode::SINGLE_NODE_WRITER, "EFS"),
        Cap("mount", AccessMode::SINGLE_NODE_WRITER, "efs"),
        Cap("mount", AccessMode::SINGLE_NODE_WRITER, "xfs")},
       "",
       "invalid fstype: EFS,xfs"},
  };
  for (const auto& c : cases) {
    VolumeCapabilities caps;
    for (const auto& cap : c.caps) *caps.Add() = cap;
    auto valid = isValidVolumeCapabilities(caps);
    EXPECT_EQ(valid ? "" : valid.error().message(), c.validError) << c.name;
    // The filesystem type is checked only for rows that pass the first check, so fsTypeError has
    // no effect in a row that sets validError.
    if (valid) {
      auto fs = validateFStype(caps);
      EXPECT_EQ(fs ? "" : fs.error().message(), c.fsTypeError) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellomir::volume
