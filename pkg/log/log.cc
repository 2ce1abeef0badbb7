// Formatting and routing of log lines. Lines are formatted without the lock and written
// under it, so each one reaches its outputs whole.
#include "pkg/log/log.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "pkg/log/config.h"
#include "pkg/log/log_file.h"
#include "pkg/log/vmodule.h"
#include "pkg/util/format_to.h"

namespace vellomir::log {
namespace {

// Settings read while formatting, before the lock is taken.
std::atomic<bool> skip_headers{false};
std::atomic<bool> add_dir_header{false};
std::atomic<bool> backtrace_active{false};

// The pid is cached and refreshed in forked children, which keep logging.
std::atomic<int> cached_pid{0};

struct State {
  std::mutex mu;
  // Everything below is guarded by mu.
  Sink sink;
  LogFiles files;
  bool logtostderr = true;
  bool alsologtostderr = false;
  int stderrthreshold = 2;
  std::string backtrace_at;  // "base.cc:123"
  // Read by VEnabled callers through a copy, so a lookup never holds mu for long.
  std::shared_ptr<const VModule> vmodule;
};

// Never destroyed: threads may still log while static objects are torn down.
State& GlobalState() {
  static State* state = new State;
  return *state;
}

int Pid() {
  int pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once,
                   [] { pthread_atfork(nullptr, nullptr, [] { cached_pid.store(getpid()); }); });
    pid = getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// "pkg/driver/node.cc" -> "node.cc", or "driver/node.cc" with the directory header.
std::string_view DisplayName(std::string_view path, bool with_dir) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  if (with_dir && slash > 0) {
    const size_t dir = path.rfind('/', slash - 1);
    return dir == std::string_view::npos ? path : path.substr(dir + 1);
  }
  return path.substr(slash + 1);
}

// Local time broken down, recomputed once per second and thread.
const tm& LocalTime(time_t seconds) {
  thread_local time_t cached_seconds = -1;
  thread_local tm cached;
  if (seconds != cached_seconds) {
    localtime_r(&seconds, &cached);
    cached_seconds = seconds;
  }
  return cached;
}

void AppendBacktrace(std::string& out) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  out += "backtrace:\n";
  for (int i = 0; i < n; ++i) {
    out += "    ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
}

bool BacktraceWanted(std::string_view file, int line) {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  return s.backtrace_at == fmt::format("{}:{}", DisplayName(file, false), line);
}

// {"ts":1765792484123.456,"caller":"node.cc:12","msg":"...","v":4,"key":"value"}: the
// members and units Kubernetes components write (milliseconds since the epoch).
std::string FormatJsonLine(Severity severity, int v, const char* file, int line,
                           std::string_view message, std::string_view members, const timeval& now) {
  static constexpr std::string_view kSeverityNames[] = {"info", "warning", "error", "fatal"};
  std::string text;
  text.reserve(96 + message.size() + members.size());
  util::FormatTo(text, R"({{"ts":{}.{:03},"caller":)",
                 int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000, now.tv_usec % 1000);
  internal::AppendJsonString(
      text, fmt::format("{}:{}", DisplayName(file, add_dir_header.load(std::memory_order_relaxed)),
                        line));
  text += R"(,"msg":)";
  internal::AppendJsonString(text, message);
  util::FormatTo(text, R"(,"v":{})", v);
  if (severity != Severity::kInfo) {
    text += R"(,"severity":)";
    internal::AppendJsonString(text, kSeverityNames[int(severity)]);
  }
  text += members;
  if (backtrace_active.load(std::memory_order_relaxed) && BacktraceWanted(file, line)) {
    std::string trace;
    AppendBacktrace(trace);
    text += R"(,"backtrace":)";
    internal::AppendJsonString(text, trace);
  }
  text += "}\n";
  return text;
}

std::string FormatLine(Severity severity, const char* file, int line, std::string_view message,
                       const timeval& now) {
  std::string text;
  text.reserve(64 + message.size());
  if (!skip_headers.load(std::memory_order_relaxed)) {
    const tm& t = LocalTime(now.tv_sec);
    util::FormatTo(text, "{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] ",
                   "IWEF"[int(severity)], t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                   now.tv_usec, Pid(),
                   DisplayName(file, add_dir_header.load(std::memory_order_relaxed)), line);
  }
  text += message;
  if (text.empty() || text.back() != '\n') text += '\n';
  if (backtrace_active.load(std::memory_order_relaxed) && BacktraceWanted(file, line)) {
    AppendBacktrace(text);
  }
  return text;
}

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    data.remove_prefix(size_t(n));
  }
}

void Emit(Severity severity, std::string_view text, const timeval& now) {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    s.sink(severity, text);
    return;
  }
  if (s.logtostderr) {
    WriteStderr(text);
    return;
  }
  const bool to_stderr = s.alsologtostderr || int(severity) >= s.stderrthreshold;
  if (to_stderr) WriteStderr(text);
  std::string error;
  if (!s.files.Write(int(severity), text, now, &error)) {
    // Losing the line would hide what went wrong: show it on standard error instead.
    WriteStderr(fmt::format("log: {}\n", error));
    if (!to_stderr) WriteStderr(text);
  }
}

}  // namespace

namespace internal {

void Write(Severity severity, int v, const char* file, int line, std::string_view message) {
  timeval now;
  gettimeofday(&now, nullptr);
  Emit(severity,
       JsonFormat() ? FormatJsonLine(severity, v, file, line, message, "", now)
                    : FormatLine(severity, file, line, message, now),
       now);
}

void WriteJson(Severity severity, int v, const char* file, int line, const JsonParts& parts) {
  timeval now;
  gettimeofday(&now, nullptr);
  Emit(severity, FormatJsonLine(severity, v, file, line, parts.msg, parts.members, now), now);
}

void WriteFatal(const char* file, int line, std::string_view message) {
  Write(Severity::kFatal, 0, file, line, message);
  Flush();
  std::_Exit(255);
}

bool VModuleEnabled(int level, const char* file) {
  std::shared_ptr<const VModule> vmodule;
  {
    State& s = GlobalState();
    std::lock_guard lock(s.mu);
    vmodule = s.vmodule;
  }
  return vmodule != nullptr && vmodule->LevelFor(file) >= level;
}

void ApplyConfig(const Config& config) {
  auto vmodule = VModule::Parse(config.vmodule);
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  s.logtostderr = config.logtostderr;
  s.alsologtostderr = config.alsologtostderr;
  s.stderrthreshold = config.stderrthreshold;
  s.backtrace_at = config.backtrace_at;
  // Keep only the base name: that is what a call site is compared with.
  if (size_t slash = s.backtrace_at.rfind('/'); slash != std::string::npos) {
    s.backtrace_at.erase(0, slash + 1);
  }
  backtrace_active.store(!s.backtrace_at.empty());
  skip_headers.store(config.skip_headers);
  json_format.store(config.format == Format::kJson);
  add_dir_header.store(config.add_dir_header);
  verbosity.store(config.verbosity);
  s.vmodule = vmodule && !vmodule->empty() ? std::make_shared<const VModule>(*vmodule) : nullptr;
  vmodule_active.store(s.vmodule != nullptr);

  LogFileOptions options;
  options.dir = config.log_dir;
  options.file = config.log_file;
  options.max_bytes = config.log_file_max_size_mb * 1024 * 1024;
  options.one_output = config.one_output;
  // A log file's opening lines are text: JSON files hold nothing but JSON objects.
  options.skip_headers = config.skip_log_headers || config.format == Format::kJson;
  s.files.Configure(options);
}

}  // namespace internal

void Flush() { std::fflush(stderr); }

SinkGuard::~SinkGuard() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  s.sink = std::move(previous_);
}

SinkGuard SetSinkForTesting(Sink sink) {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  Sink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return SinkGuard(std::move(previous));
}

int SetVerbosityForTesting(int level) { return internal::verbosity.exchange(level); }

}  // namespace vellomir::log
