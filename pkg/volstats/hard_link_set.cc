/*
 * Remembers (device, inode) pairs, with one count shared by all shards. Add hashes a pair, locks
 * the shard named by the top hash bits and probes its table linearly from the low bits. Only a
 * pair that is not found reserves room in the count, and only then may the table grow and the slot
 * be filled. Slots are never cleared, so a probe can stop at the first free one.
 */
#include "pkg/volstats/hard_link_set.h"

namespace vellomir::volstats {
namespace {

// A 64-bit mix (splitmix64's finaliser): inode numbers are often consecutive, and both the
// shard and the slot come from the hash.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr size_t kFirstSlots = 16;

}  // namespace

HardLinkSet::HardLinkSet(size_t cap) : cap_(cap) {}

HardLinkSet::Added HardLinkSet::Add(dev_t dev, ino_t ino) {
  const Key key{static_cast<uint64_t>(dev), static_cast<uint64_t>(ino)};
  const uint64_t hash = Mix(key.ino ^ Mix(key.dev));
  Shard& shard = shards_[hash >> (64 - kShardBits)];
  std::lock_guard lock(shard.mu);

  // Reserves room for one more file under the cap.
  auto reserve = [&] {
    // fetch_add returns the count before this file: with a cap of 5, the fifth sees 4 and stays,
    // the next sees 5 and is undone.
    if (size_.fetch_add(1, std::memory_order_relaxed) < cap_) return true;
    size_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  };

  if (key.dev == 0 && key.ino == 0) {
    if (shard.hasEmptyKey) return Added::kSeen;
    if (!reserve()) return Added::kFull;
    // This file counts towards the cap but takes no slot, so `used` stays as it is.
    shard.hasEmptyKey = true;
    return Added::kNew;
  }

  if (!shard.slots.empty()) {
    const size_t mask = shard.slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Key& slot = shard.slots[i];
      if (slot.dev == key.dev && slot.ino == key.ino) return Added::kSeen;
      if (slot.dev == 0 && slot.ino == 0) break;
    }
  }
  if (!reserve()) return Added::kFull;
  // At most 3/4 full, so a probe always meets a free slot.
  if ((shard.used + 1) * 4 > shard.slots.size() * 3) {
    // With 16 slots the twelfth file still fits (48 > 48 is false); the thirteenth doubles the
    // table. An empty table grows here too.
    try {
      Grow(shard);
    } catch (...) {
      // Nothing was stored, so the reservation goes back.
      size_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }
  // Growing changes the mask and moves keys, so the probe starts afresh.
  const size_t mask = shard.slots.size() - 1;
  size_t i = hash & mask;
  while (shard.slots[i].dev != 0 || shard.slots[i].ino != 0) i = (i + 1) & mask;
  shard.slots[i] = key;
  ++shard.used;
  return Added::kNew;
}

void HardLinkSet::Grow(Shard& shard) {
  std::vector<Key> bigger(shard.slots.empty() ? kFirstSlots : shard.slots.size() * 2, Key{0, 0});
  const size_t mask = bigger.size() - 1;
  for (const Key& key : shard.slots) {
    if (key.dev == 0 && key.ino == 0) continue;
    size_t i = Mix(key.ino ^ Mix(key.dev)) & mask;
    while (bigger[i].dev != 0 || bigger[i].ino != 0) i = (i + 1) & mask;
    bigger[i] = key;
  }
  shard.slots.swap(bigger);
}

size_t HardLinkSet::BytesAllocated() const {
  size_t bytes = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    bytes += shard.slots.capacity() * sizeof(Key);
  }
  return bytes;
}

}  // namespace vellomir::volstats
