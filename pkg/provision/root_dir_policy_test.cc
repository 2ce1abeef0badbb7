/*
 * Pins down the spellings, error texts and path rules of the root directory policy. One table
 * drives both the parameter parser and the tag reader with the same input, since they disagree on
 * absent and unknown values. The directory search starts from a list without a match, and each
 * later case adds a single entry to a fresh copy.
 */
#include "pkg/provision/root_dir_policy.h"

#include <gtest/gtest.h>

namespace vellomir::provision {
namespace {

TEST(OnDeleteTest, ParameterAndTag) {
  static const struct {
    std::optional<std::string> value;  // absent when nullopt
    std::optional<OnDelete> parameter;
    std::string error;
    std::optional<OnDelete> tag;
  } cases[] = {
      {std::nullopt, std::nullopt, "", OnDelete::kDelete},
      {"delete", OnDelete::kDelete, "", OnDelete::kDelete},
      {"retain", OnDelete::kRetain, "", OnDelete::kRetain},
      {"archive", OnDelete::kArchive, "", OnDelete::kArchive},
      {"Retain", std::nullopt,
       "Invalid value \"Retain\" for onDelete parameter: it must be delete, retain or archive",
       std::nullopt},
      {"", std::nullopt,
       "Invalid value \"\" for onDelete parameter: it must be delete, retain or archive",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value.value_or("<absent>");
    const std::string* value = c.value ? &*c.value : nullptr;
    auto parsed = parseOnDeleteParameter(value);
    // An empty error marks a row that must parse. The row with an empty value carries an error
    // text, so it takes the other branch.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << shown;
      // For the absent row this compares two empty optionals: parsing succeeded, but no choice was
      // given.
      EXPECT_EQ(*parsed, c.parameter) << shown;
    } else {
      ASSERT_FALSE(parsed.has_value()) << shown;
      EXPECT_EQ(parsed.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(parsed.error().error_message(), c.error);
    }
    // Runs for refused parameters too: "Retain" is an error above and nullopt here.
    EXPECT_EQ(onDeleteFromTag(value), c.tag) << shown;
  }
}

TEST(ArchivedDirectoryNameTest, UtcStamp) {
  // 2024-01-02T03:04:05Z
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
  EXPECT_EQ(ArchivedDirectoryName("pvc-1", when), "archived-pvc-1-20240102T030405Z");
}

TEST(FindAccessPointAtOrBelowTest, OnlyOtherAccessPointsAtOrBelow) {
  auto ap = [](std::string id, std::string root) {
    cloud::AccessPoint a;
    a.AccessPointId = std::move(id);
    a.AccessPointRootDir = std::move(root);
    return a;
  };
  const std::vector<cloud::AccessPoint> listed = {
      ap("fsap-self", "/team"), ap("fsap-sibling", "/team-b"), ap("fsap-parent", "/"),
      ap("fsap-unrelated", "/other/team")};
  // Nothing matches: "/team" is the caller's own entry, "/team-b" shares only leading text, "/"
  // lies above, and "/other/team" is elsewhere.
  EXPECT_EQ(findAccessPointAtOrBelow(listed, "fsap-self", "/team"), nullptr);

  auto shared = listed;
  // The trailing slash must not hide that this is the same directory.
  shared.push_back(ap("fsap-same", "/team/"));
  const cloud::AccessPoint* found = findAccessPointAtOrBelow(shared, "fsap-self", "/team");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->AccessPointId, "fsap-same");

  // Copies `listed`, not `shared`, where fsap-same would be found first.
  auto nested = listed;
  nested.push_back(ap("fsap-inner", "/team/inner"));
  found = findAccessPointAtOrBelow(nested, "fsap-self", "//team");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->AccessPointId, "fsap-inner");
}

}  // namespace
}  // namespace vellomir::provision
