#pragma once

// A fresh directory for one test, removed with everything in it when the test ends.
// ctest runs test cases in parallel processes, so fixed names under /tmp collide: one case's
// clean-up would delete another's files mid-run.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vellomir::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vellomir-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();  // no test can go on without it
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vellomir::test
