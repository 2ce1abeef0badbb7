// Opening TCP connections within a call's limits: name resolution that a deadline or a
// cancellation can abandon, and every resolved address tried in turn.
#pragma once

#include <string_view>

#include "pkg/http/http1_io.h"
#include "pkg/http/http1_url.h"
#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir::http {

// A connected, non-blocking socket to `to`, with TCP keep-alive on and Nagle's delay off.
// `role` prefixes the host in messages ("proxy " for a proxy, else empty). Errors:
// resolution and refused or unreachable addresses are kConnect, the step's deadline kTimeout,
// its cancellation kCanceled.
util::Result<util::UniqueFd> ConnectTcp(const HostPort& to, std::string_view role,
                                        const IoStep& step);

}  // namespace vellomir::http
