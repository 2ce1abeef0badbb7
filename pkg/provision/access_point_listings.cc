#include "pkg/provision/access_point_listings.h"

#include <vector>

#include "pkg/log/log.h"

namespace vellomir::provision {

util::Result<AccessPointListing> AccessPointListings::List(const util::Context& ctx,
                                                           cloud::Cloud& cloud,
                                                           const std::string& identity,
                                                           const std::string& fsId) {
  const Key key{identity, fsId};
  std::unique_lock lock(mu_);
  for (;;) {
    // Join the listing that has not started yet, or open it: either way it starts after now.
    Queue& queue = queues_[key];
    if (!queue.next) queue.next = std::make_shared<Listing>();
    std::shared_ptr<Listing> listing = queue.next;
    auto mine = listing->deadlines.insert(ctx.deadline());
    const Turn turn = awaitOrRun(lock, key, listing, ctx, cloud, fsId);
    listing->deadlines.erase(mine);
    if (turn == Turn::kGaveUp) {
      leave(key, listing);
      return util::Fail(ctx.Err());
    }
    if (turn == Turn::kJoined && listing->cutShort) {
      // The runner was cancelled; this call may still allow a listing of its own.
      if (ctx.Done()) return util::Fail(ctx.Err());
      continue;
    }
    return *listing->result;
  }
}

AccessPointListings::Turn AccessPointListings::awaitOrRun(
    std::unique_lock<std::mutex>& lock, const Key& key, const std::shared_ptr<Listing>& listing,
    const util::Context& ctx, cloud::Cloud& cloud, const std::string& fsId) {
  // The listing starts once the one before it ended, on the waiting call with the latest
  // deadline. The queue exists while `listing` is its running or next listing.
  auto myTurn = [&] {
    const Queue& queue = queues_.at(key);
    return !queue.running && queue.next == listing &&
           ctx.deadline() >= *listing->deadlines.rbegin();
  };
  auto ready = [&] { return listing->done || myTurn(); };
  while (!ready()) {
    bool woken = ctx.HasDeadline()
                     ? changed_.wait_until(lock, ctx.stop_token(), ctx.deadline(), ready)
                     : changed_.wait(lock, ctx.stop_token(), ready);
    if (!woken && ctx.Done()) return Turn::kGaveUp;
  }
  if (listing->done) return Turn::kJoined;

  Queue& queue = queues_.at(key);
  queue.running = listing;
  queue.next = nullptr;
  const size_t sharedBy = listing->deadlines.size();
  lock.unlock();
  // Network calls run without the lock, so other file systems and callers go on meanwhile.
  const ListingStart started = allocator_.StartListing();
  auto listed = listOnce(ctx, cloud, fsId);
  if (listed) {
    VLOG(5, "Listed {} access points of {} for {} CreateVolume calls", listed->size(), fsId,
         sharedBy);
  }
  lock.lock();

  if (listed) {
    listing->result = AccessPointListing{
        .accessPoints = std::make_shared<const std::vector<cloud::AccessPoint>>(std::move(*listed)),
        .started = started};
  } else {
    listing->result = util::Fail(listed.error());
    listing->cutShort = ctx.Done();
  }
  listing->done = true;
  ++listingsRead_;
  Queue& after = queues_.at(key);
  after.running = nullptr;
  if (!after.next) queues_.erase(key);
  changed_.notify_all();
  return Turn::kRan;
}

util::Result<std::vector<cloud::AccessPoint>> AccessPointListings::listOnce(
    const util::Context& ctx, cloud::Cloud& cloud, const std::string& fsId) {
  for (int attempt = 1;; ++attempt) {
    const AccessPointDeletions::RemovalMark before =
        deletions_ ? deletions_->RemovalsOf(fsId) : AccessPointDeletions::RemovalMark{};
    auto listed = cloud.ListAccessPoints(ctx, fsId);
    if (!listed || !deletions_ || !deletions_->RemovalSince(fsId, before)) return listed;
    if (attempt == kListingAttempts) {
      return util::Failf(
          "every one of {} listings of the access points of {} overlapped a deletion of this "
          "controller, which may have moved an access point past the page that held it; retry",
          kListingAttempts, fsId);
    }
    VLOG(4, "Listing the access points of {} again: a deletion overlapped the listing", fsId);
  }
}

void AccessPointListings::leave(const Key& key, const std::shared_ptr<Listing>& listing) {
  auto it = queues_.find(key);
  if (it == queues_.end() || it->second.next != listing) return;
  if (listing->deadlines.empty()) {
    // Nobody waits for it any more, and it never started.
    it->second.next = nullptr;
    if (!it->second.running) queues_.erase(it);
  } else {
    // The latest deadline may have left: another waiter's turn may have come.
    changed_.notify_all();
  }
}

uint64_t AccessPointListings::ListingsRead() const {
  std::lock_guard lock(mu_);
  return listingsRead_;
}

int AccessPointListings::Waiting(const std::string& identity, const std::string& fsId) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(Key{identity, fsId});
  if (it == queues_.end()) return 0;
  size_t waiting = 0;
  for (const auto& listing : {it->second.running, it->second.next}) {
    if (listing) waiting += listing->deadlines.size();
  }
  return static_cast<int>(waiting);
}

}  // namespace vellomir::provision
