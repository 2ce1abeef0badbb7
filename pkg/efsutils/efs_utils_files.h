// The mount helper's files that the watchdog supervisor keeps in order at start-up: its static
// files (the CA certificate among them) and the tunnel configuration files that earlier mounts
// left behind. Every file is replaced atomically: a new file renamed over the old one, with
// the old one's permission bits.
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::efsutils {

// Copies each entry of `srcDir`, in name order, into `dstDir` when no file of that name is
// there yet; "efs-utils.crt" is copied even then. Each entry is logged ("Copying ...",
// "Skip copying ..."). A missing `dstDir`, an unreadable `srcDir` or the first failed copy is
// the error; entries after a failed one are not handled. A sub-directory fails its copy.
util::Result<void> copyWithoutOverwriting(const std::string& srcDir, const std::string& dstDir);

// Replaces (or creates, mode 0666 less the creation mask) `dst` with the content of `src`.
util::Result<void> copyFile(const std::string& src, const std::string& dst);

// Cleans every "stunnel-config.*" file of `stateDir` with removeLibwrapFromFile, in name order.
// A file that fails is logged as a warning and the others are still handled; only a directory
// that cannot be listed is an error ("error reading directory <stateDir>: <reason>").
util::Result<void> removeLibwrapOption(const std::string& stateDir);

// Removes every occurrence of the exact text "libwrap = no" from `configFile` and leaves the
// rest, line ends included, in place. A file without it is not touched at all. Errors:
//   failed to read stunnel config: <reason>
//   failed to update stunnel config: <reason>
util::Result<void> removeLibwrapFromFile(const std::string& configFile);

}  // namespace vellomir::efsutils
