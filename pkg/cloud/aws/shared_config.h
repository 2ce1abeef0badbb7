// The shared AWS config and credentials files (~/.aws/config, ~/.aws/credentials).
//
// Both are INI files. In the config file a profile's section is "[profile NAME]" (the default
// profile may also be "[default]"); in the credentials file it is "[NAME]". When both files
// give the same key for a profile, the credentials file wins, as in the AWS SDKs.
//
// Example:
//   Environment env = ProcessEnvironment();
//   auto profile = LoadProfile(SharedConfigPathsFrom(env), ProfileNameFrom(env));
//   if (profile && profile->found) region = profile->Get("region");
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::aws {

// Reads one environment variable; an unset variable reads as empty text. Tests pass their
// own table instead of touching the process environment.
using Environment = std::function<std::string(std::string_view name)>;
Environment ProcessEnvironment();

struct SharedConfigPaths {
  std::string config_file;       // AWS_CONFIG_FILE, else ~/.aws/config
  std::string credentials_file;  // AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
};
SharedConfigPaths SharedConfigPathsFrom(const Environment& env);

// AWS_PROFILE, else "default".
std::string ProfileNameFrom(const Environment& env);

// One profile's settings with lower-case keys ("region", "aws_access_key_id", "role_arn",
// "source_profile", "web_identity_token_file", "role_session_name", ...).
struct Profile {
  std::string name;
  bool found = false;  // whether either file has a section for it
  std::map<std::string, std::string> values;

  // The value of `key`, or empty text.
  std::string Get(std::string_view key) const;
};

// Sections of one INI text: section name (as written between the brackets, trimmed) to its
// keys. Lines starting with '#' or ';' are comments, as is the rest of a line from a '#' or
// ';' that follows white space. Indented lines under a key with an empty value (nested
// settings such as "s3 =") are skipped. A line that is neither a section, a key nor a comment
// is an error naming its line number; the line itself is not quoted, since it may hold a key.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
util::Result<IniSections> ParseIni(std::string_view text);

// Reads `name` from both files. A missing file counts as empty; a file that cannot be read
// or parsed is an error naming the file.
util::Result<Profile> LoadProfile(const SharedConfigPaths& paths, std::string_view name);

}  // namespace vellomir::aws
