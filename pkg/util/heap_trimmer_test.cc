#include "pkg/util/heap_trimmer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace vellomir::util {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // malloc is the sanitizer's, which glibc cannot trim
#else
constexpr bool kOwnAllocator = false;
#endif

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

constexpr size_t kBlock = 16 << 10;  // below malloc's mmap threshold: taken from an arena
constexpr size_t kBlocks = 1024;     // 16 MiB

// 16 MiB freed below a block that stays allocated, so free() cannot give it back by lowering
// the top of the heap: it stays resident until a trim.
class FreedBelowLiveBlock {
 public:
  FreedBelowLiveBlock() {
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(::operator new(kBlock)));
      std::memset(blocks.back(), 1, kBlock);
    }
    live_ = static_cast<char*>(::operator new(kBlock));
    std::memset(live_, 1, kBlock);
    for (char* b : blocks) ::operator delete(b);
  }
  ~FreedBelowLiveBlock() { ::operator delete(live_); }

 private:
  char* live_;
};

TEST(HeapTrimmerTest, TrimsOnlyWhenEnoughLiesFree) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
  FreedBelowLiveBlock freed;
  const int64_t before = ResidentBytes();

  EXPECT_FALSE(HeapTrimmer::TrimIfWorthIt(SIZE_MAX));
  EXPECT_GT(ResidentBytes(), before - int64_t{4 << 20}) << "trimmed below the threshold";

  EXPECT_TRUE(HeapTrimmer::TrimIfWorthIt(1 << 20));
  EXPECT_LT(ResidentBytes(), before - int64_t{8 << 20}) << "the freed 16 MiB stayed resident";
}

TEST(HeapTrimmerTest, ItsThreadTrimsAndStops) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
  FreedBelowLiveBlock freed;
  const int64_t before = ResidentBytes();
  auto trimmer = HeapTrimmer::Start(10ms, 1 << 20);
  ASSERT_TRUE(trimmer) << trimmer.error();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ResidentBytes() > before - int64_t{8 << 20} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(ResidentBytes(), before - int64_t{8 << 20}) << "the thread never trimmed";
  trimmer->reset();  // joins: the test ends only if the thread stops
}

// The destructor must wake the thread: a thread that slept its interval out would hold the
// test past its time-out.
TEST(HeapTrimmerTest, StopsWithoutWaitingForItsInterval) {
  auto trimmer = HeapTrimmer::Start(24h, 1 << 20);
  ASSERT_TRUE(trimmer) << trimmer.error();
  trimmer->reset();
}

}  // namespace
}  // namespace vellomir::util
