// Helpers for the gRPC status errors that CSI calls answer with.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::driver {

// The code's name as gRPC's Go library spells it ("InvalidArgument", "NotFound", ...), which is
// what operators and side-car logs show.
std::string_view CodeName(grpc::StatusCode code);

// "rpc error: code = InvalidArgument desc = <message>", the usual text of a status error.
std::string StatusText(const grpc::Status& status);

// A plain error that reaches a CSI caller: code Unknown with the error's text.
inline grpc::Status UnknownStatus(const util::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

}  // namespace vellomir::driver
