#include "pkg/volstats/hard_link_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vellomir::volstats {
namespace {

using Added = HardLinkSet::Added;

// Each file is new once and seen afterwards, across growth of the tables and on every device,
// the all-zero identity included (it marks free slots inside the tables).
TEST(HardLinkSetTest, RemembersEveryFileOnce) {
  HardLinkSet set(1'000'000);
  for (dev_t dev : {0, 1, 64}) {
    for (ino_t ino = 0; ino < 20'000; ++ino) ASSERT_EQ(set.Add(dev, ino), Added::kNew) << ino;
  }
  for (dev_t dev : {0, 1, 64}) {
    for (ino_t ino = 0; ino < 20'000; ++ino) ASSERT_EQ(set.Add(dev, ino), Added::kSeen) << ino;
  }
  EXPECT_EQ(set.size(), 60'000u);
  // 16 bytes a slot, at most 3/4 of them used: within 16 / (3/8) bytes a file however the
  // files spread over the shards (tables double, so a fresh one is just over 3/8 full).
  EXPECT_LE(set.BytesAllocated(), 60'000u * 16 * 8 / 3 + 64 * 16 * 16);
}

// Past the cap new files are refused while those already in stay recognised; many threads
// adding the same files at once agree on exactly one kNew each, and on exactly `cap` in all.
TEST(HardLinkSetTest, CapHoldsUnderConcurrency) {
  constexpr size_t kCap = 5'000;
  constexpr ino_t kFiles = 8'000;
  HardLinkSet set(kCap);
  std::atomic<size_t> added{0}, full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (ino_t ino = 1; ino <= kFiles; ++ino) {
        switch (set.Add(7, ino)) {
          case Added::kNew:
            ++added;
            break;
          case Added::kFull:
            ++full;
            break;
          case Added::kSeen:
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), kCap);
  EXPECT_EQ(set.size(), kCap);
  EXPECT_GE(full.load(), kFiles - kCap);
  size_t known = 0;
  for (ino_t ino = 1; ino <= kFiles; ++ino) known += set.Add(7, ino) == Added::kSeen ? 1 : 0;
  EXPECT_EQ(known, kCap);
}

}  // namespace
}  // namespace vellomir::volstats
