#include "pkg/provision/gid_allocator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/log/log.h"

namespace vellomir::provision {

GidAllocator::Allocation GidAllocator::Start(const std::string& fsId) {
  std::lock_guard lock(mu);
  FsState& fs = fileSystems_[fsId];
  uint64_t seq = fs.nextSeq++;
  fs.running.insert(seq);
  return Allocation(this, fsId, seq);
}

std::expected<int64_t, grpc::Status> GidAllocator::getNextGid(
    Allocation& allocation, const std::string& fsId,
    const std::vector<cloud::AccessPoint>& accessPoints, int64_t gidMin, int64_t gidMax) {
  std::lock_guard lock(mu);
  VLOG(5, "Received getNextGid for fsId: {}, min: {}, max: {}", fsId, gidMin, gidMax);
  std::vector<int64_t> used = getUsedGids(fsId, accessPoints);

  FsState& fs = fileSystems_[allocation.fsId_];
  used.insert(used.end(), fs.pending.begin(), fs.pending.end());
  for (const auto& [finishSeq, gid] : fs.finished) {
    if (finishSeq > allocation.startSeq_) used.push_back(gid);
  }

  auto gid = getNextUnusedGid(used, gidMin, gidMax);
  if (!gid) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL,
        fmt::format("Failed to locate a free GID for given file system: {}. Please create a new "
                    "storage class with a new file-system",
                    fsId)));
  }
  if (allocation.gid_) fs.pending.erase(fs.pending.find(*allocation.gid_));
  allocation.gid_ = *gid;
  fs.pending.insert(*gid);
  return *gid;
}

void GidAllocator::Finish(const std::string& fsId, uint64_t startSeq, std::optional<int64_t> gid,
                          bool created) {
  std::lock_guard lock(mu);
  FsState& fs = fileSystems_[fsId];
  fs.running.erase(fs.running.find(startSeq));
  if (gid) {
    fs.pending.erase(fs.pending.find(*gid));
    if (created) fs.finished.emplace_back(fs.nextSeq++, *gid);
  }
  // A finished creation matters only to allocations that started before it finished.
  uint64_t oldestRunning = fs.running.empty() ? UINT64_MAX : *fs.running.begin();
  std::erase_if(fs.finished, [&](const auto& f) { return f.first < oldestRunning; });
  if (fs.running.empty() && fs.pending.empty() && fs.finished.empty()) fileSystems_.erase(fsId);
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
    gidMax = gidMin + cloud::AccessPointPerFsLimit;
  }
  if (gidMin > gidMax) return util::Failf("allocator failed to find available GID");

  // One pass over the used list marks the range; one pass over the range finds the first gap.
  std::vector<bool> taken(static_cast<size_t>(gidMax - gidMin) + 1, false);
  for (int64_t gid : usedGids) {
    if (gid >= gidMin && gid <= gidMax) taken[static_cast<size_t>(gid - gidMin)] = true;
  }
  for (int64_t gid = gidMin;; ++gid) {
    if (!taken[static_cast<size_t>(gid - gidMin)]) {
      VLOG(5, "Allocator found unused GID: {}", gid);
      return gid;
    }
    VLOG(5, "Allocator found GID which is already in use: {}, trying next one.", gid);
    if (gid == gidMax) break;
  }
  return util::Failf("allocator failed to find available GID");
}

}  // namespace vellomir::provision
