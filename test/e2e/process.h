// Runs the real executables for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace vellomir::e2e {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `path` with `args`, waits for it and collects its output. `extraEnv` entries are
// "NAME=value" and are added to the test's own environment.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv = {});

// A process in the background, killed (SIGKILL) and reaped on destruction. Its standard error
// goes to a file so tests can read the log.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  std::string Stderr() const;
  // Waits up to `seconds` for the process to end on its own; returns its exit status, or
  // -2 if it is still running.
  int WaitExit(int seconds);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::string stderrPath_;
};

}  // namespace vellomir::e2e
