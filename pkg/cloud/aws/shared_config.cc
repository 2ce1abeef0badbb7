/*
 * Finds and reads the AWS profile settings kept in the config and credentials files. An
 * `Environment` supplies the variables from which the two paths and the profile name are derived.
 * `LoadProfile` then reads each file, has `ParseIni` turn it into sections, and merges the
 * matching ones into one `Profile`. Later merges overwrite earlier ones key by key, so the order
 * of the merges is the precedence rule. There is no shared state; each load reads the files anew.
 */
#include "pkg/cloud/aws/shared_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/util/strings.h"

namespace vellomir::aws {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cuts an inline comment: '#' or ';' preceded by white space.
std::string_view StripInlineComment(std::string_view s) {
  // Starts at 1 because a mark needs a character before it: " x # y" is cut to " x ", while "a;b"
  // stays whole.
  for (size_t i = 1; i < s.size(); ++i) {
    if ((s[i] == '#' || s[i] == ';') && std::isspace(static_cast<unsigned char>(s[i - 1]))) {
      return s.substr(0, i);
    }
  }
  return s;
}

// HOME comes first, then the password database. Empty text means that neither gave a directory,
// including when the entry doesn't fit in `buf`.
std::string HomeDirectory(const Environment& env) {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  // getpwuid_r keeps this safe when other threads look up users at the same time.
  passwd pw;
  passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

// The file's text; an absent file reads as empty text.
util::Result<std::string> ReadOptionalFile(const std::string& path) {
  // An empty path is what `SharedConfigPathsFrom` leaves when no home directory is known, so it
  // counts as an absent file.
  if (path.empty()) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return util::Failf("cannot read {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return util::Failf("cannot read {}", path);
  return std::move(text).str();
}

// Marks the profile as found even if the section has no keys. An empty value also replaces an
// earlier one.
void Merge(const std::map<std::string, std::string>& values, Profile& profile) {
  profile.found = true;
  for (const auto& [k, v] : values) profile.values[k] = v;
}

// Whether a config-file section is "[profile NAME]", however many spaces separate the words.
bool NamesConfigProfile(std::string_view section, std::string_view name) {
  constexpr std::string_view kPrefix = "profile";
  // The size check also guards the index on the next line. "profile   dev" matches "dev";
  // "profiles" and a bare "dev" don't match.
  if (!section.starts_with(kPrefix) || section.size() == kPrefix.size()) return false;
  if (!std::isspace(static_cast<unsigned char>(section[kPrefix.size()]))) return false;
  return util::TrimSpace(section.substr(kPrefix.size())) == name;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

SharedConfigPaths SharedConfigPathsFrom(const Environment& env) {
  SharedConfigPaths paths{env("AWS_CONFIG_FILE"), env("AWS_SHARED_CREDENTIALS_FILE")};
  // The home directory is looked up only if a path is still missing, and each path falls back on
  // its own.
  if (paths.config_file.empty() || paths.credentials_file.empty()) {
    std::string home = HomeDirectory(env);
    if (!home.empty()) {
      if (paths.config_file.empty()) paths.config_file = home + "/.aws/config";
      if (paths.credentials_file.empty()) paths.credentials_file = home + "/.aws/credentials";
    }
  }
  return paths;
}

std::string ProfileNameFrom(const Environment& env) {
  std::string name = env("AWS_PROFILE");
  return name.empty() ? "default" : name;
}

// `key` must be in lower case, as `ParseIni` stores it. An absent key and an empty value look the
// same here; `values` tells them apart.
std::string Profile::Get(std::string_view key) const {
  auto it = values.find(std::string(key));
  return it == values.end() ? std::string() : it->second;
}

util::Result<IniSections> ParseIni(std::string_view text) {
  IniSections sections;
  std::map<std::string, std::string>* current = nullptr;
  bool in_nested = false;  // inside the indented lines of a key with an empty value
  int line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;

    std::string_view line = util::TrimSpace(raw);
    // Blank and comment lines leave `in_nested` as it is, so they don't end a nested block.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    bool indented = std::isspace(static_cast<unsigned char>(raw.front()));
    // Must precede the header and key checks, or the settings under "s3 =" would become keys of
    // the profile. Outside such a block, an indented "key = value" is parsed normally.
    if (in_nested && indented) continue;
    in_nested = false;

    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return util::Failf("line {}: section header without a closing ']'", line_number);
      }
      // A repeated header reopens the same section, where later keys overwrite earlier ones. The
      // pointer stays valid because adding to a std::map doesn't move its elements. Text after the
      // ']' is ignored.
      current = &sections[std::string(util::TrimSpace(line.substr(1, close - 1)))];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) {
      return util::Failf("line {}: expected \"[section]\" or \"key = value\" inside a section",
                         line_number);
    }
    std::string key = Lower(util::TrimSpace(line.substr(0, eq)));
    // The comment is cut before the test for an empty value, so "s3 = # note" also opens a nested
    // block.
    std::string_view value = util::TrimSpace(StripInlineComment(line.substr(eq + 1)));
    if (key.empty()) return util::Failf("line {}: key missing before '='", line_number);
    if (value.empty()) in_nested = true;
    (*current)[key] = std::string(value);
  }
  return sections;
}

// Either file failing to read or parse fails the whole load, even if the bad line belongs to
// another profile. A profile in neither file is no error: it comes back with `found` false.
util::Result<Profile> LoadProfile(const SharedConfigPaths& paths, std::string_view name) {
  Profile profile;
  profile.name = std::string(name);

  auto config_text = ReadOptionalFile(paths.config_file);
  if (!config_text) return util::Fail(config_text.error());
  auto config = ParseIni(*config_text);
  if (!config) {
    return util::Fail(util::Wrapf(config.error(), "cannot parse AWS config file {}: {}",
                                  paths.config_file, config.error()));
  }
  // "[default]" is the config file's older spelling of "[profile default]"; the newer wins.
  if (auto it = config->find("default"); name == "default" && it != config->end()) {
    Merge(it->second, profile);
  }
  for (const auto& [section, values] : *config) {
    if (NamesConfigProfile(section, name)) Merge(values, profile);
  }

  auto credentials_text = ReadOptionalFile(paths.credentials_file);
  if (!credentials_text) return util::Fail(credentials_text.error());
  auto credentials = ParseIni(*credentials_text);
  if (!credentials) {
    return util::Fail(util::Wrapf(credentials.error(), "cannot parse AWS credentials file {}: {}",
                                  paths.credentials_file, credentials.error()));
  }
  // The name is matched exactly here, with no "profile" prefix. Merging last lets the credentials
  // file override the config file.
  if (auto it = credentials->find(profile.name); it != credentials->end()) {
    Merge(it->second, profile);
  }
  return profile;
}

}  // namespace vellomir::aws
