// The "vmodule" setting: per-file verbosity as a comma-separated list of pattern=N.
// A pattern is a glob (* ? [...]) matched against the source file's base name without its
// extension ("node" for pkg/driver/node.cc), or against the whole path without extension
// when the pattern holds a "/". The first matching pattern decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::log {

struct ModulePattern {
  std::string pattern;
  bool literal = false;  // no glob characters: plain comparison
  bool full_path = false;
  int level = 0;
};

class VModule {
 public:
  // Fails with "syntax error: expect comma-separated list of filename=N" or
  // "negative value for vmodule level". Patterns at level 0 are dropped: they change nothing.
  static util::Result<VModule> Parse(std::string_view spec);

  bool empty() const { return patterns_.empty(); }
  // The level the list gives `file` (a __FILE__ path), or -1 when no pattern matches.
  int LevelFor(std::string_view file) const;
  // The list as "pattern=N,..." (the dropped level-0 patterns are absent).
  std::string String() const;

 private:
  std::vector<ModulePattern> patterns_;
};

}  // namespace vellomir::log
