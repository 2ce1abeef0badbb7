// Errors answered by the API server, kept typed so callers can tell them apart.
#pragma once

#include <string>
#include <string_view>

#include "pkg/http/http_client.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

// The detail of a util::Error returned for an answer outside 2xx. The Error's text is
// `message`, which is what operators see.
struct StatusError {
  int code = 0;        // the Status's code, else the HTTP status
  std::string reason;  // "NotFound", "Forbidden", "Conflict", "Invalid", ...; may be empty
  std::string message;
};

// Whether the server refused for lack of rights: reason Forbidden, or code 403 with a reason
// this client does not know.
bool IsForbidden(const util::Error& err);
// Whether the object does not exist: reason NotFound, or code 404 with an unknown reason.
bool IsNotFound(const util::Error& err);

// The error for a non-2xx `response` to `verb` (e.g. "GET") on `resource` ("nodes") named
// `name`. A Status object in the body is used as it stands; any other body (an HTML page
// from a proxy, a truncated answer) gives the generic text for the HTTP status.
util::Error ErrorFromResponse(const http::HttpResponse& response, std::string_view verb,
                              std::string_view resource, std::string_view name);

}  // namespace vellomir::kube
