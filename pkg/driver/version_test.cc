/*
 * Checks the two forms of the version record: the exact shape of the JSON text, and the patterns
 * of the stamped values. The second test needs a build stamped with real-looking values, as an
 * empty version or commit fails its pattern.
 */
#include "pkg/driver/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace vellomir::driver {
namespace {

TEST(VersionTest, JsonHasSevenKeysInOrderWithTwoSpaceIndent) {
  auto text = GetVersionJSON();
  ASSERT_TRUE(text.has_value());
  // Parsed into the ordered type, because a sorting one would hide a wrong key order.
  auto json = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"driverVersion", "gitCommit", "buildDate", "efsClientSource",
                                      "compilerVersion", "compiler", "platform"}));
  EXPECT_TRUE(text->starts_with("{\n  \"driverVersion\": \"")) << *text;
  // The text ends at the closing brace, with no newline after it.
  EXPECT_TRUE(text->ends_with("\"\n}")) << *text;
  EXPECT_EQ(json["efsClientSource"], "k8s");
}

TEST(VersionTest, StampedValuesHaveTheirForms) {
  VersionInfo v = GetVersion();
  // regex_match must cover the whole string, so "v1.2.3-rc1" fails.
  EXPECT_TRUE(std::regex_match(v.DriverVersion, std::regex(R"(v\d+\.\d+\.\d+)")))
      << v.DriverVersion;
  EXPECT_TRUE(std::regex_match(v.GitCommit, std::regex("[0-9a-f]{40}"))) << v.GitCommit;
  EXPECT_TRUE(std::regex_match(v.BuildDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << v.BuildDate;
  EXPECT_TRUE(std::regex_match(v.Platform, std::regex("linux/[a-z0-9]+"))) << v.Platform;
  EXPECT_FALSE(v.Compiler.empty());
}

}  // namespace
}  // namespace vellomir::driver
