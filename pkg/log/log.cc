// Minimal implementation: klog header on standard error, no flags yet.
#include "pkg/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vellomir::log {
namespace {
std::mutex mu;
const char* Basename(const char* file) {
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
}  // namespace

namespace internal {
void Write(Severity severity, const char* file, int line, std::string_view message) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  localtime_r(&tv.tv_sec, &t);
  std::string text =
      fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] {}", "IWEF"[int(severity)],
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, tv.tv_usec, getpid(),
                  Basename(file), line, message);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
}
void WriteFatal(const char* file, int line, std::string_view message) {
  Write(Severity::kFatal, file, line, message);
  Flush();
  std::_Exit(255);
}
bool VEnabled(int, const char*) { return false; }
}  // namespace internal

void Flush() { std::fflush(stderr); }
}  // namespace vellomir::log
