// Finds a free POSIX group ID for a new access point of a file system.
//
// The access points themselves are the record of the GIDs in use. Because a CreateVolume reads
// the access point list before it allocates and creates the access point after, two concurrent
// calls for one file system could read the same list and get the same GID. The allocator
// closes that gap: an Allocation counts as used, besides the GIDs in the listing it was given,
// every GID handed out for that file system whose creation has not finished, every GID whose
// creation finished after the listing started (the listing may predate it), and every GID whose
// creation got no answer and has not shown up in a listing yet (the service may still carry it
// out). Nothing is kept once no allocation that could have missed it is still running.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cloud/cloud.h"

namespace vellomir::provision {

inline constexpr int64_t DefaultGidMin = 50000;
inline constexpr int64_t DefaultGidMax = 51000;

// When a listing started, in the allocator's order of events (see GidAllocator::StartListing).
struct ListingStart {
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point time{};
};

// Every access point of one file system, as one DescribeAccessPoints walk saw them.
struct AccessPointListing {
  std::shared_ptr<const std::vector<cloud::AccessPoint>> accessPoints;
  ListingStart started;
};

// The owner ID an allocation fills. Both kinds share one pool of values handed out; the
// listing's IDs of the kind allocated are the ones taken.
enum class IdKind {
  kGid,  // the GID (and the UID too when the class fixes neither)
  kUid,  // the UID of a class that fixes the GID
};

// What became of the access point creation an allocated GID was handed out for.
enum class CreationOutcome {
  kCreated,     // the access point exists with the GID
  kNotCreated,  // the service refused it, or it was never sent
  kUnknown,     // sent without an answer: the service may still carry it out
};

// The outcome a CreateAccessPoint result reports. An already-used client token counts as not
// created: the access point that holds it was made with a GID of its own.
CreationOutcome creationOutcome(const util::Result<cloud::AccessPoint>& created);

class GidAllocator {
 public:
  using Clock = std::chrono::steady_clock;
  class Allocation;

  // How long after an unanswered creation a listing that does not show its GID is believed.
  // The service finishes or drops a request well within this; until then the GID stays taken.
  static constexpr Clock::duration kUnknownOutcomeGrace = std::chrono::minutes(5);

  explicit GidAllocator(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // Starts one CreateVolume's allocation for `fsId`. Call it before the listing it will use
  // starts; the Allocation must outlive the access point creation.
  Allocation Start(const std::string& fsId);

  // Stamps the start of a listing. Call it before the listing's first request.
  ListingStart StartListing();

  // The lowest ID of [gidMin, gidMax] (at most AccessPointPerFsLimit + 1 values) that no
  // access point in `listing` uses as its ID of `kind`, and no concurrent or unanswered
  // creation uses. Errors are Internal statuses, ready for the caller. The ID stays reserved
  // by `allocation` until it is done, and past that while the creation's outcome is unknown.
  std::expected<int64_t, grpc::Status> getNextGid(Allocation& allocation, const std::string& fsId,
                                                  const AccessPointListing& listing, int64_t gidMin,
                                                  int64_t gidMax, IdKind kind = IdKind::kGid);

  // GIDs of `fsId` held for creations that got no answer. For tests and inspection.
  std::vector<int64_t> UnconfirmedGids(const std::string& fsId) const;

 private:
  // A creation sent without an answer, ended at `endSeq` / `endTime`.
  struct Unconfirmed {
    int64_t gid = 0;
    IdKind kind = IdKind::kGid;  // which ID of a listed access point shows it
    uint64_t endSeq = 0;
    Clock::time_point endTime{};
  };
  struct FsState {
    std::multiset<uint64_t> running;                     // start seq of running allocations
    std::multiset<int64_t> pending;                      // GIDs whose creation is under way
    std::vector<std::pair<uint64_t, int64_t>> finished;  // (finish seq, GID) of recent creations
    std::vector<Unconfirmed> unconfirmed;
  };
  void Finish(const std::string& fsId, uint64_t startSeq, std::optional<int64_t> gid, IdKind kind,
              CreationOutcome outcome);
  // Drops the unanswered creations `listing` settles and returns the IDs still held.
  std::vector<int64_t> settleUnconfirmed(FsState& fs, const AccessPointListing& listing);
  void forgetIfIdle(const std::string& fsId, FsState& fs);

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu;  // one lock over all allocations, across file systems
  // State below is guarded by mu.
  uint64_t nextSeq_ = 1;  // orders starts, listings and finished creations
  std::map<std::string, FsState> fileSystems_;
};

class GidAllocator::Allocation {
 public:
  Allocation(Allocation&& other) noexcept
      : allocator_(std::exchange(other.allocator_, nullptr)),
        fsId_(std::move(other.fsId_)),
        startSeq_(other.startSeq_),
        gid_(other.gid_),
        kind_(other.kind_) {}
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;
  Allocation& operator=(Allocation&&) = delete;
  // Without Done() the creation counts as not made: the GID is free again at once.
  ~Allocation() { Done(CreationOutcome::kNotCreated); }

  // Reports what became of the access point creation; later calls change nothing.
  void Done(CreationOutcome outcome) {
    if (allocator_) {
      std::exchange(allocator_, nullptr)->Finish(fsId_, startSeq_, gid_, kind_, outcome);
    }
  }

  // The GID handed out, if any.
  std::optional<int64_t> gid() const { return gid_; }

 private:
  friend class GidAllocator;
  Allocation(GidAllocator* allocator, std::string fsId, uint64_t startSeq)
      : allocator_(allocator), fsId_(std::move(fsId)), startSeq_(startSeq) {}

  GidAllocator* allocator_;
  std::string fsId_;
  uint64_t startSeq_;
  std::optional<int64_t> gid_;
  IdKind kind_ = IdKind::kGid;
};

// The GIDs of the access points that have a POSIX user, in list order, duplicates kept.
std::vector<int64_t> getUsedGids(const std::string& fsId,
                                 const std::vector<cloud::AccessPoint>& accessPoints);
// The same for the UIDs.
std::vector<int64_t> getUsedUids(const std::vector<cloud::AccessPoint>& accessPoints);

// The lowest GID of [gidMin, gidMax] not in `usedGids`; the range is limited to
// AccessPointPerFsLimit + 1 values.
util::Result<int64_t> getNextUnusedGid(const std::vector<int64_t>& usedGids, int64_t gidMin,
                                       int64_t gidMax);

}  // namespace vellomir::provision
