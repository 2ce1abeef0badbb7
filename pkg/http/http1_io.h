// Waiting on a socket within a call's limits, and the transport's error values.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::http {

// One step of a call (connecting, sending, reading) and when it must end: at `deadline`, or
// as soon as the caller's context is cancelled.
struct IoStep {
  const util::Context& ctx;
  util::Context::Clock::time_point deadline;
  std::chrono::milliseconds limit;  // the limit `deadline` was computed from, for messages
  std::string_view doing;           // for messages: "reading the answer from", ...
};

enum class WaitResult { kReady, kTimedOut, kCanceled };

// Waits until `fd` reports one of `events` (or an error or hang-up, which the next I/O call
// then reports), the step's deadline passes, or the context is cancelled. Polls in short
// slices, so a cancellation ends the wait promptly.
WaitResult WaitFor(int fd, short events, const IoStep& step);

// An Error whose detail is a TransportError of `kind`.
inline std::unexpected<util::Error> TransportFailure(TransportError::Kind kind,
                                                     std::string message) {
  return util::Fail(util::Error::WithDetail(std::move(message), TransportError{kind}));
}

inline TransportError::Kind KindOf(const util::Error& error) {
  const auto* t = util::As<TransportError>(error);
  return t != nullptr ? t->kind : TransportError::Kind::kOther;
}

// The error for a wait that did not end with kReady; `peer` completes the step's text.
std::unexpected<util::Error> WaitFailure(WaitResult result, const IoStep& step,
                                         std::string_view peer);

}  // namespace vellomir::http
