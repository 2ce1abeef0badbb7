#include "pkg/efsutils/log_redirect.h"

#include "pkg/log/log.h"

namespace vellomir::efsutils {
namespace {

// A child that writes without line ends cannot make us hold more than this: the text so far
// is logged as a line of its own.
constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

void logRedirect::Write(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t end = chunk.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(chunk);
      if (pending_.size() >= kMaxLineBytes) Flush();
      return;
    }
    if (pending_.empty()) {
      Emit(chunk.substr(0, end));
    } else {
      pending_.append(chunk.substr(0, end));
      Emit(pending_);
      pending_.clear();
    }
    chunk.remove_prefix(end + 1);
  }
}

void logRedirect::Flush() {
  if (pending_.empty()) return;
  Emit(pending_);
  pending_.clear();
}

void logRedirect::Emit(std::string_view line) {
  logFunc_(fmt::format("{}[{}]: {}", processName_, level_, line));
}

logRedirect newInfoRedirect(const std::string& processName) {
  if (!log::internal::VEnabled(4, __FILE__)) {
    return logRedirect(processName, "Info", [](std::string_view) {});
  }
  return logRedirect(processName, "Info",
                     [](std::string_view message) { LOG_INFO("{}", message); });
}

logRedirect newErrRedirect(const std::string& processName) {
  return logRedirect(processName, "Error",
                     [](std::string_view message) { LOG_ERROR("{}", message); });
}

}  // namespace vellomir::efsutils
