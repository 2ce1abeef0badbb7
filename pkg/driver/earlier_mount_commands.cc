// Publish and unpublish wait for mount commands that an earlier process of the driver left
// running for their target (see pkg/mount/earlier_commands.h). They are looked for by each
// call, for its own target, when it starts: not once at start-up, since a command found then
// would still have to be waited for by the call for its target.
//
// Only commands that this driver could have started count: its descendants (all that the
// driver sees as PID 1 of its container), or processes of its own user (the commands of an
// earlier process of the driver, where the driver shares the host's PID namespace). A mount
// of another user's process, visible with hostPID, never holds a target.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

#include "pkg/driver/driver.h"
#include "pkg/log/log.h"
#include "pkg/util/quote.h"
#include "pkg/util/read_file.h"

namespace vellomir::driver {
namespace {

// Parents are followed this far up at most: a loop in a table read while it changes ends.
constexpr int kMaxAncestry = 64;

// The first number of the line "FIELD:\t..." of a /proc/PID/status text.
std::optional<long> StatusNumber(const std::string& status, std::string_view field) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') {
      continue;
    }
    std::string_view rest(line);
    rest.remove_prefix(field.size() + 1);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Whether `pid` runs as this process's real and effective user, or descends from it. A
// process that cannot be read (it has ended) does not count.
bool StartedByThisDriver(pid_t pid) {
  auto status = util::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  std::istringstream in(*status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long real = 0, effective = 0;
    std::istringstream ids(line.substr(4));
    if (ids >> real >> effective && real == ::getuid() && effective == ::geteuid()) return true;
    break;
  }
  // The driver's own ID as the table numbers it (it may be 1 in the driver's own namespace).
  const pid_t self = ::getpid();
  std::optional<long> parent = StatusNumber(*status, "PPid");
  for (int depth = 0; parent && *parent > 0 && depth < kMaxAncestry; ++depth) {
    if (*parent == self) return true;
    auto up = util::ReadFile(fmt::format("/proc/{}/status", *parent));
    if (!up) return false;
    parent = StatusNumber(*up, "PPid");
  }
  return false;
}

// The longest wait for an earlier command, whatever the call's deadline; the caller retries.
constexpr auto kLongestWait = std::chrono::minutes(2);
// Left of the call's deadline for the answer to reach the caller.
constexpr auto kAnswerMargin = std::chrono::seconds(1);

std::chrono::steady_clock::time_point WaitDeadline(const grpc::ServerContext* ctx) {
  const auto now = std::chrono::steady_clock::now();
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestWait);
  if (ctx != nullptr) {
    const auto left = ctx->deadline() - std::chrono::system_clock::now() - kAnswerMargin;
    wait = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero(), wait);
  }
  return now + wait;
}

}  // namespace

grpc::Status Driver::awaitEarlierMountCommands(grpc::ServerContext* ctx, std::string_view method,
                                               const std::string& target) {
  auto running = mounter_->EarlierMountCommands(target);
  if (!running) {
    LOG_WARNING("{}: could not look for mount commands still running for {}: {}", method, target,
                running.error());
    return grpc::Status::OK;
  }
  std::erase_if(*running, [&](const mount::RunningCommand& command) {
    if (StartedByThisDriver(command.pid)) return false;
    VLOG(4, "{}: {} for {} runs as another user outside this driver: not waited for", method,
         command, target);
    return true;
  });
  if (running->empty()) return grpc::Status::OK;
  LOG_INFO("{}: waiting for {}, started for {} by an earlier process of the driver", method,
           fmt::join(*running, ", "), target);
  const auto left = mount::WaitForCommands(*running, WaitDeadline(ctx), stopCalls_.get_token());
  if (left.empty()) return grpc::Status::OK;
  return grpc::Status(
      grpc::StatusCode::ABORTED,
      fmt::format("{} started for target {} by an earlier process of the driver is still "
                  "running; retry once it has ended",
                  fmt::join(left, ", "), util::Quote(target)));
}

}  // namespace vellomir::driver
