// The access point deletions this controller has committed to, and the turn each file system
// gives to the question "does another volume still use this root directory?".
//
// A DeleteVolume commits once it has described the access point and found it to be the
// volume's; the commitment holds until the access point is gone, across failed attempts and
// the side-car's retries, since the volume is on its way out until then:
//   - reuseAccessPoint never hands such an access point to a new volume: the next attempt of
//     the deletion would remove it, and with it the new volume's data;
//   - the decision whether a root directory still has users ignores it, so sharers deleted at
//     once do not each keep the directory for the other and leave it with no owner.
// That decision runs one at a time per file system (DecisionLocks, keyed by file system ID),
// so of the sharers deleted at once the last to decide sees all others committed.
//
// It also marks this process's DeleteAccessPoint calls per file system, so that a listing of
// the file system that overlapped one can be read again: the service's NextToken is opaque, and
// its documentation does not say that a deletion between two pages leaves the later pages
// where they were, so an access point could be skipped.
//
// Commitments live in this process only: a restarted controller, or a second one, does not
// see them (see docs/operating.md).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "pkg/provision/lock_manager.h"

namespace vellomir::provision {

class AccessPointDeletions {
 public:
  // The access point's deletion has started: it stays committed until Forget.
  void Commit(const std::string& accessPointId);
  // The access point is gone (or was never this process's to delete).
  void Forget(const std::string& accessPointId);
  bool Committed(const std::string& accessPointId) const;

  // One root directory decision at a time per file system ID.
  LockManagerMap& DecisionLocks() { return decisions_; }

  // Where the DeleteAccessPoint calls of a file system stood at one moment.
  struct RemovalMark {
    uint64_t seq = 0;  // the process-wide count of calls started by then
    int inFlight = 0;  // the file system's calls under way then
  };
  // Counts a DeleteAccessPoint call of `fsId` as under way while it lives.
  class Removal {
   public:
    Removal(AccessPointDeletions& owner, std::string fsId);
    ~Removal();
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;

   private:
    AccessPointDeletions& owner_;
    std::string fsId_;
  };
  RemovalMark RemovalsOf(const std::string& fsId) const;
  // Whether a DeleteAccessPoint call of `fsId` ran at some time since `before` was taken.
  bool RemovalSince(const std::string& fsId, const RemovalMark& before) const;

 private:
  struct Removals {
    uint64_t lastStarted = 0;  // seq of the latest call started
    int inFlight = 0;
  };

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::set<std::string> committed_;
  uint64_t seq_ = 0;
  std::map<std::string, Removals> removals_;  // one entry per file system ever deleted from
  LockManagerMap decisions_;
};

}  // namespace vellomir::provision
