#include "pkg/driver/log_err_interceptor.h"

#include <string>

#include "pkg/driver/callback_handoff.h"
#include "pkg/driver/grpc_status.h"
#include "pkg/log/log.h"

namespace vellomir::driver {
namespace {

// The error as the handler returned it. Handlers hand a plain error to the caller as code
// Unknown with the error's text (UnknownStatus), and no handler makes a status error with that
// code, so an Unknown status is a plain error and reads as its own text; every other code is a
// status error and reads "rpc error: code = ... desc = ...".
std::string HandlerErrorText(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNKNOWN) return status.error_message();
  return StatusText(status);
}

// logErr: looks at the status the handler is about to send.
class LogErrInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      LogCallError(methods->GetSendStatus());
    }
    methods->Proceed();
  }
};

}  // namespace

void LogCallError(const grpc::Status& status) {
  if (!status.ok()) LOG_ERROR("GRPC error: {}", HandlerErrorText(status));
}

grpc::experimental::Interceptor* LogErrInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  // Asked for every call before its handler runs: the place to tell the thread sanitizer what
  // gRPC's callback queue ordered (callback_handoff.h).
  callback_handoff::Acquire();
  if (dynamic_cast<grpc::CallbackServerContext*>(info->server_context()) != nullptr) {
    return nullptr;  // the callback handler logs its own failure
  }
  return new LogErrInterceptor();  // owned and deleted by gRPC
}

}  // namespace vellomir::driver
