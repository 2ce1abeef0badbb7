// Leveled, klog-compatible logging.
//
//   LOG_INFO("Registering Node Server");
//   VLOG(4, "VolumeAttachLimit is manually set to {}", limit);
//   LOG_ERROR("GRPC error: {}", status_text);
//   LOG_INFOS("Removed taint(s) from local node", "node", name);   // structured
//   LOG_FATAL("{}", err);                                           // flush, exit 255
//
// Messages use fmt syntax. A VLOG whose level is off costs one comparison: its
// arguments are not formatted.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vellomir::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

namespace internal {
// Writes one finished message with its header. Thread-safe.
void Write(Severity severity, const char* file, int line, std::string_view message);
// Writes the message, flushes every output and exits the process with status 255.
[[noreturn]] void WriteFatal(const char* file, int line, std::string_view message);
// Whether messages at `level` from `file` are written ("v" and "vmodule").
bool VEnabled(int level, const char* file);
}  // namespace internal

// Flushes buffered output (log files). Safe to call at any time.
void Flush();

}  // namespace vellomir::log

#define VELLOMIR_LOG_AT(severity, ...)                                       \
  ::vellomir::log::internal::Write(::vellomir::log::Severity::severity,      \
                                   __FILE__, __LINE__, fmt::format(__VA_ARGS__))

#define LOG_INFO(...) VELLOMIR_LOG_AT(kInfo, __VA_ARGS__)
#define LOG_WARNING(...) VELLOMIR_LOG_AT(kWarning, __VA_ARGS__)
#define LOG_ERROR(...) VELLOMIR_LOG_AT(kError, __VA_ARGS__)
#define LOG_FATAL(...) \
  ::vellomir::log::internal::WriteFatal(__FILE__, __LINE__, fmt::format(__VA_ARGS__))
#define VLOG(level, ...)                                                    \
  do {                                                                      \
    if (::vellomir::log::internal::VEnabled((level), __FILE__)) {           \
      VELLOMIR_LOG_AT(kInfo, __VA_ARGS__);                                  \
    }                                                                       \
  } while (0)
