// The mount helper's configuration directory, made usable before anything else needs it.
//
// The helper only ever reads /etc/amazon/efs. A deployment offers the configuration in a
// directory mounted from the host: the host's own /etc/amazon/efs (the legacy directory) or a
// directory of the driver's own (the preferred one). InitConfigDir points /etc/amazon/efs at
// the right one with a symbolic link, or makes a plain directory when neither is mounted.
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::efsutils {

// Leaves an existing `etcAmazonEfs` (directory, link to an existing target, any file) alone.
// Otherwise, when `preferredDir` or `legacyDir` exists, links `etcAmazonEfs` to `legacyDir` if
// that holds an "efs-utils.conf", else to `preferredDir` (even if only the legacy directory
// exists). With neither, creates `etcAmazonEfs` as a directory (mode 0755, parents included).
// Link targets are the texts given, not resolved. Errors:
//   unable to create symlink from '<etcAmazonEfs>' to '<target>': <reason>
//   unable to create directory at '<etcAmazonEfs>': <reason>
util::Result<void> InitConfigDir(const std::string& legacyDir, const std::string& preferredDir,
                                 const std::string& etcAmazonEfs);

}  // namespace vellomir::efsutils
