#include "pkg/driver/metrics_interceptor.h"

#include <chrono>
#include <string_view>

#include "pkg/driver/grpc_status.h"
#include "pkg/metrics/instruments.h"

namespace vellomir::driver {
namespace {

// "/csi.v1.Node/NodePublishVolume" -> "NodePublishVolume".
std::string_view MethodName(const char* fullName) {
  std::string_view name = fullName != nullptr ? fullName : "";
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Made when a call arrives; records the call when its status is about to be sent.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(std::string_view method)
      : method_(method), start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      const std::string_view code = CodeName(methods->GetSendStatus().error_code());
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      metrics::CsiCalls().With({method_, code}).Inc();
      metrics::CsiCallDuration().With({method_, code}).Observe(seconds);
    }
    methods->Proceed();
  }

 private:
  const std::string_view method_;  // points into gRPC's method table, which outlives calls
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

grpc::experimental::Interceptor* MetricsInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return new MetricsInterceptor(MethodName(info->method()));  // owned and deleted by gRPC
}

}  // namespace vellomir::driver
