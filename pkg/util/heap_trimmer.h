// Gives the memory that malloc holds free back to the system, now and then.
//
// glibc returns freed memory to the system on its own only from the top of an arena; what lies
// free below a live allocation stays resident until malloc_trim. A burst of concurrent calls
// leaves several hundred KiB behind that way, for the life of a process that runs for months.
// The trimmer looks every `interval` at how much lies free and trims once that reaches
// `minFreeBytes`, so an idle process pays one cheap look per interval and nothing more.
//
// Example:
//   auto trimmer = util::HeapTrimmer::Start(std::chrono::seconds(5), 256 << 10);
//   if (!trimmer) LOG_WARNING("{}", trimmer.error());  // only memory is at stake
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/util/error.h"

namespace vellomir::util {

class HeapTrimmer {
 public:
  // Starts the thread that trims; an error when it cannot be started.
  static Result<std::unique_ptr<HeapTrimmer>> Start(std::chrono::milliseconds interval,
                                                    size_t minFreeBytes);
  // Stops the thread.
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // One look: trims when at least `minFreeBytes` lie free in malloc's arenas. Returns whether
  // it trimmed.
  static bool TrimIfWorthIt(size_t minFreeBytes);

 private:
  HeapTrimmer(std::chrono::milliseconds interval, size_t minFreeBytes)
      : interval_(interval), minFreeBytes_(minFreeBytes) {}
  void Loop(std::stop_token stop);

  const std::chrono::milliseconds interval_;
  const size_t minFreeBytes_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once the fields exist
};

}  // namespace vellomir::util
