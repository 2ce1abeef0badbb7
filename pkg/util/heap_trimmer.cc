/*
 * Start runs Loop on a thread that alternates between a timed wait and a trim check until the
 * destructor requests a stop and joins it.
 */
#include "pkg/util/heap_trimmer.h"

#include <malloc.h>

#include <system_error>

namespace vellomir::util {

Result<std::unique_ptr<HeapTrimmer>> HeapTrimmer::Start(std::chrono::milliseconds interval,
                                                        size_t minFreeBytes) {
  std::unique_ptr<HeapTrimmer> trimmer(new HeapTrimmer(interval, minFreeBytes));
  try {
    // The raw pointer stays valid when the unique_ptr is returned: the object itself never moves.
    trimmer->thread_ = std::jthread([t = trimmer.get()](std::stop_token stop) { t->Loop(stop); });
  } catch (const std::system_error& e) {
    return Failf("cannot start the thread that gives free memory back: {}", e.what());
  }
  return trimmer;
}

HeapTrimmer::~HeapTrimmer() {
  thread_.request_stop();
  // Not joinable when Start could not create the thread.
  if (thread_.joinable()) thread_.join();
}

bool HeapTrimmer::TrimIfWorthIt(size_t minFreeBytes) {
  // Counts the free chunks of every arena under its lock: microseconds for the driver's heap.
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < minFreeBytes) return false;
  ::malloc_trim(0);
  return true;
}

void HeapTrimmer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    // The predicate is always false, so only the timeout or a stop ends the wait.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    TrimIfWorthIt(minFreeBytes_);
  }
}

}  // namespace vellomir::util
