// The server interceptor that counts every CSI call and times it, by method and gRPC code.
#pragma once

#include <grpcpp/support/server_interceptor.h>

namespace vellomir::driver {

class MetricsInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace vellomir::driver
