/*
 * Pins down how settings are parsed and checked, by calling the functions directly with literal
 * arguments and no driver. Tag parsing is covered by a table of texts and expected maps, the
 * opt-in functions by one call for each case of interest. Refused limits need a death test,
 * because the code under test exits the process.
 */
#include "pkg/driver/settings.h"

#include <gtest/gtest.h>

namespace vellomir::driver {
namespace {

TEST(ParseTagsFromStrTest, Cases) {
  struct Case {
    std::string text;
    TagMap want;
  } cases[] = {
      {"", {}},
      {"environment:prod region:us-east-1", {{"environment", "prod"}, {"region", "us-east-1"}}},
      {"a:b:c", {{"a", "b"}}},
      {"site:a\\:b", {{"site", "a:b"}}},
      {"a", {{"a", ""}}},
      {"a:1  b:2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"k:v k:w", {{"k", "w"}}},
      {"tab\tkey:v", {{"tab\tkey", "v"}}},
      {"back\\slash:v", {{"back\\slash", "v"}}},
      // A trailing backslash while reading makes the whole text unusable...
      {"good:1 bad:value\\", {}},
      {"bad\\", {}},
      // ...unless a second colon already ended the piece.
      {"good:1 ok:value:\\", {{"good", "1"}, {"ok", "value"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTagsFromStr(c.text), c.want) << c.text;
}

TEST(SettingsTest, NodeCapabilities) {
  EXPECT_TRUE(SetNodeCapOptInFeatures(false).empty());
  EXPECT_EQ(SetNodeCapOptInFeatures(true),
            (NodeCapabilityTypes{csi::v1::NodeServiceCapability::RPC::GET_VOLUME_STATS,
                                 csi::v1::NodeServiceCapability::RPC::VOLUME_CONDITION}));
}

// The values 0 and -5 would end the process if opted in, so these calls also show that the flag is
// looked at before the value.
TEST(SettingsTest, LimitsWithoutOptInAreIgnored) {
  EXPECT_EQ(getMaxInflightMountCalls(false, 0), -1);
  EXPECT_EQ(getMaxInflightMountCalls(false, 7), -1);
  EXPECT_EQ(getMaxInflightMountCalls(true, 7), 7);
  EXPECT_EQ(getVolumeAttachLimit(false, -5), 0);
  EXPECT_EQ(getVolumeAttachLimit(false, 16), 0);
  EXPECT_EQ(getVolumeAttachLimit(true, 16), 16);
}

// EXPECT_EXIT runs each call in a child process, so the exit does not stop the test run. The text
// is matched against the child's stderr, so the error must be written there before the process
// ends, and rewording a message in settings.cc means changing it here too.
TEST(SettingsDeathTest, OptedInLimitsMustBePositive) {
  EXPECT_EXIT(getMaxInflightMountCalls(true, 0), testing::ExitedWithCode(1),
              "Fatal error: maxInflightMountCalls must be greater than 0 when "
              "maxInflightMountCallsOptIn is true!");
  EXPECT_EXIT(getVolumeAttachLimit(true, -5), testing::ExitedWithCode(1),
              "Fatal error: volumeAttachLimit must be greater than 0 when "
              "volumeAttachLimitOptIn is true!");
}

}  // namespace
}  // namespace vellomir::driver
