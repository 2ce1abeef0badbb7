/*
 * Pins down how access point root directories are named and limited, how client tokens are
 * derived, and when an access point found again is accepted. Tables of cases feed request
 * parameters to buildRootDirectoryPath and compare a path pattern or the exact error text, so
 * rewording a message in the implementation breaks a case here. Other tests call the smaller
 * helpers directly, mostly at the edges of their limits. One test joins both halves: it builds a
 * root directory from a base path, then validates an access point holding that root against the
 * same spelling.
 */
#include "pkg/provision/access_point_directory.h"

#include <gtest/gtest.h>

#include <regex>

namespace vellomir::provision {
namespace {

VolumeParams Params(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  VolumeParams p;
  // Assignment through operator[] means that a key given twice keeps its last value.
  for (const auto& [k, v] : kv) p[k] = v;
  return p;
}

// The fixed 4 and the [89ab] mirror the two bytes NewUuid overwrites: b[6] becomes 0x40 to 0x4f
// and b[8] becomes 0x80 to 0xbf. For example, a random 0xff in b[8] turns into 0xbf, so that group
// starts with "b".
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Runs whole requests through buildRootDirectoryPath, so interpolation, suffix, clean-up and
// limits are tested in their real order. The limit applies to the cleaned path: "/a/b/c/d/e" has
// five slashes and passes, while "/a/b/c/d/e/f" has six and fails.
TEST(RootDirectoryPathTest, Cases) {
  // The placeholder list as the error message prints it, sorted by byte: ".PV.name" comes before
  // ".PVC.name" because "." sorts before "C".
  const std::string names = "[.PV.name .PVC.name .PVC.namespace]";
  struct Case {
    std::string name;
    VolumeParams params;
    std::string volumeName;
    std::string wantRegex;  // full match; empty when an error is expected
    // Empty when a path is expected. This field, not wantRegex, decides which branch of the loop
    // checks the case.
    std::string error;
  } cases[] = {
      {"pattern without suffix",
       Params({{"subPathPattern", "${.PVC.namespace}/${.PVC.name}"},
               {"csi.storage.k8s.io/pvc/namespace", "ns1"},
               {"csi.storage.k8s.io/pvc/name", "data"},
               {"ensureUniqueDirectory", "false"}}),
       "pvc-1", "/ns1/data", ""},
      {"pattern with the default suffix",
       Params({{"subPathPattern", "${.PVC.namespace}/${.PVC.name}"},
               {"csi.storage.k8s.io/pvc/namespace", "ns1"},
               {"csi.storage.k8s.io/pvc/name", "data"}}),
       "pvc-1", "/ns1/data-" + kUuid, ""},
      {"invalid boolean acts as true",
       Params({{"subPathPattern", "x"}, {"ensureUniqueDirectory", "yes"}}), "pvc-1", "/x-" + kUuid,
       ""},
      {"unknown placeholder", Params({{"subPathPattern", "${.PVC.uid}"}}), "pvc-1", "",
       "Path specified \"${.PVC.uid}\" contains invalid elements. Can only contain " + names},
      {"closing brace alone", Params({{"subPathPattern", "a}b"}}), "pvc-1", "",
       "Path specified \"a}b\" contains invalid elements. Can only contain " + names},
      {"brace from a parameter value",
       Params({{"subPathPattern", "${.PV.name}"}, {"csi.storage.k8s.io/pv/name", "x}"}}), "p", "",
       "Path specified \"${.PV.name}\" contains invalid elements. Can only contain " + names},
      {"lone dollar and brace kept",
       Params({{"subPathPattern", "$a{b"}, {"ensureUniqueDirectory", "0"}}), "p", "/\\$a\\{b", ""},
      {"absent placeholder value is empty",
       Params({{"subPathPattern", "a${.PV.name}b"}, {"ensureUniqueDirectory", "F"}}), "p", "/ab",
       ""},
      {"volume name under base path",
       Params({{"basePath", "dynamic"}, {"ensureUniqueDirectory", "true"}}), "pvc-1",
       "/dynamic/pvc-1", ""},
      {"base path cleaned", Params({{"basePath", "../x"}}), "v", "/x/v", ""},
      {"empty pattern is the root",
       Params({{"subPathPattern", ""}, {"ensureUniqueDirectory", "false"}}), "p", "/", ""},
      {"six levels", Params({{"basePath", "a/b/c/d/e"}}), "f", "",
       "Proposed path '/a/b/c/d/e/f' EFS limit of 4 subdirectories"},
      {"five levels", Params({{"basePath", "a/b/c/d"}}), "e", "/a/b/c/d/e", ""},

      // Control characters, wherever they come from, never reach a path: the system would
      // cut it at a NUL.
      {"NUL in the base path", Params({{"basePath", std::string("keep\0x", 6)}}), "pvc-1", "",
       "Parameter basePath \"keep\\x00x\" holds a control character, which an access point's "
       "directory path may not contain"},
      {"NUL in the pattern",
       Params({{"subPathPattern", std::string("keep\0", 5)}, {"ensureUniqueDirectory", "false"}}),
       "pvc-1", "",
       "Parameter subPathPattern \"keep\\x00\" holds a control character, which an access "
       "point's directory path may not contain"},
      {"line break in a value put into the pattern",
       Params({{"subPathPattern", "${.PVC.namespace}/x"},
               {"csi.storage.k8s.io/pvc/namespace", "a\nb"}}),
       "pvc-1", "",
       "Parameter csi.storage.k8s.io/pvc/namespace \"a\\nb\" holds a control character, which "
       "an access point's directory path may not contain"},
      {"a value the pattern does not use is not read",
       Params({{"subPathPattern", "x"},
               {"ensureUniqueDirectory", "false"},
               {"csi.storage.k8s.io/pv/name", std::string("\0", 1)}}),
       "pvc-1", "/x", ""},
      {"C1 control in the volume name", Params({}), "pvc\xc2\x85", "",
       "Volume name \"pvc\\u0085\" holds a control character, which an access point's "
       "directory path may not contain"},
      {"long values are cut in messages", Params({{"basePath", std::string(100000, 'b')}}), "v", "",
       "Proposed path '/" + std::string(127, 'b') +
           "... (100003 bytes)' exceeds EFS limit "
           "of 100 characters"},
  };
  for (const auto& c : cases) {
    auto got = buildRootDirectoryPath(c.params, c.volumeName);
    if (c.error.empty()) {
      // An ASSERT leaves the test function, so the cases after a failing one do not run. It has to
      // come before the dereference below, which is undefined when `got` holds an error.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().error_message();
      // regex_match must cover the whole path, so a suffix added by mistake fails: "/ns1/data"
      // does not match "/ns1/data-" followed by a UUID.
      EXPECT_TRUE(std::regex_match(*got, std::regex(c.wantRegex))) << c.name << ": " << *got;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
      // The full text is compared, including how the offending value is echoed. In the long base
      // path case the path is 1 + 100000 + 2 = 100003 bytes, of which the message shows the first
      // 128: the slash and 127 letters.
      EXPECT_EQ(got.error().error_message(), c.error) << c.name;
    }
  }
}

// Without ensureUniqueDirectory the suffix is on, and each call draws a new UUID. Two calls with
// the same parameters therefore give different paths, so a caller cannot rebuild an earlier path
// by calling again.
TEST(RootDirectoryPathTest, SuffixIsFreshEveryCall) {
  auto params = Params({{"subPathPattern", "x"}});
  EXPECT_NE(*buildRootDirectoryPath(params, "v"), *buildRootDirectoryPath(params, "v"));
}

TEST(ValidateEfsPathRequirementsTest, LengthIsCountedInBytes) {
  // One slash and 99 letters make exactly 100 bytes, the longest length accepted, since the check
  // is "greater than 100".
  std::string exactly100 = "/" + std::string(99, 'a');
  EXPECT_TRUE(validateEfsPathRequirements(exactly100).has_value());
  auto tooLong = validateEfsPathRequirements(exactly100 + "a");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().error_message(),
            "Proposed path '" + exactly100 + "a' exceeds EFS limit of 100 characters");
  // 50 two-byte characters are 100 bytes; one more ASCII byte is too many.
  std::string multibyte;
  // Each round adds one character that takes two bytes in UTF-8. A check that counted characters
  // would see 50 here and also accept the longer string below.
  for (int i = 0; i < 50; ++i) multibyte += "\xc3\xa9";
  EXPECT_TRUE(validateEfsPathRequirements(multibyte).has_value());
  EXPECT_FALSE(validateEfsPathRequirements(multibyte + "/").has_value());
}

TEST(Get64LenHashTest, KnownDigests) {
  EXPECT_EQ(get64LenHash("").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This digest has the byte 0x01 (in "8f01cfea"), so it also proves that each byte is padded to
  // two digits. Without the padding the text would be shorter than 64 characters.
  EXPECT_EQ(get64LenHash("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The checks stop at the first failure, in the order base path, missing user, GID, UID; a case
// that breaks several rules expects the earliest message. An explicit ID of 0 counts as set,
// because absence is an empty optional and not a zero.
TEST(ValidateExistingAccessPointTest, Cases) {
  // Fills just the two fields that validateExistingAccessPoint reads; the rest keep their
  // defaults.
  auto ap = [](std::string root, std::optional<cloud::PosixUser> user) {
    cloud::AccessPoint a;
    a.AccessPointRootDir = std::move(root);
    a.PosixUser = user;
    return a;
  };
  // PosixUser is {Gid, Uid}.
  struct Case {
    std::string name;
    cloud::AccessPoint ap;
    std::string basePath;
    ExplicitOwnerIds explicitIds;
    std::string error;
  } cases[] = {
      {"empty base path", ap("/any", cloud::PosixUser{51000, 50500}), "", {}, ""},
      {"a prefix that is not a whole element",
       ap("/dynamic/x", cloud::PosixUser{50000, 50000}),
       "/dyn",
       {},
       "Access point found but has different base path than what's specified in storage class"},
      {"different base",
       ap("/other/x", cloud::PosixUser{50000, 50000}),
       "/dyn",
       {},
       "Access point found but has different base path than what's specified in storage class"},
      {"no user",
       ap("/dyn/x", std::nullopt),
       "dyn",
       {.uid = 1000},
       "Access point found but PosixUser is nil"},
      {"allocated gid below",
       ap("/x", cloud::PosixUser{49999, 50000}),
       "",
       {},
       "Access point found but its GID is outside the specified range"},
      {"allocated uid above",
       ap("/x", cloud::PosixUser{50000, 51001}),
       "",
       {},
       "Access point found but its UID is outside the specified range"},

      // Explicit IDs are compared, not range-checked; the other ID is still range-checked.
      {"explicit uid outside the range and equal",
       ap("/x", cloud::PosixUser{50000, 1000}),
       "",
       {.uid = 1000},
       ""},
      {"explicit gid outside the range and equal",
       ap("/x", cloud::PosixUser{1000, 50000}),
       "",
       {.gid = 1000},
       ""},
      {"both explicit and equal", ap("/x", cloud::PosixUser{0, 0}), "", {.uid = 0, .gid = 0}, ""},
      {"explicit uid differs",
       ap("/x", cloud::PosixUser{50000, 1001}),
       "",
       {.uid = 1000},
       "Access point found but its UID 1001 differs from the uid 1000 specified in storage class"},
      {"explicit uid differs even inside the range",
       ap("/x", cloud::PosixUser{50000, 50001}),
       "",
       {.uid = 50000},
       "Access point found but its UID 50001 differs from the uid 50000 specified in storage "
       "class"},
      {"explicit gid differs",
       ap("/x", cloud::PosixUser{1001, 50000}),
       "",
       {.gid = 1000},
       "Access point found but its GID 1001 differs from the gid 1000 specified in storage class"},
      {"explicit uid, allocated gid outside the range",
       ap("/x", cloud::PosixUser{7, 1000}),
       "",
       {.uid = 1000},
       "Access point found but its GID is outside the specified range"},
      {"explicit gid, allocated uid outside the range",
       ap("/x", cloud::PosixUser{1000, 7}),
       "",
       {.gid = 1000},
       "Access point found but its UID is outside the specified range"},
      {"GID reported before UID",
       ap("/x", cloud::PosixUser{2, 2}),
       "",
       {.uid = 1, .gid = 1},
       "Access point found but its GID 2 differs from the gid 1 specified in storage class"},
  };
  for (const auto& c : cases) {
    // The range is inclusive at both ends: the table accepts a GID of 50000 and of 51000, and
    // refuses a GID of 49999 and a UID of 51001.
    auto got = validateExistingAccessPoint(c.ap, c.basePath, 50000, 51000, c.explicitIds);
    // Success is mapped to an empty string, so one comparison covers both outcomes and an
    // unexpected error shows its text.
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.name;
  }
}

// Every spelling of a base path matches the root directory that was built from it, so a plain
// repeat of CreateVolume meets its own access point.
TEST(ValidateExistingAccessPointTest, BasePathSpellingsMatchTheirOwnRoot) {
  for (const std::string base : {"dyn", "/dyn", "./dyn", "//dyn", "dyn/.", "a/../dyn", "dyn/"}) {
    // There is no pattern, so the volume name is used without a random suffix and each spelling
    // here cleans to "/dyn/pvc-1". Validation must clean the base path in the same way: comparing
    // the raw "a/../dyn" with that root would refuse the access point.
    auto root = buildRootDirectoryPath(Params({{"basePath", base}}), "pvc-1");
    ASSERT_TRUE(root.has_value()) << base;
    cloud::AccessPoint ap;
    ap.AccessPointRootDir = *root;
    ap.PosixUser = cloud::PosixUser{50000, 50000};
    // The explicit IDs are left at their default, so both owner IDs are checked against the range,
    // and 50000 sits on its lower bound.
    EXPECT_TRUE(validateExistingAccessPoint(ap, base, 50000, 51000).has_value()) << base;
  }
}

// A shared prefix is not enough; the byte after it must be a slash. "/team-b" starts with "/team"
// but goes on with "-", so it is outside. The path with a NUL is built with an explicit length of
// 6, since a plain literal would stop at "/keep" and match.
TEST(IsAtOrBelowTest, ComparesWholeElements) {
  static const struct {
    std::string path, dir;
    bool want;
  } cases[] = {
      {"/team", "/team", true},       {"/team/x", "/team", true},
      {"/team-b", "/team", false},    {"/team", "/team/x", false},
      {"team//x/", "/team/.", true},  {"/a/../team/x", "team", true},
      {"/anything", "", true},        {"/", "/team", false},
      {"/nest/inner", "/nest", true}, {std::string("/keep\0", 6), "/keep", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAtOrBelow(c.path, c.dir), c.want) << c.path << " in " << c.dir;
  }
}

TEST(ReuseClientTokensTest, NamespaceSeparatesClaimsOfOneName) {
  auto a = reuseClientTokens("tenant-a", "data");
  auto b = reuseClientTokens("tenant-b", "data");
  ASSERT_TRUE(a && b);
  // Fixes the exact text that is hashed, namespace, slash, name. Changing it would change the
  // token of claims whose access points already exist, and they would no longer be found by it.
  EXPECT_EQ(a->current, get64LenHash("tenant-a/data").value());
  EXPECT_NE(a->current, b->current);
  // Earlier releases hashed the name alone.
  EXPECT_EQ(a->legacy, get64LenHash("data").value());
  // The older token is the same for both tenants, so a match on it alone does not tell whose
  // access point was found.
  EXPECT_EQ(a->legacy, b->legacy);
}

}  // namespace
}  // namespace vellomir::provision
