#include "pkg/kube/token_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/log/log.h"

namespace vellomir::kube {
namespace {

std::string TrimSpace(std::string s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

}  // namespace

bool IsHeaderSafe(std::string_view token) {
  return std::ranges::none_of(token,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool FileTokenSource::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

util::Result<std::unique_ptr<FileTokenSource>> FileTokenSource::Open(std::string path) {
  std::unique_ptr<FileTokenSource> source(new FileTokenSource(std::move(path)));
  std::lock_guard lock(source->mu_);
  if (auto r = source->Reload(); !r) return util::Fail(r.error());
  return source;
}

util::Result<void> FileTokenSource::Reload() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return util::Failf("open {}: {}", path_, std::strerror(errno));
  }
  std::ifstream in(path_, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in) return util::Failf("read {}: {}", path_, std::strerror(errno));
  std::string token = TrimSpace(content.str());
  if (token.empty()) return util::Failf("read {}: the token file is empty", path_);
  if (!IsHeaderSafe(token)) {
    // Never the token itself: it is a secret even when it is malformed.
    return util::Failf("read {}: the token holds control characters", path_);
  }
  token_ = std::move(token);
  stamp_ = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  read_at_ = Clock::now();
  return {};
}

util::Result<std::string> FileTokenSource::Token() {
  std::lock_guard lock(mu_);
  struct stat st {};
  Stamp now;  // all zero while the file is missing
  if (::stat(path_.c_str(), &st) == 0) now = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (!(now == stamp_) || Clock::now() - read_at_ >= kMaxAge) {
    // A rotation caught half-way (the file briefly missing) must not break calls: the old
    // token stays valid for a while after the kubelet wrote the new one. The failure is
    // remembered so the warning comes once per change, not once per call.
    if (auto r = Reload(); !r) {
      LOG_WARNING("Unable to rotate token: {}", r.error());
      stamp_ = now;
      read_at_ = Clock::now();
    }
  }
  return token_;
}

}  // namespace vellomir::kube
