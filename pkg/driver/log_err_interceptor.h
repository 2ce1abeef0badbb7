// Failed CSI calls are logged once, as "GRPC error: ...", and no answer is ever changed.
//
// Calls served on gRPC's callback API log their failure where the answer is made
// (served_services.cc calls LogCallError): a gRPC interceptor costs every call a pass through
// each of its steps, some tenth of the CPU time of a quick call. The interceptor covers the
// calls of the synchronous server, among them the methods the driver does not offer, which
// gRPC's generated code answers.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

namespace vellomir::driver {

// Logs the failure the handler answered with; nothing for OK.
void LogCallError(const grpc::Status& status);

class LogErrInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // No interceptor (nullptr) for a call served on the callback API.
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace vellomir::driver
