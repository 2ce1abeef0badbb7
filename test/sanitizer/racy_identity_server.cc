// A gRPC server whose Identity handler counts its calls, with or without a lock, called from
// two client threads at once. Run under the thread sanitizer with the project's suppression
// file, the unlocked count must be reported and the locked one must not: proof that the
// suppressions silence the uninstrumented libraries without hiding races in handlers.
//
// Usage: racy_identity_server racy|locked
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/csi/v1/csi.grpc.pb.h"

namespace {

class CountingIdentity final : public csi::v1::Identity::Service {
 public:
  explicit CountingIdentity(bool locked) : locked_(locked) {}

  grpc::Status GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest*,
                             csi::v1::GetPluginInfoResponse* resp) override {
    if (locked_) {
      std::lock_guard lock(mu_);
      ++calls_;
    } else {
      ++calls_;  // deliberately unsynchronised
    }
    resp->set_name("counting.example");
    return grpc::Status::OK;
  }

 private:
  const bool locked_;
  std::mutex mu_;
  int calls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "racy") != 0 && std::strcmp(argv[1], "locked") != 0)) {
    std::fprintf(stderr, "usage: %s racy|locked\n", argv[0]);
    return 2;
  }
  CountingIdentity service(std::strcmp(argv[1], "locked") == 0);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  std::vector<std::thread> clients;
  int failures = 0;
  std::mutex failures_mu;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      auto stub = csi::v1::Identity::NewStub(channel);
      for (int i = 0; i < 50; ++i) {
        grpc::ClientContext ctx;
        csi::v1::GetPluginInfoResponse resp;
        if (!stub->GetPluginInfo(&ctx, {}, &resp).ok()) {
          std::lock_guard lock(failures_mu);
          ++failures;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  server->Shutdown();
  if (failures > 0) {
    std::fprintf(stderr, "%d calls failed\n", failures);
    return 1;
  }
  return 0;
}
