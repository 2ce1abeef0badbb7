#include "pkg/driver/log_err_interceptor.h"

#include "pkg/driver/grpc_status.h"
#include "pkg/log/log.h"

namespace vellomir::driver {
namespace {

// logErr: looks at the status the handler is about to send.
class LogErrInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      if (!status.ok()) LOG_ERROR("GRPC error: {}", StatusText(status));
    }
    methods->Proceed();
  }
};

}  // namespace

grpc::experimental::Interceptor* LogErrInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo*) {
  return new LogErrInterceptor();  // owned and deleted by gRPC
}

}  // namespace vellomir::driver
