#include "pkg/cloud/role_cloud_cache.h"

#include <algorithm>

namespace vellomir::cloud {

RoleCloudCache::RoleCloudCache(CloudWithRoleFactory factory, size_t capacity)
    : factory_(std::move(factory)), capacity_(std::max<size_t>(capacity, 1)) {}

size_t RoleCloudCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool RoleCloudCache::WaitForBuild(std::unique_lock<std::mutex>& lock, const util::Context& ctx,
                                  const Key& key) {
  auto done = [&] { return !building_.contains(key); };
  if (ctx.HasDeadline()) {
    return built_.wait_until(lock, ctx.stop_token(), ctx.deadline(), done);
  }
  return built_.wait(lock, ctx.stop_token(), done);
}

void RoleCloudCache::Keep(const Key& key, std::shared_ptr<Cloud> cloud) {
  recency_.push_front(key);
  entries_.insert_or_assign(key, Entry{std::move(cloud), recency_.begin()});
  while (entries_.size() > capacity_) {
    // Requests still using a forgotten facade keep it alive until they end.
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
}

util::Result<std::shared_ptr<Cloud>> RoleCloudCache::Get(const util::Context& ctx,
                                                         const std::string& roleArn,
                                                         bool adaptiveRetryMode) {
  const Key key(roleArn, adaptiveRetryMode);
  std::unique_lock lock(mu_);
  while (true) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      recency_.splice(recency_.begin(), recency_, it->second.recency);
      return it->second.cloud;
    }
    if (!building_.contains(key)) break;
    // Another request builds this role's facade: one AssumeRole serves both. When that build
    // fails, the loop finds neither a facade nor a build and this request tries itself.
    if (!WaitForBuild(lock, ctx, key)) return util::Fail(ctx.Err());
  }

  building_.insert(key);
  lock.unlock();
  // The build may take seconds (a metadata probe): other roles are served meanwhile. The
  // guard ends the build on every way out, so waiters are never left waiting.
  struct BuildEnd {
    RoleCloudCache& cache;
    const Key& key;
    std::unique_lock<std::mutex>& lock;
    ~BuildEnd() {
      if (!lock.owns_lock()) lock.lock();
      cache.building_.erase(key);
      cache.built_.notify_all();
    }
  } end{*this, key, lock};
  auto made = factory_(ctx, roleArn, adaptiveRetryMode);
  lock.lock();
  if (made && *made != nullptr) Keep(key, *made);
  return made;
}

CloudWithRoleFactory CachingCloudWithRole(CloudWithRoleFactory factory, size_t capacity) {
  auto cache = std::make_shared<RoleCloudCache>(std::move(factory), capacity);
  return [cache](const util::Context& ctx, const std::string& roleArn, bool adaptiveRetryMode) {
    return cache->Get(ctx, roleArn, adaptiveRetryMode);
  };
}

}  // namespace vellomir::cloud
