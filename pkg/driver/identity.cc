// Identity service: who the plug-in is and what it offers.
#include "pkg/driver/driver.h"
#include "pkg/driver/version.h"
#include "pkg/log/log.h"
#include "pkg/util/sanitize.h"

namespace vellomir::driver {

grpc::Status Driver::GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest*,
                                   csi::v1::GetPluginInfoResponse* resp) {
  // The identity test expects exactly this name and version, so a change to either constant shows
  // up there.
  resp->set_name(kDriverName);
  resp->set_vendor_version(driverVersion);
  return grpc::Status::OK;
}

grpc::Status Driver::GetPluginCapabilities(grpc::ServerContext*,
                                           const csi::v1::GetPluginCapabilitiesRequest* req,
                                           csi::v1::GetPluginCapabilitiesResponse* resp) {
  // The request goes through SanitizeRequest before it becomes text, so the log line prints that
  // result and not the raw request.
  VLOG(5, "GetPluginCapabilities: called with args {}",
       util::SanitizeRequest(*req).ShortDebugString());
  // In CSI this capability tells the caller that the plug-in also serves Controller calls. The
  // test expects exactly one entry.
  resp->add_capabilities()->mutable_service()->set_type(
      csi::v1::PluginCapability::Service::CONTROLLER_SERVICE);
  return grpc::Status::OK;
}

// Always ready: the answer says nothing about the side tasks.
grpc::Status Driver::Probe(grpc::ServerContext*, const csi::v1::ProbeRequest*,
                           csi::v1::ProbeResponse*) {
  // The ready field stays unset, which CSI callers read as ready.
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
