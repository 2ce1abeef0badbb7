/*
 * Tests INI parsing, the merging of the two files, the choice of paths and profile name, and the
 * order in which a region is resolved. Variables come from in-memory tables made by `EnvOf`, so
 * the process environment doesn't affect the lookups. Tests that need real files use the
 * `SharedConfigFiles` fixture, which hands out two paths in a scratch directory and leaves it to
 * each test to create them.
 */
#include "pkg/cloud/aws/shared_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/cloud/aws/region.h"

namespace vellomir::aws {
namespace {

using ::testing::HasSubstr;

// The lambda owns its table, so the result may outlive the argument. A missing name reads as empty
// text, as with `ProcessEnvironment`.
Environment EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// A scratch directory with a config and a credentials file.
class SharedConfigFiles : public ::testing::Test {
 protected:
  // Only the directory is created; a file not written by the test is an absent one. The process id
  // keeps test processes running at the same time apart.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vellomir-shared-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    paths_ = {(dir_ / "config").string(), (dir_ / "credentials").string()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next load. An existing file is replaced.
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path dir_;
  SharedConfigPaths paths_;
};

// "Output=json" is indented but follows a key with a value, so it is parsed; the indented lines
// after "s3 =" are skipped. The ';' in the key id has no space before it and therefore stays.
TEST(ParseIniTest, CommentsWhitespaceAndNesting) {
  auto ini = ParseIni(R"(# leading comment
; another
[default]
region = eu-west-1   # trailing comment
  Output=json
s3 =
  max_concurrent_requests = 20
  addressing_style = path
aws_access_key_id=AKID;not-a-comment

[ profile   dev ]
region=us-east-2
)");
  ASSERT_TRUE(ini) << ini.error();
  const auto& def = ini->at("default");
  EXPECT_EQ(def.at("region"), "eu-west-1");
  EXPECT_EQ(def.at("output"), "json");  // keys are case-insensitive
  EXPECT_EQ(def.at("s3"), "");
  EXPECT_FALSE(def.contains("max_concurrent_requests"));
  EXPECT_EQ(def.at("aws_access_key_id"), "AKID;not-a-comment");
  // Only the outer spaces of a header are trimmed. The inner ones remain in the section name and
  // are dealt with later, when `LoadProfile` matches names.
  EXPECT_EQ(ini->at("profile   dev").at("region"), "us-east-2");
}

// Covers a line without '=', a key before any section, an unclosed header and an empty key. The
// numbers count from 1, and the first case checks that the message doesn't repeat the offending
// text.
TEST(ParseIniTest, BadLinesNameTheLineButNotItsText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[default]\nwJalrXUtnFEMI/K7MDENG\n", "line 2: expected"},
      {"key = value\n", "line 1: expected"},
      {"[default\n", "line 1: section header without a closing ']'"},
      {"[default]\n= value\n", "line 2: key missing"},
  };
  for (const auto& c : cases) {
    auto ini = ParseIni(c.text);
    ASSERT_FALSE(ini) << c.text;
    EXPECT_THAT(ini.error().message(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(ini.error().message(), ::testing::Not(HasSubstr("wJalr")));
  }
}

// For "default", region goes from us-west-1 to us-west-2 as "[profile default]" is merged over
// "[default]", and the key id is then added from the credentials file.
TEST_F(SharedConfigFiles, ProfilesMergeBothFiles) {
  Write(paths_.config_file, R"(
[default]
region = us-west-1
[profile default]
region = us-west-2
[profile dev]
region = eu-central-1
role_arn = arn:aws:iam::1:role/dev
source_profile = base
[dev]
region = ignored-in-config
)");
  Write(paths_.credentials_file, R"(
[default]
aws_access_key_id = AKIDDEFAULT
[dev]
region = from-credentials
)");
  auto def = LoadProfile(paths_, "default");
  ASSERT_TRUE(def) << def.error();
  EXPECT_TRUE(def->found);
  EXPECT_EQ(def->Get("region"), "us-west-2");
  EXPECT_EQ(def->Get("aws_access_key_id"), "AKIDDEFAULT");

  auto dev = LoadProfile(paths_, "dev");
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->Get("region"), "from-credentials");  // the credentials file wins
  // The credentials file has no `source_profile`, so the value from the config file survives: the
  // merge works per key, not per section.
  EXPECT_EQ(dev->Get("source_profile"), "base");

  auto none = LoadProfile(paths_, "nope");
  // An unknown profile is a successful load; callers must check `found`.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

TEST_F(SharedConfigFiles, MissingFilesAreEmptyBrokenOnesAreErrors) {
  auto profile = LoadProfile(paths_, "default");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->found);

  // The config file is still absent, so the error can only come from the credentials file, and its
  // path must appear in the message.
  Write(paths_.credentials_file, "[default]\nnot a setting\n");
  profile = LoadProfile(paths_, "default");
  ASSERT_FALSE(profile);
  EXPECT_THAT(profile.error().message(), HasSubstr(paths_.credentials_file));
}

TEST(SharedConfigPathsTest, FromEnvironment) {
  auto paths = SharedConfigPathsFrom(EnvOf({{"HOME", "/home/u"}}));
  EXPECT_EQ(paths.config_file, "/home/u/.aws/config");
  EXPECT_EQ(paths.credentials_file, "/home/u/.aws/credentials");
  // HOME is still set here, which shows that the explicit paths win over it.
  paths = SharedConfigPathsFrom(EnvOf({{"HOME", "/home/u"},
                                       {"AWS_CONFIG_FILE", "/etc/aws/config"},
                                       {"AWS_SHARED_CREDENTIALS_FILE", "/etc/aws/creds"}}));
  EXPECT_EQ(paths.config_file, "/etc/aws/config");
  EXPECT_EQ(paths.credentials_file, "/etc/aws/creds");
  EXPECT_EQ(ProfileNameFrom(EnvOf({})), "default");
  EXPECT_EQ(ProfileNameFrom(EnvOf({{"AWS_PROFILE", "dev"}})), "dev");
}

// Expects the preferred region first, then AWS_REGION, AWS_DEFAULT_REGION and finally the
// profile's region. Each case drops the source that won the one before, so the next in line shows
// through.
TEST_F(SharedConfigFiles, RegionResolutionOrder) {
  Write(paths_.config_file, "[profile dev]\nregion = from-config\n");
  std::map<std::string, std::string> files = {
      {"AWS_CONFIG_FILE", paths_.config_file},
      {"AWS_SHARED_CREDENTIALS_FILE", paths_.credentials_file},
      {"AWS_PROFILE", "dev"}};
  struct Case {
    const char* preferred;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"from-metadata", {{"AWS_REGION", "r"}, {"AWS_DEFAULT_REGION", "d"}}, "from-metadata"},
      {"", {{"AWS_REGION", "r"}, {"AWS_DEFAULT_REGION", "d"}}, "r"},
      {"", {{"AWS_DEFAULT_REGION", "d"}}, "d"},
      {"", {}, "from-config"},
  };
  for (const auto& c : cases) {
    auto env = files;
    // `insert` keeps existing entries, so a case can add variables but not replace the file paths
    // or the profile name.
    env.insert(c.env.begin(), c.env.end());
    EXPECT_EQ(ResolveRegion(c.preferred, EnvOf(env)), c.want) << c.want;
  }
  // With HOME at the scratch directory, the default credentials path is one that doesn't exist,
  // and the real user's files are never consulted. With no source left, the region is empty.
  EXPECT_EQ(ResolveRegion("", EnvOf({{"AWS_CONFIG_FILE", (dir_ / "absent").string()},
                                     {"HOME", dir_.string()}})),
            "");
}

}  // namespace
}  // namespace vellomir::aws
