/*
 * Puts finished log lines into files. Write picks the slots a line belongs to, WriteTo opens or
 * rotates a slot's file as needed, and Open creates the file, refreshes its link and puts the
 * header block in front. Each slot keeps a descriptor and a byte count that decides when to
 * rotate; a descriptor of -1 means the next write has to open the file. Failures come back as
 * false with a reason taken from errno, and a slot that could not be opened is tried again on the
 * next line.
 */
#include "pkg/log/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vellomir::log {
namespace {

// Indexed by slot, so the order must follow the Severity values. The names end up in file and link
// names.
constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// Cuts the name at its first dot, as dots separate the fields of a log file name: "n1.a.b" gives
// "n1", and a name without a dot is kept whole. The buffer starts zeroed and its last byte is held
// back, so a cut-off name still ends in a null.
std::string ShortHostname() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknownhost";
  std::string name(host);
  return name.substr(0, name.find('.'));
}

// Asks the user database for the effective user and turns to USER only when that lookup fails.
std::string UserName() {
  std::string name;
  char buf[4096];
  passwd pw;
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr) {
    name = result->pw_name;
  } else if (const char* env = std::getenv("USER"); env != nullptr) {
    name = env;
  }
  if (name.empty()) return "unknownuser";
  for (char& c : name) {
    if (c == '\\' || c == '/') c = '_';  // the name becomes part of a file name
  }
  return name;
}

// write() may take only part of the data, so this loops over the rest and retries when a signal
// interrupts. On false, errno still tells the reason and some of the data may already be in the
// file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string FileHeader(const timeval& now) {
  tm t;
  localtime_r(&now.tv_sec, &t);
  return fmt::format(
      "Log file created at: {:04}/{:02}/{:02} {:02}:{:02}:{:02}\n"
      "Running on machine: {}\n"
      "Binary: Built with g++ {} for linux/{}\n"
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n",
      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ShortHostname(),
      __VERSION__, kArch);
}

}  // namespace

void LogFiles::Configure(const LogFileOptions& options) {
  CloseAll();
  options_ = options;
}

void LogFiles::CloseAll() {
  for (File& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    // Resetting to -1 keeps a later CloseAll, such as the destructor's, from closing the
    // descriptor twice.
    f = File{};
  }
}

// Expects the slot to be closed already, since it overwrites the descriptor. The slot is filled in
// only after a successful open.
bool LogFiles::Open(int slot, const timeval& now, std::string* error) {
  File& f = files_[slot];
  std::string path;
  int fd = -1;
  if (!options_.file.empty()) {
    path = options_.file;
    // Appends to whatever an earlier run left in the file; there is no O_EXCL here, unlike the
    // time-stamped names below.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } else {
    std::string dir = options_.dir;
    if (dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    }
    tm t;
    localtime_r(&now.tv_sec, &t);
    const std::string program = program_invocation_short_name;
    const std::string name =
        fmt::format("{}.{}.{}.log.{}.{:04}{:02}{:02}-{:02}{:02}{:02}.{}", program, ShortHostname(),
                    UserName(), kSeverityNames[slot], t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec, getpid());
    // A rotation within the same second must not reopen (and so overwrite) the last file.
    std::string chosen = name;
    // Tries the plain name, then name.1, name.2 and so on while the file exists. Any other error,
    // such as a missing directory, ends the search at once.
    for (int n = 1; n < 1000; ++n) {
      path = dir + "/" + chosen;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0 || errno != EEXIST) break;
      chosen = fmt::format("{}.{}", name, n);
    }
    if (fd >= 0) {
      // symlink() does not replace an existing link, so the old one is removed first. The target
      // is the bare file name, which resolves within the same directory.
      const std::string link = dir + "/" + program + "." + kSeverityNames[slot];
      ::unlink(link.c_str());
      if (::symlink(chosen.c_str(), link.c_str()) != 0) {
        // Only a convenience; the log itself is fine.
      }
    }
  }
  if (fd < 0) {
    *error = fmt::format("cannot open log file {}: {}", path, std::strerror(errno));
    return false;
  }
  struct stat st;
  f.fd = fd;
  // An existing log_file counts towards the limit with the size it already has.
  f.bytes = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  if (!options_.skip_headers) {
    const std::string header = FileHeader(now);
    if (WriteAll(fd, header)) f.bytes += header.size();
  }
  return true;
}

bool LogFiles::WriteTo(int slot, std::string_view line, const timeval& now, std::string* error) {
  File& f = files_[slot];
  if (f.fd < 0 && !Open(slot, now, error)) return false;
  // Checked before writing, so a file stays below the limit: with 1048576 allowed and 1048500
  // used, a 100-byte line rotates first. The check is not repeated, so a line longer than the
  // limit still goes into the new file.
  if (options_.max_bytes > 0 && f.bytes + line.size() >= options_.max_bytes) {
    ::close(f.fd);
    f = File{};
    // The full file has to be moved away before Open, which would otherwise append to the same
    // path again. In log_dir the new file name does this job.
    if (!options_.file.empty()) {
      const std::string old = options_.file + ".1";
      if (::rename(options_.file.c_str(), old.c_str()) != 0) {
        *error = fmt::format("cannot rotate log file {}: {}", options_.file, std::strerror(errno));
        // Carry on appending rather than lose lines.
      }
    }
    if (!Open(slot, now, error)) return false;
  }
  if (!WriteAll(f.fd, line)) {
    *error = fmt::format("cannot write log file: {}", std::strerror(errno));
    return false;
  }
  f.bytes += line.size();
  return true;
}

bool LogFiles::Write(int severity, std::string_view line, const timeval& now, std::string* error) {
  if (!options_.file.empty()) return WriteTo(0, line, now, error);
  if (options_.one_output) return WriteTo(severity, line, now, error);
  bool ok = true;
  // An error line (2) goes to slots 2, 1 and 0. WriteTo stands before `&& ok` so that one failing
  // file does not keep the line from the others.
  for (int s = severity; s >= 0; --s) ok = WriteTo(s, line, now, error) && ok;
  return ok;
}

}  // namespace vellomir::log
