// Capturing log lines in tests.
//
//   log::LogCapture capture;               // lines go here, not to standard error
//   ... code under test ...
//   EXPECT_EQ(capture.Count("GRPC error"), 1);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"

namespace vellomir::log {

// Collects every line written while it lives (thread-safe); restores the previous sink
// when destroyed. Lines keep their header and final newline.
class LogCapture {
 public:
  LogCapture()
      : guard_(SetSinkForTesting([this](Severity severity, std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.push_back({severity, std::string(line)});
        })) {}

  struct Line {
    Severity severity;
    std::string text;
  };

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines contain `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Line& l : lines_) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Every line, concatenated.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const Line& l : lines_) all += l.text;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  SinkGuard guard_;  // last: unhooked before the lines go away
};

// Sets the "v" setting for one scope and puts the previous value back.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int level) : previous_(SetVerbosityForTesting(level)) {}
  ~ScopedVerbosity() { SetVerbosityForTesting(previous_); }
  ScopedVerbosity(const ScopedVerbosity&) = delete;
  ScopedVerbosity& operator=(const ScopedVerbosity&) = delete;

 private:
  int previous_;
};

}  // namespace vellomir::log
