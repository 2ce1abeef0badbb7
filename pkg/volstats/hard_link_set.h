// The files with several hard links that one usage walk has met, so each counts once.
//
// A tenant decides how many such files a volume holds, so the set is compact and capped: a
// file takes one 16-byte slot (device and inode) in open-addressed tables kept between 3/8
// and 3/4 full, and past `cap` files no more are remembered (Add answers kFull; the walk
// then counts such a file at each name it finds). The tables are split into shards with a
// lock each, so the walk's threads rarely wait for one another.
//
// Thread-safe. Memory is allocated as files arrive and freed with the set.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vellomir::volstats {

class HardLinkSet {
 public:
  enum class Added { kNew, kSeen, kFull };

  explicit HardLinkSet(size_t cap);
  HardLinkSet(const HardLinkSet&) = delete;
  HardLinkSet& operator=(const HardLinkSet&) = delete;

  // kNew the first time a file is added, kSeen afterwards, kFull for a new file past the cap.
  // Throws std::bad_alloc when a table cannot grow.
  Added Add(dev_t dev, ino_t ino);

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  // Bytes held by the tables.
  size_t BytesAllocated() const;

 private:
  struct Key {
    uint64_t dev;
    uint64_t ino;
  };
  struct Shard {
    mutable std::mutex mu;
    std::vector<Key> slots;    // guarded by mu; a power of two long, or empty
    size_t used = 0;           // guarded by mu
    bool hasEmptyKey = false;  // guarded by mu; {0, 0} marks a free slot, so it is kept here
  };
  static constexpr size_t kShardBits = 6;

  static void Grow(Shard& shard);

  const size_t cap_;
  std::atomic<size_t> size_{0};
  std::array<Shard, size_t{1} << kShardBits> shards_;
};

}  // namespace vellomir::volstats
