/*
 * Turns a per-file verbosity list into an ordered vector of patterns and finds the level for a
 * source path. Parse classifies each pattern once, as literal or glob and as base name or whole
 * path, so LevelFor only has to pick the string and the kind of comparison. Input order is kept
 * throughout, because the lookup stops at the first match.
 */
#include "pkg/log/vmodule.h"

#include <fnmatch.h>

#include <charconv>

namespace vellomir::log {
namespace {
constexpr std::string_view kSyntaxError = "syntax error: expect comma-separated list of filename=N";

// "pkg/driver/node.cc" -> "pkg/driver/node".
std::string_view StripExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a directory name is no extension: in "a.b/node" the dot is at 1 and the slash at 3,
  // so the path stays whole.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path;
  }
  return path.substr(0, dot);
}
}  // namespace

util::Result<VModule> VModule::Parse(std::string_view spec) {
  VModule result;
  while (!spec.empty()) {
    const size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    // Without a comma the rest must become empty to end the loop: npos + 1 wraps to 0, and
    // substr(0) would yield the same item forever.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;  // as from a trailing comma
    const size_t eq = item.find('=');
    // Refusing an empty value here is what makes digits.front() below valid.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size() ||
        item.find('=', eq + 1) != std::string_view::npos) {
      return util::Fail(util::Error(std::string(kSyntaxError)));
    }
    std::string_view digits = item.substr(eq + 1);
    if (digits.front() == '+') digits.remove_prefix(1);  // decimal only, as "010" means 10
    int level = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    // from_chars stops at the first non-digit, so "2x" is caught by the end check.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return util::Fail(util::Error(std::string(kSyntaxError)));
    }
    if (level < 0) return util::Failf("negative value for vmodule level");
    if (level == 0) continue;
    ModulePattern p;
    p.pattern = std::string(item.substr(0, eq));
    p.literal = p.pattern.find_first_of("\\*?[]") == std::string::npos;
    p.full_path = p.pattern.find('/') != std::string::npos;
    p.level = level;
    result.patterns_.push_back(std::move(p));
  }
  return result;
}

int VModule::LevelFor(std::string_view file) const {
  const std::string full(StripExtension(file));
  const size_t slash = full.rfind('/');
  const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  for (const ModulePattern& p : patterns_) {
    const std::string& name = p.full_path ? full : base;
    const bool match =
        p.literal ? name == p.pattern : fnmatch(p.pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
    if (match) return p.level;
  }
  return -1;
}

std::string VModule::String() const {
  std::string out;
  for (const ModulePattern& p : patterns_) {
    if (!out.empty()) out += ',';
    out += p.pattern + "=" + std::to_string(p.level);
  }
  return out;
}

}  // namespace vellomir::log
