// pkg/log: the klog-compatible logger and its flags. Depends only on pkg/flags and pkg/util.
//
// Leveled, klog-compatible logging.
//
//   LOG_INFO("Registering Node Server");
//   VLOG(4, "VolumeAttachLimit is manually set to {}", limit);
//   LOG_ERROR("GRPC error: {}", status_text);
//   LOG_INFOS("Removed taint(s) from local node", "node", name);   // structured
//   VLOGS(4, "Queued taint for removal", "key", key, "effect", effect);
//   LOG_ERRORS(err, "Unexpected failure when attempting to remove node taint(s)");
//   LOG_FATAL("{}", err);                                           // flush, exit 255
//
// Messages use fmt syntax. A VLOG whose level is off costs one atomic read (two when
// -vmodule is set): its arguments are not formatted and nothing is allocated.
//
// Every line starts with a header: severity letter, MMDD, local time hh:mm:ss.uuuuuu, the
// pid right-aligned in 7 columns, "file:line] ". With -logging-format=json each line is
// instead one JSON object: {"ts":<ms since the epoch>,"caller":"file:line","msg":"...","v":N,
// ...pairs}, plus "severity" on warning, error and fatal lines. Where lines go is set by the
// flags that RegisterFlags (log_flags.h) adds: standard error by default, or log files.
// Thread-safe: each line is written whole, never interleaved with another.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/log/structured.h"

namespace vellomir::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

namespace internal {
// Writes one finished message with its header; `v` is the VLOG level (0 for the others).
// Thread-safe.
void Write(Severity severity, int v, const char* file, int line, std::string_view message);
// Writes one structured line in the JSON format.
void WriteJson(Severity severity, int v, const char* file, int line, const JsonParts& parts);
// Whether lines are written as JSON objects (-logging-format=json).
inline std::atomic<bool> json_format{false};
inline bool JsonFormat() { return json_format.load(std::memory_order_relaxed); }
// Writes the message, flushes every output and exits the process with status 255.
[[noreturn]] void WriteFatal(const char* file, int line, std::string_view message);

// The "v" setting, and whether a "vmodule" list is in force. Read on every VLOG.
inline std::atomic<int> verbosity{0};
inline std::atomic<bool> vmodule_active{false};
// Whether the vmodule list enables `level` for `file`.
bool VModuleEnabled(int level, const char* file);

// Whether messages at `level` from `file` are written ("v" and "vmodule").
inline bool VEnabled(int level, const char* file) {
  if (verbosity.load(std::memory_order_relaxed) >= level) return true;
  if (!vmodule_active.load(std::memory_order_relaxed)) return false;
  return VModuleEnabled(level, file);
}
}  // namespace internal

// Flushes buffered output. Lines are written through without buffering, so this only
// matters for standard error's stdio buffer; safe to call at any time.
void Flush();

// Test hooks. A sink receives every line (header and final newline included) instead of
// standard error and the log files, under the logger's lock: it must not log itself.
using Sink = std::function<void(Severity severity, std::string_view line)>;

class [[nodiscard]] SinkGuard {
 public:
  explicit SinkGuard(Sink previous) : previous_(std::move(previous)) {}
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;
  ~SinkGuard();

 private:
  Sink previous_;
};

// Routes lines to `sink` until the guard is destroyed, which restores the previous sink.
SinkGuard SetSinkForTesting(Sink sink);
// Sets "v" and returns its previous value.
int SetVerbosityForTesting(int level);

}  // namespace vellomir::log

#define VELLOMIR_LOG_AT(severity, v, ...)                                                        \
  ::vellomir::log::internal::Write(::vellomir::log::Severity::severity, (v), __FILE__, __LINE__, \
                                   fmt::format(__VA_ARGS__))

#define LOG_INFO(...) VELLOMIR_LOG_AT(kInfo, 0, __VA_ARGS__)
#define LOG_WARNING(...) VELLOMIR_LOG_AT(kWarning, 0, __VA_ARGS__)
#define LOG_ERROR(...) VELLOMIR_LOG_AT(kError, 0, __VA_ARGS__)
#define LOG_FATAL(...) \
  ::vellomir::log::internal::WriteFatal(__FILE__, __LINE__, fmt::format(__VA_ARGS__))
#define VLOG(level, ...)                                          \
  do {                                                            \
    if (::vellomir::log::internal::VEnabled((level), __FILE__)) { \
      VELLOMIR_LOG_AT(kInfo, (level), __VA_ARGS__);               \
    }                                                             \
  } while (0)

// Structured lines: a message and key/value pairs, msg="..." key="value" count=3, or the
// pairs as members of the JSON object.
#define VELLOMIR_LOGS_AT(severity, v, text, json)                                                 \
  (::vellomir::log::internal::JsonFormat()                                                        \
       ? ::vellomir::log::internal::WriteJson(::vellomir::log::Severity::severity, (v), __FILE__, \
                                              __LINE__, ::vellomir::log::internal::json)          \
       : ::vellomir::log::internal::Write(::vellomir::log::Severity::severity, (v), __FILE__,     \
                                          __LINE__, ::vellomir::log::internal::text))

#define LOG_INFOS(...) \
  VELLOMIR_LOGS_AT(kInfo, 0, FormatStructured(__VA_ARGS__), StructuredJson(__VA_ARGS__))
#define LOG_ERRORS(err, ...)                                             \
  VELLOMIR_LOGS_AT(kError, 0, FormatStructuredError((err), __VA_ARGS__), \
                   StructuredErrorJson((err), __VA_ARGS__))
#define VLOGS(level, ...)                                             \
  do {                                                                \
    if (::vellomir::log::internal::VEnabled((level), __FILE__)) {     \
      VELLOMIR_LOGS_AT(kInfo, (level), FormatStructured(__VA_ARGS__), \
                       StructuredJson(__VA_ARGS__));                  \
    }                                                                 \
  } while (0)
