#include "pkg/efsutils/config_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/util/posix.h"

namespace vellomir::efsutils {
namespace {

// Whether a status lookup (symbolic links followed) succeeds. A failed lookup only chooses a
// branch below; it is never an error of its own.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

util::Result<void> Symlink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
    return util::Failf("unable to create symlink from '{}' to '{}': {}", linkPath, target,
                       util::ErrnoText(errno));
  }
  return {};
}

// Creates `path` and its missing parents, each with mode 0755 less the creation mask; an
// existing directory is fine. The error is the system's text for the step that failed.
util::Result<void> MakeDirectories(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return util::Fail(util::Error(util::ErrnoText(errno)));
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail(util::Error(util::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return util::Fail(util::Error(util::ErrnoText(ENOTDIR)));
  return {};
}

}  // namespace

util::Result<void> InitConfigDir(const std::string& legacyDir, const std::string& preferredDir,
                                 const std::string& etcAmazonEfs) {
  if (Exists(etcAmazonEfs)) {
    LOG_INFO("Symlink or directory exists at '{}', no need to create one", etcAmazonEfs);
    return {};
  }

  if (Exists(preferredDir) || Exists(legacyDir)) {
    // A legacy directory that already holds a configuration is the host's own, in use by
    // mounts made outside the driver: keep using it.
    if (Exists(legacyDir + "/efs-utils.conf")) {
      if (auto linked = Symlink(legacyDir, etcAmazonEfs); !linked) return linked;
      LOG_INFO("Pre-existing config files are being used from '{}'", legacyDir);
      return {};
    }
    LOG_INFO("Creating symlink from '{}' to '{}'", etcAmazonEfs, preferredDir);
    return Symlink(preferredDir, etcAmazonEfs);
  }

  LOG_INFO("Mounted directories do not exist, creating directory at '{}'", etcAmazonEfs);
  if (auto made = MakeDirectories(etcAmazonEfs); !made) {
    return util::Failf("unable to create directory at '{}': {}", etcAmazonEfs, made.error());
  }
  return {};
}

}  // namespace vellomir::efsutils
