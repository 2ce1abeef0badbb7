// The server under load, started by the load client itself so start-up can be timed from the
// moment it is executed to its first answered Probe.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::bench {

// A channel to "unix:///path" or "tcp://host:port" (the driver's -endpoint forms).
util::Result<std::shared_ptr<grpc::Channel>> DialEndpoint(const std::string& endpoint);

class ServedProcess {
 public:
  // Executes `command` (searched on PATH, with this process's environment; its output appended
  // to `log_file` unless that is empty) and waits until a Probe on `endpoint` is answered OK,
  // at most `limit`.
  static util::Result<std::unique_ptr<ServedProcess>> Start(const std::vector<std::string>& command,
                                                            const std::string& endpoint,
                                                            const std::string& log_file,
                                                            std::chrono::milliseconds limit);
  // Sends SIGTERM and waits for the process.
  ~ServedProcess();

  pid_t pid() const { return pid_; }
  // From the call that executed the command to the first answered Probe.
  std::chrono::nanoseconds startup() const { return startup_; }
  // Sends SIGTERM, waits, and returns how it ended ("exit status 0", "signal 15").
  std::string Stop();

 private:
  ServedProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::chrono::nanoseconds startup_{0};
};

}  // namespace vellomir::bench
