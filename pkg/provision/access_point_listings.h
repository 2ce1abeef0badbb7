// Lists a file system's access points once for every CreateVolume that waits for them.
//
// A file system holds up to 10,000 access points, ten DescribeAccessPoints pages; a burst of
// CreateVolume calls that each read them all would spend the API's throttle on listings.
// Instead, calls for one file system through one identity share listings: a call waits for the
// next listing that starts after it arrived, which is as fresh as one it would have made
// itself, and that one listing answers every call that was waiting when it started. At most
// one listing per file system and identity is in flight; calls that arrive meanwhile wait for
// the one after it. GIDs handed out by calls in flight are the allocator's business (see
// gid_allocator.h): a shared listing plus its reservations keeps GIDs unique.
//
// The listing runs on the thread of the waiting call with the latest deadline, under that
// call's context, so a caller in a hurry never cuts it short for the others. When the runner's
// cancellation cuts it short all the same, the other callers do not inherit the failure: they
// wait for a new listing. Any other failure (access denied, a missing file system, a throttle
// that outlasted the retries) is every waiting caller's answer.
//
// Example:
//   auto allocation = gidAllocator.Start(fsId);
//   auto listing = listings.List(ctx, cloud, roleArn, fsId);
//   if (!listing) return listingError(listing.error());
//   auto gid = gidAllocator.getNextGid(allocation, fsId, *listing, gidMin, gidMax);
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "pkg/cloud/cloud.h"
#include "pkg/provision/access_point_deletions.h"
#include "pkg/provision/gid_allocator.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::provision {

class AccessPointListings {
 public:
  // Listings are stamped in `allocator`'s order of events. A listing that overlapped one of
  // the DeleteAccessPoint calls `deletions` marks (when given) is read again, up to
  // kListingAttempts times in all; past that it fails.
  explicit AccessPointListings(GidAllocator& allocator,
                               const AccessPointDeletions* deletions = nullptr)
      : allocator_(allocator), deletions_(deletions) {}
  static constexpr int kListingAttempts = 3;
  AccessPointListings(const AccessPointListings&) = delete;
  AccessPointListings& operator=(const AccessPointListings&) = delete;

  // Every access point of `fsId` from a listing that started after this call, read through
  // `cloud`, which acts as `identity` (the role ARN; empty for the driver's own credentials).
  // Calls with another identity never share a listing, so each sees its own permissions.
  // Errors are the facade's, or `ctx`'s when it ends first.
  util::Result<AccessPointListing> List(const util::Context& ctx, cloud::Cloud& cloud,
                                        const std::string& identity, const std::string& fsId);

  // Listings read so far. For tests and benchmarks.
  uint64_t ListingsRead() const;
  // Calls of `identity` and `fsId` waiting for or running a listing. For tests.
  int Waiting(const std::string& identity, const std::string& fsId) const;

 private:
  using Key = std::pair<std::string, std::string>;  // identity, file system ID
  enum class Turn { kJoined, kRan, kGaveUp };

  struct Listing {
    std::multiset<util::Context::Clock::time_point> deadlines;  // one per waiting call
    bool done = false;
    bool cutShort = false;  // its runner's own context ended it: not the others' answer
    std::optional<util::Result<AccessPointListing>> result;
  };
  // The listings of one file system and identity.
  struct Queue {
    std::shared_ptr<Listing> running;  // in flight
    std::shared_ptr<Listing> next;     // waits for `running` to end
  };

  // Waits until `listing` is done (kJoined), running it when its turn comes (kRan). kGaveUp
  // when `ctx` ended first.
  Turn awaitOrRun(std::unique_lock<std::mutex>& lock, const Key& key,
                  const std::shared_ptr<Listing>& listing, const util::Context& ctx,
                  cloud::Cloud& cloud, const std::string& fsId);
  // Drops `listing` when its last waiter gave up before it started.
  void leave(const Key& key, const std::shared_ptr<Listing>& listing);

  // One listing, read again while it overlaps this process's own deletions.
  util::Result<std::vector<cloud::AccessPoint>> listOnce(const util::Context& ctx,
                                                         cloud::Cloud& cloud,
                                                         const std::string& fsId);

  GidAllocator& allocator_;
  const AccessPointDeletions* const deletions_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  // State below is guarded by mu_.
  std::map<Key, Queue> queues_;
  uint64_t listingsRead_ = 0;
};

}  // namespace vellomir::provision
