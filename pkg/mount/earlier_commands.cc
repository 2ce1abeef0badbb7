#include "pkg/mount/earlier_commands.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "pkg/util/posix.h"
#include "pkg/util/read_file.h"
#include "pkg/util/spawn.h"
#include "pkg/util/strings.h"

namespace vellomir::mount {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProcRoot[] = "/proc";

// Without a pidfd, whether a process has ended is asked this often.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct ProcStat {
  RunningCommand command;
  char state = '?';
};

// The short name, state and start time in the text of /proc/PID/stat: "PID (NAME) STATE ... ".
// NAME may hold blanks and parentheses, so it ends at the last ")"; the start time is the 22nd
// field.
std::optional<ProcStat> ParseStat(pid_t pid, std::string_view content) {
  const size_t open = content.find(" (");
  const size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields = util::Split(content.substr(close + 1), ' ');
  // fields[0] is empty (the blank after ")"), fields[1] the state (field 3).
  constexpr size_t kStartTime = 22 - 2;
  if (fields.size() <= kStartTime) return std::nullopt;
  auto start = ParseNumber(fields[kStartTime]);
  if (!start || fields[1].size() != 1) return std::nullopt;
  return ProcStat{{pid, std::string(content.substr(open + 2, close - open - 2)), *start},
                  fields[1][0]};
}

bool IsMountProgram(std::string_view name) {
  return name == "mount" || name == "systemd-run" || name.starts_with("mount.");
}

bool HasArgument(std::string_view cmdline, std::string_view target) {
  for (std::string_view arg : util::Split(cmdline, '\0')) {
    if (arg == target) return true;
  }
  return false;
}

std::optional<ProcStat> ReadCommand(pid_t pid) {
  auto stat = util::ReadFile(fmt::format("{}/{}/stat", kProcRoot, pid));
  if (!stat) return std::nullopt;
  return ParseStat(pid, *stat);
}

// Whether `command` still runs as the same process (its ID not given to another since). A
// zombie has ended: it only waits for its new parent to reap it.
bool StillRunning(const RunningCommand& command) {
  auto now = ReadCommand(command.pid);
  return now && now->command.startTime == command.startTime && now->state != 'Z';
}

}  // namespace

util::Result<std::vector<RunningCommand>> FindMountCommands(const std::string& target) {
  DIR* dir = ::opendir(kProcRoot);
  if (dir == nullptr) return util::Failf("open {}: {}", kProcRoot, util::ErrnoText(errno));
  std::vector<RunningCommand> found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = ParseNumber(entry->d_name);
    if (!pid || static_cast<pid_t>(*pid) == self) continue;
    // The short name first: a command line is read only for the few mount programs, since
    // reading one waits for its process's memory map.
    auto stat = ReadCommand(static_cast<pid_t>(*pid));
    if (!stat || stat->state == 'Z' || !IsMountProgram(stat->command.program)) continue;
    auto cmdline = util::ReadFile(fmt::format("{}/{}/cmdline", kProcRoot, *pid));
    if (cmdline && HasArgument(*cmdline, target)) found.push_back(std::move(stat->command));
  }
  ::closedir(dir);
  return found;
}

std::vector<RunningCommand> WaitForCommands(const std::vector<RunningCommand>& commands,
                                            Clock::time_point deadline, std::stop_token stop) {
  std::vector<RunningCommand> left;
  for (const RunningCommand& command : commands) {
    // Opened before the identity check, so the descriptor cannot refer to a later process.
    util::UniqueFd pidfd = util::OpenPidfd(command.pid);
    while (StillRunning(command)) {
      if (stop.stop_requested() || Clock::now() >= deadline) {
        left.push_back(command);
        break;
      }
      const auto untilDeadline =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const auto wait = std::min<std::chrono::milliseconds>(
          untilDeadline, std::chrono::milliseconds(kPollInterval));
      if (pidfd.valid()) {
        // The pidfd says when it ends; the short poll still looks at the stop request.
        pollfd exited = {pidfd.get(), POLLIN, 0};
        ::poll(&exited, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      } else {
        std::this_thread::sleep_for(std::max(wait, std::chrono::milliseconds(0)));
      }
    }
  }
  return left;
}

}  // namespace vellomir::mount
