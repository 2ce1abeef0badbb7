/*
 * Hands out IDs for new access points so that overlapping creations in one file system do not
 * collide. An allocation begins with Start, then a listing is stamped with StartListing,
 * getNextGid picks and reserves a value, and Finish, reached through Allocation::Done, releases
 * the value or records it. Sequence numbers from one counter order these events, which lets a
 * listing be compared with creations that ended around it. The per-file-system state is shared
 * under one mutex, and the private helpers rely on their caller holding it. The free functions at
 * the end keep no state.
 */
#include "pkg/provision/gid_allocator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/log/log.h"

namespace vellomir::provision {

CreationOutcome creationOutcome(const util::Result<cloud::AccessPoint>& created) {
  if (created) return CreationOutcome::kCreated;
  return cloud::OutcomeUnknown(created.error()) ? CreationOutcome::kUnknown
                                                : CreationOutcome::kNotCreated;
}

// The number stored in `running` makes forgetIfIdle keep creations that finish after this point,
// until Finish removes it.
GidAllocator::Allocation GidAllocator::Start(const std::string& fsId) {
  std::lock_guard lock(mu);
  uint64_t seq = nextSeq_++;
  fileSystems_[fsId].running.insert(seq);
  return Allocation(this, fsId, seq);
}

// Both stamps are taken under one lock, so sequence order and clock reading describe the same
// moment.
ListingStart GidAllocator::StartListing() {
  std::lock_guard lock(mu);
  return {.seq = nextSeq_++, .time = now_()};
}

// State is looked up by the allocation's own fsId_; the `fsId` argument only feeds log and error
// text. Call this before Done, since afterwards no Finish would take the new value out of
// `pending`.
std::expected<int64_t, grpc::Status> GidAllocator::getNextGid(Allocation& allocation,
                                                              const std::string& fsId,
                                                              const AccessPointListing& listing,
                                                              int64_t gidMin, int64_t gidMax,
                                                              IdKind kind) {
  std::lock_guard lock(mu);
  VLOG(5, "Received getNextGid for fsId: {}, min: {}, max: {}", fsId, gidMin, gidMax);
  static const std::vector<cloud::AccessPoint> kNone;
  const auto& listed = listing.accessPoints ? *listing.accessPoints : kNone;
  std::vector<int64_t> used =
      kind == IdKind::kUid ? getUsedUids(listed) : getUsedGids(fsId, listed);

  FsState& fs = fileSystems_[allocation.fsId_];
  std::vector<int64_t> held = settleUnconfirmed(fs, listing);
  used.insert(used.end(), held.begin(), held.end());
  // This includes a value the same allocation got earlier, so a repeated call returns a different
  // one.
  used.insert(used.end(), fs.pending.begin(), fs.pending.end());
  // Creations that finished after the listing started may be missing from it. A listing older
  // than the allocation is judged from the allocation's start, what the records still cover.
  uint64_t since = std::min(allocation.startSeq_, listing.started.seq);
  for (const auto& [finishSeq, gid] : fs.finished) {
    if (finishSeq > since) used.push_back(gid);
  }

  auto gid = getNextUnusedGid(used, gidMin, gidMax);
  if (!gid) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL,
        fmt::format("Failed to locate a free GID for given file system: {}. Please create a new "
                    "storage class with a new file-system",
                    fsId)));
  }
  // The earlier reservation is given up only now, so a failed search leaves it in place. `pending`
  // and gid_ must change together, because Finish looks up gid_ there.
  if (allocation.gid_) fs.pending.erase(fs.pending.find(*allocation.gid_));
  allocation.gid_ = *gid;
  allocation.kind_ = kind;
  fs.pending.insert(*gid);
  return *gid;
}

// Needs mu held. A shown ID moves to `finished`, one absent past the grace is dropped, and the
// rest are returned as still taken.
std::vector<int64_t> GidAllocator::settleUnconfirmed(FsState& fs,
                                                     const AccessPointListing& listing) {
  if (fs.unconfirmed.empty()) return {};
  static const std::vector<cloud::AccessPoint> kNone;
  const auto& listed = listing.accessPoints ? *listing.accessPoints : kNone;
  std::vector<int64_t> gids, uids;
  for (const auto& ap : listed) {
    if (ap.PosixUser) {
      gids.push_back(ap.PosixUser->Gid);
      uids.push_back(ap.PosixUser->Uid);
    }
  }
  std::ranges::sort(gids);
  std::ranges::sort(uids);
  std::vector<int64_t> held;
  // The predicate also does the bookkeeping: true removes the entry, false keeps it after adding
  // its ID to `held`.
  std::erase_if(fs.unconfirmed, [&](const Unconfirmed& u) {
    const std::vector<int64_t>& sorted = u.kind == IdKind::kUid ? uids : gids;
    // A listing that started before the creation ended cannot tell what became of it.
    if (u.endSeq < listing.started.seq) {
      if (std::ranges::binary_search(sorted, u.gid)) {
        // It was made. Listings that started before now may still miss it, so it counts as
        // a creation that finished now.
        fs.finished.emplace_back(nextSeq_++, u.gid);
        return true;
      }
      // Age is measured to the listing's start, not to the present, so an old listing cannot free
      // an ID by being used late. With the five-minute grace, a listing started 299 s after the
      // creation ended still holds the ID; one at 300 s frees it.
      if (listing.started.time - u.endTime >= kUnknownOutcomeGrace) {
        LOG_INFO(
            "GID {} of an unanswered access point creation is free again: no access point "
            "holds it {} s after the creation",
            u.gid,
            std::chrono::duration_cast<std::chrono::seconds>(listing.started.time - u.endTime)
                .count());
        return true;
      }
    }
    held.push_back(u.gid);
    return false;
  });
  return held;
}

std::vector<int64_t> GidAllocator::UnconfirmedGids(const std::string& fsId) const {
  std::lock_guard lock(mu);
  std::vector<int64_t> gids;
  // Uses find because operator[] would insert an entry, which a const method cannot do.
  if (auto it = fileSystems_.find(fsId); it != fileSystems_.end()) {
    for (const auto& u : it->second.unconfirmed) gids.push_back(u.gid);
  }
  return gids;
}

// The ID leaves `pending` and enters `finished` or `unconfirmed` under one lock, so no concurrent
// getNextGid sees it in neither. For kNotCreated it is simply dropped.
void GidAllocator::Finish(const std::string& fsId, uint64_t startSeq, std::optional<int64_t> gid,
                          IdKind kind, CreationOutcome outcome) {
  std::lock_guard lock(mu);
  FsState& fs = fileSystems_[fsId];
  // The entry is there because Start inserted it and forgetIfIdle keeps the state while `running`
  // is not empty.
  fs.running.erase(fs.running.find(startSeq));
  if (gid) {
    fs.pending.erase(fs.pending.find(*gid));
    if (outcome == CreationOutcome::kCreated) fs.finished.emplace_back(nextSeq_++, *gid);
    if (outcome == CreationOutcome::kUnknown) {
      LOG_WARNING(
          "Access point creation in file system {} with GID {} got no answer; the GID stays "
          "taken until a listing shows whether the access point was made",
          fsId, *gid);
      fs.unconfirmed.push_back(
          {.gid = *gid, .kind = kind, .endSeq = nextSeq_++, .endTime = now_()});
    }
  }
  forgetIfIdle(fsId, fs);
}

void GidAllocator::forgetIfIdle(const std::string& fsId, FsState& fs) {
  // A finished creation matters only to allocations that started before it finished.
  uint64_t oldestRunning = fs.running.empty() ? UINT64_MAX : *fs.running.begin();
  // With allocations 4 and 9 running, a creation finished at 6 stays because 4 may have missed it;
  // once 4 ends, it goes. With none running, the UINT64_MAX bound clears the list.
  std::erase_if(fs.finished, [&](const auto& f) { return f.first < oldestRunning; });
  if (fs.running.empty() && fs.pending.empty() && fs.finished.empty() && fs.unconfirmed.empty()) {
    // `fs` dangles after this erase, so Finish makes this call its last step.
    fileSystems_.erase(fsId);
  }
}

std::vector<int64_t> getUsedGids(const std::string& fsId,
                                 const std::vector<cloud::AccessPoint>& accessPoints) {
  std::vector<int64_t> gids;
  for (const auto& ap : accessPoints) {
    if (ap.PosixUser) gids.push_back(ap.PosixUser->Gid);
  }
  // Only an empty input goes unreported: entries without a POSIX user are still news.
  if (!accessPoints.empty())
    VLOG(5, "Discovered used GIDs: [{}] for FS ID: {}", fmt::join(gids, " "), fsId);
  return gids;
}

std::vector<int64_t> getUsedUids(const std::vector<cloud::AccessPoint>& accessPoints) {
  std::vector<int64_t> uids;
  for (const auto& ap : accessPoints) {
    if (ap.PosixUser) uids.push_back(ap.PosixUser->Uid);
  }
  return uids;
}

util::Result<int64_t> getNextUnusedGid(const std::vector<int64_t>& usedGids, int64_t gidMin,
                                       int64_t gidMax) {
  // Compare as unsigned differences so extreme bounds cannot overflow.
  if (gidMax > gidMin && static_cast<uint64_t>(gidMax) - static_cast<uint64_t>(gidMin) >
                             static_cast<uint64_t>(cloud::AccessPointPerFsLimit)) {
    LOG_WARNING(
        "Requested GID range ({}:{}) exceeds EFS Access Point limit ({}) per Filesystem. Driver "
        "will use limited GID range ({}:{})",
        gidMin, gidMax, cloud::AccessPointPerFsLimit, gidMin,
        gidMin + cloud::AccessPointPerFsLimit);
    // For 100 to 10101 the difference is 10001, one over the limit of 10000, so the last candidate
    // becomes 10100.
    gidMax = gidMin + cloud::AccessPointPerFsLimit;
  }
  // Must come before the vector is sized: a reversed range such as 10 to 5 would turn into a huge
  // size_t.
  if (gidMin > gidMax) return util::Failf("allocator failed to find available GID");

  // One pass over the used list marks the range; one pass over the range finds the first gap.
  std::vector<bool> taken(static_cast<size_t>(gidMax - gidMin) + 1, false);
  for (int64_t gid : usedGids) {
    // IDs outside the range are skipped, as they would index past the flags; duplicates just set
    // the same flag again.
    if (gid >= gidMin && gid <= gidMax) taken[static_cast<size_t>(gid - gidMin)] = true;
  }
  for (int64_t gid = gidMin;; ++gid) {
    if (!taken[static_cast<size_t>(gid - gidMin)]) {
      VLOG(5, "Allocator found unused GID: {}", gid);
      return gid;
    }
    VLOG(5, "Allocator found GID which is already in use: {}, trying next one.", gid);
    // Leaving before the increment keeps `gid` from overflowing when gidMax is the largest
    // int64_t.
    if (gid == gidMax) break;
  }
  return util::Failf("allocator failed to find available GID");
}

}  // namespace vellomir::provision
