/*
 * Keeps the mount helper's files in order in two ways: it copies static files into the
 * configuration directory, and it strips an obsolete option from tunnel files. Both list a
 * directory first and then handle the entries in name order, and both write through the atomic
 * file helpers. They differ on failure: copying stops at the first file that fails, while cleaning
 * logs a warning and goes on.
 */
#include "pkg/efsutils/efs_utils_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/util/atomic_file.h"
#include "pkg/util/posix.h"
#include "pkg/util/read_file.h"

namespace vellomir::efsutils {
namespace {

// The certificate the helper's tunnels verify the service with: a newer driver brings a newer
// one, so it is replaced even when present.
constexpr std::string_view kCertificateName = "efs-utils.crt";
constexpr std::string_view kTunnelFilePrefix = "stunnel-config.";
// Matched letter for letter, so "libwrap=no" without the spaces stays.
constexpr std::string_view kLibwrapOption = "libwrap = no";

// The names in `dir` ("." and ".." left out), sorted.
util::Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return util::Failf("open {}: {}", dir, util::ErrnoText(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on a failure, and only errno tells them apart. It is
  // therefore cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, because closedir may change errno.
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return util::Failf("readdir {}: {}", dir, util::ErrnoText(err));
  std::sort(names.begin(), names.end());
  return names;
}

// Adds a slash only where `dir` lacks one: "/a/" and "/a" both give "/a/x" for the name "x".
std::string JoinName(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

util::Result<void> copyWithoutOverwriting(const std::string& srcDir, const std::string& dstDir) {
  struct stat st {};
  // Checked before the listing, so a missing target directory is reported before any file is
  // handled.
  if (::stat(dstDir.c_str(), &st) != 0) {
    return util::Failf("stat {}: {}", dstDir, util::ErrnoText(errno));
  }
  auto names = ListDirectory(srcDir);
  if (!names) return util::Fail(names.error());

  for (const std::string& name : *names) {
    const std::string src = JoinName(srcDir, name);
    const std::string dst = JoinName(dstDir, name);
    // Only certain absence allows a copy: a file we cannot look at may well be a local change.
    const bool absent = ::stat(dst.c_str(), &st) != 0 && errno == ENOENT;
    if (absent) {
      LOG_INFO("Copying {} since it doesn't exist", dst);
    } else if (name == kCertificateName) {
      LOG_INFO("Copying {} ", dst);
    } else {
      LOG_INFO("Skip copying {} since it exists already", dst);
      continue;
    }
    if (auto copied = copyFile(src, dst); !copied) return copied;
  }
  return {};
}

util::Result<void> copyFile(const std::string& src, const std::string& dst) {
  // Opening a directory for reading succeeds; it is the first read that fails, and so a
  // sub-directory ends up as an error.
  util::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return util::Failf("open {}: {}", src, util::ErrnoText(errno));
  auto out = util::AtomicFile::Create(dst, 0666);
  if (!out) return util::Fail(out.error());
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Failf("read {}: {}", src, util::ErrnoText(errno));
    if (n == 0) break;
    if (auto written = out->Write({buf, static_cast<size_t>(n)}); !written) return written;
  }
  // The early returns above skip this step, so a source that fails half way does not replace
  // `dst`.
  return out->Commit();
}

util::Result<void> removeLibwrapOption(const std::string& stateDir) {
  // Done before the listing, so the names it removes are not among those handled below.
  util::RemoveStrayTempFiles(stateDir);  // of a rewrite an earlier run did not finish
  auto names = ListDirectory(stateDir);
  if (!names) {
    return util::Failf("error reading directory {}: {}", stateDir, names.error());
  }
  for (const std::string& name : *names) {
    if (!name.starts_with(kTunnelFilePrefix)) continue;
    const std::string path = JoinName(stateDir, name);
    if (auto cleaned = removeLibwrapFromFile(path); !cleaned) {
      LOG_WARNING("Error processing stunnel file {}: {}", path, cleaned.error());
    }
  }
  return {};
}

util::Result<void> removeLibwrapFromFile(const std::string& configFile) {
  auto content = util::ReadFile(configFile);
  if (!content) return util::Failf("failed to read stunnel config: {}", content.error());
  std::string& text = *content;
  size_t at = text.find(kLibwrapOption);
  // A clean file is left alone: no rewrite, no new timestamp, nothing to go wrong.
  if (at == std::string::npos) return {};
  // Only the option's 12 characters are cut. The line end stays, so a line that held nothing else
  // becomes an empty one. Each search resumes at the cut instead of at the front.
  do {
    text.erase(at, kLibwrapOption.size());
    at = text.find(kLibwrapOption, at);
  } while (at != std::string::npos);
  if (auto written = util::WriteFileAtomically(configFile, text, 0644); !written) {
    return util::Failf("failed to update stunnel config: {}", written.error());
  }
  return {};
}

}  // namespace vellomir::efsutils
