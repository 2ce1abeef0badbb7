// bare_csi_server: the least a C++ gRPC server can do to answer the quick CSI calls, with the
// gRPC library's default server settings. bench/csi_load.sh measures it beside the driver as
// the limit of the stack both are built on.
//
// -model chooses how the calls are served: "sync" (gRPC's synchronous server: a polling thread
// hands each call to a thread of the server's pool), "callback" (every call answered on the
// thread of gRPC's callback queue that received it) or "hybrid" (the quick calls as in
// "callback", and a blocking method, NodePublishVolume, on the synchronous server's threads,
// which is how the driver serves).
//
//   bare_csi_server -endpoint unix:///tmp/bare.sock [-model sync|callback|hybrid]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

// The same answers on gRPC's callback API: each handler finishes its call before it returns.
class CallbackIdentity final : public csi::v1::Identity::CallbackService {
  grpc::ServerUnaryReactor* GetPluginInfo(grpc::CallbackServerContext* ctx,
                                          const csi::v1::GetPluginInfoRequest*,
                                          csi::v1::GetPluginInfoResponse* resp) override {
    resp->set_name("bare.csi.example");
    resp->set_vendor_version("v0.0.0");
    return Done(ctx);
  }
  grpc::ServerUnaryReactor* Probe(grpc::CallbackServerContext* ctx, const csi::v1::ProbeRequest*,
                                  csi::v1::ProbeResponse*) override {
    return Done(ctx);
  }
  grpc::ServerUnaryReactor* GetPluginCapabilities(
      grpc::CallbackServerContext* ctx, const csi::v1::GetPluginCapabilitiesRequest*,
      csi::v1::GetPluginCapabilitiesResponse*) override {
    return Done(ctx);
  }
  static grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* ctx) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The quick Node calls on the callback API. The other methods are served as `Base` serves them:
// on the callback API too with Node::CallbackService, synchronously with a Node::Service.
template <class Base>
class CallbackNode : public csi::v1::Node::WithCallbackMethod_NodeGetCapabilities<
                         csi::v1::Node::WithCallbackMethod_NodeGetInfo<Base>> {
  grpc::ServerUnaryReactor* NodeGetCapabilities(grpc::CallbackServerContext* ctx,
                                                const csi::v1::NodeGetCapabilitiesRequest*,
                                                csi::v1::NodeGetCapabilitiesResponse*) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerUnaryReactor* NodeGetInfo(grpc::CallbackServerContext* ctx,
                                        const csi::v1::NodeGetInfoRequest*,
                                        csi::v1::NodeGetInfoResponse* resp) override {
    resp->set_node_id("i-0123456789abcdef0");
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// A blocking method kept synchronous beside the callback ones: it sleeps for the time the
// request's target path names in milliseconds (the number after the last '/').
class SleepingPublish : public csi::v1::Node::Service {
  grpc::Status NodePublishVolume(grpc::ServerContext*, const csi::v1::NodePublishVolumeRequest* req,
                                 csi::v1::NodePublishVolumeResponse*) override {
    const std::string& target = req->target_path();
    const int ms = std::atoi(target.substr(target.rfind('/') + 1).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return grpc::Status::OK;
  }
};

int Main(int argc, char** argv) {
  std::string endpoint;
  int num_cqs = 0, min_pollers = 0, max_pollers = 0;
  std::string model;
  flags::FlagSet fs("bare_csi_server");
  fs.StringVar(&model, "model", "sync", "how calls are served: sync, callback or hybrid");
  fs.StringVar(&endpoint, "endpoint", "", "unix:///path to listen on");
  fs.IntVar(&num_cqs, "num-cqs", 0, "completion queues of the synchronous server (0: default)");
  fs.IntVar(&min_pollers, "min-pollers", 0, "minimum polling threads per queue (0: default)");
  fs.IntVar(&max_pollers, "max-pollers", 0, "maximum polling threads per queue (0: default)");
  fs.ParseOrExit(argc, argv);
  if (model != "sync" && model != "callback" && model != "hybrid") {
    std::cerr << "bare_csi_server: -model must be sync, callback or hybrid\n";
    return 2;
  }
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
  CallbackIdentity callbackIdentity;
  CallbackNode<csi::v1::Node::CallbackService> callbackNode;
  CallbackNode<SleepingPublish> hybridNode;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  if (num_cqs > 0) builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, num_cqs);
  if (min_pollers > 0) builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, min_pollers);
  if (max_pollers > 0) builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, max_pollers);
  if (model == "sync") {
    builder.RegisterService(&identity);
    builder.RegisterService(&node);
  } else {
    builder.RegisterService(&callbackIdentity);
    if (model == "callback") {
      builder.RegisterService(&callbackNode);
    } else {
      builder.RegisterService(&hybridNode);
    }
  }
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
