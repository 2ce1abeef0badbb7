// Polls for a condition that another thread or process makes true, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace vellomir::test {

// Whether `done` holds within `within`, asked every 10 ms; the last answer counts.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vellomir::test
