// One request and its answer over an open connection.
#pragma once

#include <string_view>

#include "pkg/http/http1_connection.h"
#include "pkg/http/http1_io.h"
#include "pkg/http/http1_response_parser.h"
#include "pkg/util/error.h"

namespace vellomir::http {

struct ExchangeEnd {
  // Bytes arrived after the answer (or after its header section, with `header_only`).
  bool more_follows = false;
  // The connection may carry another request: the answer allows it and nothing follows it.
  bool reusable = false;
};

// Sends `head` and then `body`, and reads the answer into `parser` until it is complete, or
// only until its header section is with `header_only` (for CONNECT, whose refusal's body
// does not matter).
//
// Errors: an answer that never started is kConnectionLost ("Empty reply from server"), as is
// a connection that broke (reset, broken pipe); a malformed, oversized or cut-short answer is
// kOther; the steps' deadlines kTimeout and cancellation kCanceled. `parser.started()` tells
// whether any byte of an answer had arrived.
util::Result<ExchangeEnd> Exchange(Http1Connection& connection, std::string_view head,
                                   std::string_view body, Http1ResponseParser& parser,
                                   const IoStep& step, bool header_only = false);

}  // namespace vellomir::http
