#include "pkg/util/tracked_children.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace vellomir::util {
namespace {

struct Registry {
  std::mutex mu;
  // Starts not yet forgotten, per process ID: an ID freed by one owner's wait can be given to
  // the next child before that owner forgets it.
  std::unordered_map<pid_t, int> starts;  // guarded by mu
};

// Never destroyed: children may be started and reaped until the process ends.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

Result<pid_t> StartTrackedChild(const std::function<Result<pid_t>()>& start) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  Result<pid_t> pid = start();
  if (pid) ++r.starts[*pid];
  return pid;
}

void ForgetChild(pid_t pid) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.starts.find(pid);
  if (it != r.starts.end() && --it->second <= 0) r.starts.erase(it);
}

bool ReapIfUntracked(pid_t pid) {
  if (pid <= 0) return false;
  Registry& r = TheRegistry();
  // Held across the wait, so a child started meanwhile cannot be taken before it is tracked.
  std::lock_guard lock(r.mu);
  if (r.starts.contains(pid)) return false;
  pid_t got;
  do {
    got = ::waitpid(pid, nullptr, WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got == pid;
}

size_t SignalTrackedChildren(int signal) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const auto& [pid, starts] : r.starts) ::kill(pid, signal);
  return r.starts.size();
}

}  // namespace vellomir::util
