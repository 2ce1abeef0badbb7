// Copies of requests that are safe to log.
#pragma once

#include <google/protobuf/message.h>

namespace vellomir::util {

// Empties the message's own "secrets" map field, if it has one; other fields are untouched.
void ClearSecrets(google::protobuf::Message& msg);

// A copy of `req` without its secrets, for the log. The caller's request keeps them, so a
// handler can log first and still read the secrets afterwards.
template <class Request>
Request SanitizeRequest(Request req) {
  ClearSecrets(req);
  return req;
}

}  // namespace vellomir::util
