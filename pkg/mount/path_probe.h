// A time-bounded look at a mounted file system.
//
// statfs(2) of a mount point is the cheapest question that always reaches a file system's
// server: stat(2) may be answered from cached attributes (NFS for up to a minute, FUSE for its
// attr_timeout), which would judge a hung server healthy. On a server that stopped answering,
// the call waits (on a hard NFS mount, for ever; on FUSE, even through SIGKILL), so it runs on
// a thread of its own and the caller waits only as long as it chooses. A mount whose earlier
// probe is still waiting is reported hung at once, without another thread: a hung server holds
// one thread of the driver at most per mount.
//
// Probes are told apart by the mount in sight at the path (its identity in
// /proc/self/mountinfo), not by the path: once a hung mount is detached and a new one mounted at
// the same path, the new one gets a probe of its own, while the old call waits on.
//
// Example:
//   const PathProbe probe = ProbePath(target, std::chrono::seconds(3));
//   if (probe.health == PathHealth::kCorrupted) ... unmount it and mount again ...
//   if (probe.health == PathHealth::kHung) ... do not touch it on this thread ...
#pragma once

#include <chrono>
#include <string>

namespace vellomir::mount {

enum class PathHealth {
  kHealthy,    // statfs answered
  kCorrupted,  // the mount is dead: ENOTCONN, ESTALE or EIO
  kFailed,     // statfs failed otherwise (see error)
  kHung,       // no answer within the time allowed
};

struct PathProbe {
  PathHealth health = PathHealth::kHealthy;
  int error = 0;  // the errno of a corrupted or failed probe
  // How long the mount has been waited for: this probe's wait, or since the call still waiting
  // from an earlier probe of the same mount started.
  std::chrono::milliseconds waited{0};
};

// Whether `err` is what a mount whose server or transport is gone answers: the transport
// endpoint is not connected (a dead tunnel or FUSE server), a stale file handle (the export
// went away under an NFS client), or an I/O error.
bool IsCorruptedMountError(int err);

// Runs statfs(2) on `path` on a thread of its own and waits at most `timeout` for its answer.
// The call still waiting from an earlier probe of the mount now at `path` is waited for instead
// of a new one; a path with no mount (or when the table cannot be read) is told apart by path.
PathProbe ProbePath(const std::string& path, std::chrono::milliseconds timeout);

// What a probe found, for messages: "transport endpoint is not connected", "the file system has
// not answered for 3s", "healthy".
std::string Describe(const PathProbe& probe);

}  // namespace vellomir::mount
