// SIGTERM and SIGINT end the driver gracefully.
//
// The kubelet stops a pod with SIGTERM to its entry point, and the driver is that entry point:
// PID 1 of the container, to which the kernel delivers only signals it has a handler for. So the
// driver handles both, also as PID 1: the handler only notes the signal, and a thread of its own
// does the shutdown.
//
// Example:
//   StopSignals signals;                                  // before anything serves
//   std::jthread stopper([&](std::stop_token st) {
//     if (auto sig = signals.Wait(st)) driver.Shutdown(grace);
//   });
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "pkg/util/posix.h"

namespace vellomir {

class StopSignals {
 public:
  // Installs the handlers of SIGTERM and SIGINT. One instance per process.
  StopSignals();
  // Puts the previous handlers back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for the first of the two signals and returns its number; nullopt when `stop` was
  // requested first.
  std::optional<int> Wait(std::stop_token stop);

  // "SIGTERM", "SIGINT".
  static std::string Name(int signal);
};

}  // namespace vellomir
