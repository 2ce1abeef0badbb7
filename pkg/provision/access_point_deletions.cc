/*
 * Keeps committed access point IDs in a set and numbers removals with one counter, so that a mark
 * from RemovalsOf lets RemovalSince detect overlapping DeleteAccessPoint calls.
 */
#include "pkg/provision/access_point_deletions.h"

#include <utility>

namespace vellomir::provision {

void AccessPointDeletions::Commit(const std::string& accessPointId) {
  std::lock_guard lock(mu_);
  committed_.insert(accessPointId);
}

void AccessPointDeletions::Forget(const std::string& accessPointId) {
  std::lock_guard lock(mu_);
  committed_.erase(accessPointId);
}

bool AccessPointDeletions::Committed(const std::string& accessPointId) const {
  std::lock_guard lock(mu_);
  return committed_.contains(accessPointId);
}

AccessPointDeletions::Removal::Removal(AccessPointDeletions& owner, std::string fsId)
    : owner_(owner), fsId_(std::move(fsId)) {
  std::lock_guard lock(owner_.mu_);
  Removals& r = owner_.removals_[fsId_];
  r.lastStarted = ++owner_.seq_;
  ++r.inFlight;
}

AccessPointDeletions::Removal::~Removal() {
  std::lock_guard lock(owner_.mu_);
  // The entry stays at zero, as RemovalSince still reads its lastStarted.
  --owner_.removals_[fsId_].inFlight;
}

AccessPointDeletions::RemovalMark AccessPointDeletions::RemovalsOf(const std::string& fsId) const {
  std::lock_guard lock(mu_);
  auto it = removals_.find(fsId);
  return {.seq = seq_, .inFlight = it == removals_.end() ? 0 : it->second.inFlight};
}

bool AccessPointDeletions::RemovalSince(const std::string& fsId, const RemovalMark& before) const {
  // A call under way at the mark counts, though its number is not above before.seq.
  if (before.inFlight > 0) return true;
  std::lock_guard lock(mu_);
  auto it = removals_.find(fsId);
  // After a mark at seq 5, the next removal here gets at least 6, and 6 > 5.
  return it != removals_.end() && it->second.lastStarted > before.seq;
}

}  // namespace vellomir::provision
