// Facades for the roles that requests name, kept for the requests that follow.
//
// Building a facade for a role costs a metadata probe, a read of the AWS configuration and an
// AssumeRole, and a new facade starts with empty retry and throttling state. The cache keeps
// one facade per role ARN, so later requests for the same role reuse its credentials (which
// the credential layer renews before they expire) and its retry policies. It holds at most
// `capacity` roles and forgets the one used least recently first. A failed build is not kept:
// the next request for the role tries again.
//
// Example:
//   auto cache = std::make_shared<RoleCloudCache>(NewCloudWithRole);
//   auto cloud = cache->Get(ctx, "arn:aws:iam::111122223333:role/efs", true);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "pkg/cloud/cloud.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::cloud {

// Builds the facade for a role; NewCloudWithRole is the real one.
using CloudWithRoleFactory = std::function<util::Result<std::shared_ptr<Cloud>>(
    const util::Context& ctx, const std::string& roleArn, bool adaptiveRetryMode)>;

// Thread-safe.
class RoleCloudCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  explicit RoleCloudCache(CloudWithRoleFactory factory, size_t capacity = kDefaultCapacity);
  RoleCloudCache(const RoleCloudCache&) = delete;
  RoleCloudCache& operator=(const RoleCloudCache&) = delete;

  // The kept facade for the role, or a new one built with `ctx`. Concurrent calls for a role
  // that is being built wait for that build instead of building their own; a call whose
  // `ctx` ends while it waits fails with the context's error.
  util::Result<std::shared_ptr<Cloud>> Get(const util::Context& ctx, const std::string& roleArn,
                                           bool adaptiveRetryMode);

  // How many facades are kept.
  size_t size() const;

 private:
  using Key = std::pair<std::string, bool>;  // role ARN, adaptive retry mode
  struct Entry {
    std::shared_ptr<Cloud> cloud;
    std::list<Key>::iterator recency;  // its place in recency_
  };

  // Waits until no build of `key` is in progress; false when `ctx` ended first.
  bool WaitForBuild(std::unique_lock<std::mutex>& lock, const util::Context& ctx, const Key& key);
  // Keeps `cloud` as the most recently used, forgetting the least recently used beyond the
  // capacity. Requires mu_.
  void Keep(const Key& key, std::shared_ptr<Cloud> cloud);

  const CloudWithRoleFactory factory_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable_any built_;  // signalled whenever a build ends
  // State below is protected by mu_.
  std::list<Key> recency_;  // most recently used first
  std::map<Key, Entry> entries_;
  std::set<Key> building_;
};

// A factory that serves facades from a new RoleCloudCache over `factory`.
CloudWithRoleFactory CachingCloudWithRole(CloudWithRoleFactory factory,
                                          size_t capacity = RoleCloudCache::kDefaultCapacity);

}  // namespace vellomir::cloud
