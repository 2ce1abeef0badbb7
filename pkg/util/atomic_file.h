// Replacing a file's content so that readers see either the old or the new content, never a
// truncated mix, even if the process dies or the disk fills up half-way. The one exception is
// a file that is a mount point of its own (a single file bind-mounted, as a ConfigMap's subPath
// is): it cannot be replaced, only rewritten in place.
//
// Example:
//   auto file = util::AtomicFile::Create("/etc/amazon/efs/efs-utils.conf", 0666);
//   if (!file) return util::Fail(file.error());            // could not even start
//   if (auto w = file->Write(text); !w) return util::Fail(w.error());
//   if (auto c = file->Commit(); !c) return util::Fail(c.error());
//
// or in one call: util::WriteFileAtomically(path, text, 0666).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir::util {

// A new file beside the one it will replace. Nothing is visible at `path` until Commit; a file
// dropped without Commit is removed and `path` stays as it was.
class AtomicFile {
 public:
  // Opens the new file in the directory of `path`. When `path` exists, the new file will have
  // its permission bits (and its owner, where the process may set it); otherwise `modeIfNew`
  // less the process's file-creation mask. When `path` is a symbolic link to an existing file,
  // that file is the one replaced and the link stays. Errors read as "open PATH: reason".
  static Result<AtomicFile> Create(const std::string& path, mode_t modeIfNew);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends `content`. Errors read as "write PATH: reason".
  Result<void> Write(std::string_view content);
  // Flushes the content to disk and renames the new file over `path`; where `path` cannot be
  // replaced because it is a mount point (EBUSY, EXDEV), copies the content into it. Call once.
  Result<void> Commit();

 private:
  AtomicFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

  std::string target_;  // the file being replaced
  std::string temp_;    // the new file; empty once renamed or removed
  UniqueFd fd_;
};

// Removes from `dir` the temporary files that an AtomicFile left when its process ended
// between Create and Commit (a crash), once they are older than `minAge`: a younger one may be
// another process's write in progress. Best effort; returns how many it removed.
int RemoveStrayTempFiles(const std::string& dir,
                         std::chrono::seconds minAge = std::chrono::minutes(1));

// Create, Write and Commit in one call.
Result<void> WriteFileAtomically(const std::string& path, std::string_view content,
                                 mode_t modeIfNew);

}  // namespace vellomir::util
