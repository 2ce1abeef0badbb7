// Publish and unpublish wait for mount commands that an earlier process of the driver left
// running for their target (see pkg/mount/earlier_commands.h).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/driver/driver.h"
#include "pkg/log/log.h"
#include "pkg/util/quote.h"

namespace vellomir::driver {
namespace {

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
