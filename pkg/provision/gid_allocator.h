// Finds a free POSIX group ID for a new access point of a file system.
//
// The access points themselves are the record of the GIDs in use. Because a CreateVolume reads
// the access point list before it allocates and creates the access point after, two concurrent
// calls for one file system could read the same list and get the same GID. The allocator
// closes that gap: an Allocation counts as used, besides the GIDs in the list it was given,
// every GID handed out for that file system whose creation has not finished, and every GID
// whose creation finished after the allocation started (its list may predate it). Nothing is
// kept once no allocation that could have missed it is still running.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cloud/cloud.h"

namespace vellomir::provision {

inline constexpr int64_t DefaultGidMin = 50000;
inline constexpr int64_t DefaultGidMax = 51000;

class GidAllocator {
 public:
  class Allocation;

  // Starts one CreateVolume's allocation for `fsId`. Call it before the access point list is
  // read; the Allocation must outlive the access point creation.
  Allocation Start(const std::string& fsId);

  // The lowest GID of [gidMin, gidMax] (at most 1001 values) that no access point in
  // `accessPoints` and no concurrent allocation uses. Errors are Internal statuses, ready for
  // the caller. The GID stays reserved by `allocation` until it finishes.
  std::expected<int64_t, grpc::Status> getNextGid(
      Allocation& allocation, const std::string& fsId,
      const std::vector<cloud::AccessPoint>& accessPoints, int64_t gidMin, int64_t gidMax);

 private:
  struct FsState {
    uint64_t nextSeq = 1;
    std::multiset<uint64_t> running;                     // start seq of running allocations
    std::multiset<int64_t> pending;                      // GIDs whose creation is under way
    std::vector<std::pair<uint64_t, int64_t>> finished;  // (finish seq, GID) of recent creations
  };
  void Finish(const std::string& fsId, uint64_t startSeq, std::optional<int64_t> gid, bool created);

  std::mutex mu;  // one lock over all allocations, across file systems
  std::map<std::string, FsState> fileSystems_;
};

class GidAllocator::Allocation {
 public:
  Allocation(Allocation&& other) noexcept
      : allocator_(std::exchange(other.allocator_, nullptr)),
        fsId_(std::move(other.fsId_)),
        startSeq_(other.startSeq_),
        gid_(other.gid_) {}
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;
  Allocation& operator=(Allocation&&) = delete;
  // Without Done(true) the creation counts as failed: the GID is free again at once.
  ~Allocation() { Done(false); }

  // Reports the access point creation finished; `created` when it now exists.
  void Done(bool created) {
    if (allocator_) std::exchange(allocator_, nullptr)->Finish(fsId_, startSeq_, gid_, created);
  }

 private:
  friend class GidAllocator;
  Allocation(GidAllocator* allocator, std::string fsId, uint64_t startSeq)
      : allocator_(allocator), fsId_(std::move(fsId)), startSeq_(startSeq) {}

  GidAllocator* allocator_;
  std::string fsId_;
  uint64_t startSeq_;
  std::optional<int64_t> gid_;
};

// The GIDs of the access points that have a POSIX user, in list order, duplicates kept.
std::vector<int64_t> getUsedGids(const std::string& fsId,
                                 const std::vector<cloud::AccessPoint>& accessPoints);

// The lowest GID of [gidMin, gidMax] not in `usedGids`; the range is limited to
// AccessPointPerFsLimit + 1 values.
util::Result<int64_t> getNextUnusedGid(const std::vector<int64_t>& usedGids, int64_t gidMin,
                                       int64_t gidMax);

}  // namespace vellomir::provision
