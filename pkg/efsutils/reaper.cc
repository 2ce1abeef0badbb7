#include "pkg/efsutils/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"
#include "pkg/util/read_file.h"
#include "pkg/util/strings.h"
#include "pkg/util/tracked_children.h"

namespace vellomir::efsutils {
namespace {

using util::ErrnoText;

// The SIGCHLD handler is process-wide; each live Reaper has one slot holding its eventfd plus
// one (0 marks a free slot, so the table needs no initialiser). The handler touches only these
// atomics and write(2), so it is async-signal-safe.
constexpr int kMaxSubscribers = 16;
std::atomic<int> subscribers[kMaxSubscribers];
// Handlers between their first and last look at `subscribers`: an unsubscribing Reaper waits
// for none to be left before it closes its descriptor, which could otherwise be reused for an
// unrelated file and receive the handler's eight bytes.
std::atomic<int> handlersRunning{0};
// Whatever handled SIGCHLD before us keeps being called.
using InfoHandler = void (*)(int, siginfo_t*, void*);
using PlainHandler = void (*)(int);
std::atomic<InfoHandler> previousInfoHandler{nullptr};
std::atomic<PlainHandler> previousPlainHandler{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<InfoHandler>::is_always_lock_free);

void WakeSubscribers() {
  handlersRunning.fetch_add(1);
  for (std::atomic<int>& slot : subscribers) {
    const int fd = slot.load() - 1;
    if (fd < 0) continue;
    const uint64_t one = 1;
    // Non-blocking: a full counter (never reached in practice) only means one is pending.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
  }
  handlersRunning.fetch_sub(1);
}

void OnChildExit(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  WakeSubscribers();
  if (InfoHandler previous = previousInfoHandler.load()) {
    previous(signo, info, context);
  } else if (PlainHandler previous = previousPlainHandler.load()) {
    previous(signo);
  }
  errno = savedErrno;
}

// Installs the handler once per process. It only notes the exit: SIG_IGN or SA_NOCLDWAIT
// would make the kernel reap every child, and the code that started a mount command or the
// watchdog would lose its child's exit status.
void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction previous {};
    if (::sigaction(SIGCHLD, nullptr, &previous) == 0) {
      if (previous.sa_flags & SA_SIGINFO) {
        previousInfoHandler.store(previous.sa_sigaction);
      } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previousPlainHandler.store(previous.sa_handler);
      }
    }
    struct sigaction action {};
    action.sa_sigaction = OnChildExit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
      LOG_ERROR("reaper: cannot install the SIGCHLD handler: {}", ErrnoText(errno));
    }
  });
}

bool Subscribe(int fd) {
  InstallHandler();
  for (std::atomic<int>& slot : subscribers) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return true;
  }
  return false;
}

void Unsubscribe(int fd) {
  for (std::atomic<int>& slot : subscribers) {
    int expected = fd + 1;
    slot.compare_exchange_strong(expected, 0);
  }
  // A handler that started before the slot was cleared may still write to `fd`.
  while (handlersRunning.load() != 0) ::sched_yield();
}

util::UniqueFd NewEventFd() { return util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

// Takes every pending notification.
void Drain(int eventFd) {
  uint64_t count;
  ssize_t n;
  do {
    n = ::read(eventFd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

void Bump(int eventFd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(eventFd, &one, sizeof one);
}

std::optional<pid_t> ParsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool IsTunnel(std::string_view executable) {
  return executable.find("stunnel") != std::string_view::npos ||
         executable.find("efs-proxy") != std::string_view::npos;
}

// Whether the "State" line of a status file says the process is a zombie ("State:\tZ
// (zombie)").
bool StatusSaysZombie(std::string_view status) {
  for (std::string_view line : util::Split(status, '\n')) {
    if (line.starts_with("State")) return line.find("zombie") != std::string_view::npos;
  }
  return false;
}

}  // namespace

util::Result<ProcEntry> ParseProcStat(std::string_view content) {
  const size_t open = content.find(" (");
  const size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return util::Failf("malformed stat line {:?}: no executable name in parentheses",
                       content.substr(0, 64));
  }
  const std::optional<pid_t> pid = ParsePid(content.substr(0, open));
  if (!pid) {
    return util::Failf("malformed stat line {:?}: {:?} is not a process ID", content.substr(0, 64),
                       content.substr(0, open));
  }
  ProcEntry entry{*pid, std::string(content.substr(open + 2, close - open - 2))};
  // " STATE PPID ...": the parent of PID 1 (and of a process whose parent lies outside the
  // table's PID namespace) is 0.
  const std::vector<std::string_view> rest = util::Split(content.substr(close + 1), ' ');
  if (rest.size() < 3 || rest[1].size() != 1) {
    return util::Failf("malformed stat line {:?}: no state and parent after the name",
                       content.substr(0, 64));
  }
  entry.state = rest[1][0];
  pid_t parent = 0;
  const std::string_view ppid = rest[2];
  if (const auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), parent);
      ec != std::errc() || end != ppid.data() + ppid.size() || parent < 0) {
    return util::Failf("malformed stat line {:?}: parent {:?} is not a process ID",
                       content.substr(0, 64), ppid);
  }
  entry.parent = parent;
  return entry;
}

pid_t ProcFsTable::Self() {
  char link[32];
  const ssize_t n = ::readlink((root_ + "/self").c_str(), link, sizeof link - 1);
  if (n <= 0) return ::getpid();
  return ParsePid(std::string_view(link, static_cast<size_t>(n))).value_or(::getpid());
}

util::Result<std::vector<ProcEntry>> ProcFsTable::List() {
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return util::Failf("open {}: {}", root_, ErrnoText(errno));
  std::vector<ProcEntry> entries;
  int readError = 0;
  while (true) {
    errno = 0;
    const dirent* dent = ::readdir(dir);
    if (dent == nullptr) {
      readError = errno;
      break;
    }
    const std::optional<pid_t> pid = ParsePid(dent->d_name);
    if (!pid) continue;  // "self", "net", "sys" and the like
    // Gone since the listing, or not readable: either way no process we could wait for.
    auto stat = util::ReadFile(root_ + "/" + dent->d_name + "/stat");
    if (!stat) continue;
    auto entry = ParseProcStat(*stat);
    if (!entry) continue;
    entries.push_back(std::move(*entry));
  }
  ::closedir(dir);
  if (readError != 0) return util::Failf("read {}: {}", root_, ErrnoText(readError));
  std::sort(entries.begin(), entries.end(),
            [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; });
  return entries;
}

Reaper::Reaper(std::unique_ptr<ProcessTable> table, std::string procRoot, bool reapOrphans)
    : table_(std::move(table)),
      procRoot_(std::move(procRoot)),
      reapOrphans_(reapOrphans),
      sigs_(NewEventFd()),
      stopCh_(NewEventFd()) {
  if (!sigs_.valid() || !stopCh_.valid()) {
    LOG_ERROR("reaper: cannot create an event descriptor: {}; tunnel processes are not reaped",
              ErrnoText(errno));
    sigs_.Close();
    return;
  }
  if (!Subscribe(sigs_.get())) {
    LOG_ERROR("reaper: too many reapers in one process; tunnel processes are not reaped");
    sigs_.Close();
  }
}

Reaper::~Reaper() {
  stop();
  if (sigs_.valid()) Unsubscribe(sigs_.get());
}

util::Result<void> Reaper::start() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return {};
  try {
    loop_ = std::jthread([this] { runLoop(); });
  } catch (const std::system_error& e) {
    return util::Failf("reaper: cannot start its thread: {}", e.what());
  }
  return {};
}

void Reaper::stop() {
  std::lock_guard lock(mu_);
  if (!loop_.joinable()) return;
  if (stopCh_.valid()) Bump(stopCh_.get());
  loop_.join();
}

void Reaper::runLoop() {
  if (!stopCh_.valid()) return;
  while (true) {
    pollfd fds[2] = {{stopCh_.get(), POLLIN, 0}, {sigs_.get(), POLLIN, 0}};
    // Without a notification descriptor there is nothing to do but wait for the stop request.
    const nfds_t count = sigs_.valid() ? 2 : 1;
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("reaper: cannot wait for notifications: {}; tunnel processes are not reaped",
                ErrnoText(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (count == 2 && fds[1].revents != 0) {
      // Taken before the look, so an exit during the look is noticed on the next round.
      Drain(sigs_.get());
      reapTunnelZombies();
    }
  }
}

void Reaper::reapTunnelZombies() {
  auto procs = table_->List();
  if (!procs) {
    LOG_WARNING("reaper: failed to get all procs: {}", procs.error());
    return;
  }
  // Every one of them: a burst of tunnel exits may have left a single notification.
  for (const ProcEntry& entry : *procs) waitIfZombieStunnel(entry);
  if (reapOrphans_) reapOrphans(*procs);
}

void Reaper::reapOrphans(const std::vector<ProcEntry>& procs) {
  const pid_t self = table_->Self();
  for (const ProcEntry& entry : procs) {
    if (entry.parent != self || entry.state != 'Z' || IsTunnel(entry.executable)) continue;
    // Should the table number processes differently from waitpid (a /proc of another PID
    // namespace), whatever the PID names, only an untracked child of ours can be waited for;
    // for anything else the wait only fails.
    if (util::ReapIfUntracked(entry.pid)) VLOG(4, "reaper: waited for orphan {}", entry);
  }
}

bool Reaper::waitIfZombieStunnel(const ProcEntry& entry) {
  if (!IsTunnel(entry.executable)) return false;
  auto status = util::ReadFile(fmt::format("{}/{}/status", procRoot_, entry.pid));
  if (!status) {
    LOG_WARNING("reaper: failed to read process {}'s status: {}", entry, status.error());
    return false;
  }
  if (!StatusSaysZombie(*status)) return false;
  // By PID only: a zombie returns at once, and no other child can be taken by mistake.
  pid_t got;
  do {
    got = ::waitpid(entry.pid, nullptr, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    LOG_WARNING("reaper: failed to wait for process {}: {}", entry, ErrnoText(errno));
  } else {
    metrics::ReapedTunnels().Inc();
  }
  VLOG(4, "reaper: waited for process {}", entry);
  return true;
}

std::unique_ptr<Reaper> newReaper() {
  int subreaper = 0;
  const bool inheritsOrphans =
      ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
  return std::make_unique<Reaper>(std::make_unique<ProcFsTable>("/proc"), "/proc", inheritsOrphans);
}

util::Result<void> BecomeSubreaper() {
  if (::getpid() == 1) return {};
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return util::Failf("cannot become the reaper of orphaned descendants: {}", ErrnoText(errno));
  }
  return {};
}

void NoteChildExit() { WakeSubscribers(); }

}  // namespace vellomir::efsutils
