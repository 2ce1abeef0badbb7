// bare_csi_server: the least a C++ gRPC server can do to answer the quick CSI calls, with the
// gRPC library's default server settings. bench/csi_load.sh measures it beside the driver as
// the limit of the stack both are built on.
//
//   bare_csi_server -endpoint unix:///tmp/bare.sock
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "pkg/flags/flag_set.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir::bench {
namespace {

class BareIdentity final : public csi::v1::Identity::Service {
  grpc::Status GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest*,
                             csi::v1::GetPluginInfoResponse* resp) override {
    resp->set_name("bare.csi.example");
    resp->set_vendor_version("v0.0.0");
    return grpc::Status::OK;
  }
  grpc::Status Probe(grpc::ServerContext*, const csi::v1::ProbeRequest*,
                     csi::v1::ProbeResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status GetPluginCapabilities(grpc::ServerContext*,
                                     const csi::v1::GetPluginCapabilitiesRequest*,
                                     csi::v1::GetPluginCapabilitiesResponse*) override {
    return grpc::Status::OK;
  }
};

class BareNode final : public csi::v1::Node::Service {
  grpc::Status NodeGetCapabilities(grpc::ServerContext*, const csi::v1::NodeGetCapabilitiesRequest*,
                                   csi::v1::NodeGetCapabilitiesResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status NodeGetInfo(grpc::ServerContext*, const csi::v1::NodeGetInfoRequest*,
                           csi::v1::NodeGetInfoResponse* resp) override {
    resp->set_node_id("i-0123456789abcdef0");
    return grpc::Status::OK;
  }
};

int Main(int argc, char** argv) {
  std::string endpoint;
  int num_cqs = 0, min_pollers = 0, max_pollers = 0;
  flags::FlagSet fs("bare_csi_server");
  fs.StringVar(&endpoint, "endpoint", "", "unix:///path to listen on");
  fs.IntVar(&num_cqs, "num-cqs", 0, "completion queues of the synchronous server (0: default)");
  fs.IntVar(&min_pollers, "min-pollers", 0, "minimum polling threads per queue (0: default)");
  fs.IntVar(&max_pollers, "max-pollers", 0, "maximum polling threads per queue (0: default)");
  fs.ParseOrExit(argc, argv);
  if (!endpoint.starts_with("unix://")) {
    std::cerr << "bare_csi_server: -endpoint must be unix:///path\n";
    return 2;
  }
  const std::string path = endpoint.substr(7);
  ::unlink(path.c_str());

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  BareIdentity identity;
  BareNode node;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  if (num_cqs > 0) builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, num_cqs);
  if (min_pollers > 0) builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, min_pollers);
  if (max_pollers > 0) builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, max_pollers);
  builder.RegisterService(&identity);
  builder.RegisterService(&node);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "bare_csi_server: cannot listen on " << path << "\n";
    return 1;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  server->Shutdown();
  ::unlink(path.c_str());
  return 0;
}

}  // namespace
}  // namespace vellomir::bench

int main(int argc, char** argv) { return vellomir::bench::Main(argc, argv); }
