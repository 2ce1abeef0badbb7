#include "pkg/driver/served_services.h"

#include <chrono>
#include <exception>

#include "pkg/driver/callback_handoff.h"
#include "pkg/driver/driver.h"
#include "pkg/driver/log_err_interceptor.h"
#include "pkg/volstats/blocking_call_pool.h"

namespace vellomir::driver {
namespace {

using grpc::CallbackServerContext;
using grpc::ServerUnaryReactor;

// Runs a quick handler of the Driver on the thread that received the call and finishes the call
// with its status, logged when it is a failure (no interceptor logs these calls). The handler gets
// a context of its own, unbound to the call: quick handlers look at neither the deadline nor
// cancellation, as they never wait. A handler that throws is answered as the synchronous server
// answers one: UNKNOWN.
template <class Handler, class Req, class Resp>
ServerUnaryReactor* AnswerNow(CallbackServerContext* ctx, Driver& driver, Handler handler,
                              const Req* req, Resp* resp) {
  grpc::Status status;
  try {
    grpc::ServerContext unbound;
    status = (driver.*handler)(&unbound, req, resp);
  } catch (const std::exception&) {
    status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  }
  LogCallError(status);
  callback_handoff::Release();
  ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// Runs a handler of the Driver on a thread of `pool` and finishes the call from there; the
// request and response stay valid until then. UNAVAILABLE (the caller retries) when no thread
// can be had.
template <class Handler, class Req, class Resp>
ServerUnaryReactor* AnswerOnPool(CallbackServerContext* ctx, volstats::BlockingCallPool& pool,
                                 Driver& driver, Handler handler, const Req* req, Resp* resp) {
  ServerUnaryReactor* reactor = ctx->DefaultReactor();
  const bool started = pool.Run([reactor, &driver, handler, req, resp] {
    grpc::Status status;
    try {
      grpc::ServerContext unbound;
      status = (driver.*handler)(&unbound, req, resp);
    } catch (const std::exception&) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    LogCallError(status);
    callback_handoff::Release();
    reactor->Finish(std::move(status));
  });
  if (!started) {
    grpc::Status refused(grpc::StatusCode::UNAVAILABLE,
                         "no thread to answer the call: the driver is stopping or out of "
                         "threads; retry");
    LogCallError(refused);
    reactor->Finish(std::move(refused));
  }
  return reactor;
}

// The answer to a call that reached the cloud: when the call's own deadline has passed, an
// INTERNAL failure is what the cut-short cloud call made of that deadline, and the caller is
// told DEADLINE_EXCEEDED, as it would be had its own timer fired first. The two race at the
// deadline, and the provisioner keeps at a creation it was told DEADLINE_EXCEEDED about (it may
// have landed) but takes INTERNAL as final.
grpc::Status AfterCloudCall(const grpc::ServerContext* ctx, grpc::Status status) {
  if (status.error_code() == grpc::StatusCode::INTERNAL &&
      ctx->deadline() <= std::chrono::system_clock::now()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, status.error_message());
  }
  return status;
}

}  // namespace

// Every Identity call is quick.
class ServedServices::Identity final : public csi::v1::Identity::CallbackService {
 public:
  explicit Identity(Driver& driver) : driver_(driver) {}

  ServerUnaryReactor* GetPluginInfo(CallbackServerContext* ctx,
                                    const csi::v1::GetPluginInfoRequest* req,
                                    csi::v1::GetPluginInfoResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::GetPluginInfo, req, resp);
  }
  ServerUnaryReactor* GetPluginCapabilities(CallbackServerContext* ctx,
                                            const csi::v1::GetPluginCapabilitiesRequest* req,
                                            csi::v1::GetPluginCapabilitiesResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::GetPluginCapabilities, req, resp);
  }
  ServerUnaryReactor* Probe(CallbackServerContext* ctx, const csi::v1::ProbeRequest* req,
                            csi::v1::ProbeResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::Probe, req, resp);
  }

 private:
  Driver& driver_;
};

// CreateVolume and DeleteVolume on the synchronous server; the methods the Driver does not
// offer answer UNIMPLEMENTED from there too, as they are never called in practice.
using ControllerBase = csi::v1::Controller::WithCallbackMethod_ValidateVolumeCapabilities<
    csi::v1::Controller::WithCallbackMethod_ControllerGetCapabilities<
        csi::v1::Controller::Service>>;

class ServedServices::Controller final : public ControllerBase {
 public:
  explicit Controller(Driver& driver) : driver_(driver) {}

  grpc::Status CreateVolume(grpc::ServerContext* ctx, const csi::v1::CreateVolumeRequest* req,
                            csi::v1::CreateVolumeResponse* resp) override {
    return AfterCloudCall(ctx, driver_.CreateVolume(ctx, req, resp));
  }
  grpc::Status DeleteVolume(grpc::ServerContext* ctx, const csi::v1::DeleteVolumeRequest* req,
                            csi::v1::DeleteVolumeResponse* resp) override {
    return AfterCloudCall(ctx, driver_.DeleteVolume(ctx, req, resp));
  }
  ServerUnaryReactor* ValidateVolumeCapabilities(
      CallbackServerContext* ctx, const csi::v1::ValidateVolumeCapabilitiesRequest* req,
      csi::v1::ValidateVolumeCapabilitiesResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::ValidateVolumeCapabilities, req, resp);
  }
  ServerUnaryReactor* ControllerGetCapabilities(
      CallbackServerContext* ctx, const csi::v1::ControllerGetCapabilitiesRequest* req,
      csi::v1::ControllerGetCapabilitiesResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::ControllerGetCapabilities, req, resp);
  }

 private:
  Driver& driver_;
};

// NodePublishVolume and NodeUnpublishVolume on the synchronous server, the rest quick.
using NodeBase = csi::v1::Node::WithCallbackMethod_NodeStageVolume<
    csi::v1::Node::WithCallbackMethod_NodeUnstageVolume<
        csi::v1::Node::WithCallbackMethod_NodeGetVolumeStats<
            csi::v1::Node::WithCallbackMethod_NodeExpandVolume<
                csi::v1::Node::WithCallbackMethod_NodeGetCapabilities<
                    csi::v1::Node::WithCallbackMethod_NodeGetInfo<csi::v1::Node::Service>>>>>>;

class ServedServices::Node final : public NodeBase {
 public:
  Node(Driver& driver, volstats::BlockingCallPool& firstStats)
      : driver_(driver), firstStats_(firstStats) {}

  grpc::Status NodePublishVolume(grpc::ServerContext* ctx,
                                 const csi::v1::NodePublishVolumeRequest* req,
                                 csi::v1::NodePublishVolumeResponse* resp) override {
    return driver_.NodePublishVolume(ctx, req, resp);
  }
  grpc::Status NodeUnpublishVolume(grpc::ServerContext* ctx,
                                   const csi::v1::NodeUnpublishVolumeRequest* req,
                                   csi::v1::NodeUnpublishVolumeResponse* resp) override {
    return driver_.NodeUnpublishVolume(ctx, req, resp);
  }
  ServerUnaryReactor* NodeStageVolume(CallbackServerContext* ctx,
                                      const csi::v1::NodeStageVolumeRequest* req,
                                      csi::v1::NodeStageVolumeResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::NodeStageVolume, req, resp);
  }
  ServerUnaryReactor* NodeUnstageVolume(CallbackServerContext* ctx,
                                        const csi::v1::NodeUnstageVolumeRequest* req,
                                        csi::v1::NodeUnstageVolumeResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::NodeUnstageVolume, req, resp);
  }
  ServerUnaryReactor* NodeGetVolumeStats(CallbackServerContext* ctx,
                                         const csi::v1::NodeGetVolumeStatsRequest* req,
                                         csi::v1::NodeGetVolumeStatsResponse* resp) override {
    // A request the handler refuses without looking at the path is answered at once too.
    if (req->volume_id().empty() || req->volume_path().empty() ||
        driver_.VolumeStatsAnswerAtOnce(req->volume_path())) {
      return AnswerNow(ctx, driver_, &Driver::NodeGetVolumeStats, req, resp);
    }
    return AnswerOnPool(ctx, firstStats_, driver_, &Driver::NodeGetVolumeStats, req, resp);
  }
  ServerUnaryReactor* NodeExpandVolume(CallbackServerContext* ctx,
                                       const csi::v1::NodeExpandVolumeRequest* req,
                                       csi::v1::NodeExpandVolumeResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::NodeExpandVolume, req, resp);
  }
  ServerUnaryReactor* NodeGetCapabilities(CallbackServerContext* ctx,
                                          const csi::v1::NodeGetCapabilitiesRequest* req,
                                          csi::v1::NodeGetCapabilitiesResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::NodeGetCapabilities, req, resp);
  }
  ServerUnaryReactor* NodeGetInfo(CallbackServerContext* ctx,
                                  const csi::v1::NodeGetInfoRequest* req,
                                  csi::v1::NodeGetInfoResponse* resp) override {
    return AnswerNow(ctx, driver_, &Driver::NodeGetInfo, req, resp);
  }

 private:
  Driver& driver_;
  volstats::BlockingCallPool& firstStats_;
};

ServedServices::ServedServices(Driver& driver)
    : identity_(std::make_unique<Identity>(driver)),
      controller_(std::make_unique<Controller>(driver)),
      node_(std::make_unique<Node>(driver, firstStats_)) {}

ServedServices::~ServedServices() { callback_handoff::Acquire(); }

void ServedServices::RegisterWith(grpc::ServerBuilder& builder, int maxBlockingCallThreads) {
  grpc::ResourceQuota quota("vellomir-blocking-calls");
  quota.SetMaxThreads(maxBlockingCallThreads);
  builder.SetResourceQuota(quota);
  builder.RegisterService(identity_.get());
  builder.RegisterService(node_.get());
  builder.RegisterService(controller_.get());
  callback_handoff::Release();
}

}  // namespace vellomir::driver
