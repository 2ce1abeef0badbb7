// The server interceptor through which every CSI call passes: failed calls are logged once,
// and no answer is ever changed.
#pragma once

#include <grpcpp/support/server_interceptor.h>

namespace vellomir::driver {

class LogErrInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace vellomir::driver
