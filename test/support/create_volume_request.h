// CreateVolume requests as the provisioning side-car sends them, for the controller's tests.
#pragma once

#include <map>
#include <string>

#include "proto/csi/v1/csi.pb.h"

namespace vellomir::test {

// One single-node-writer filesystem capability and the given storage-class parameters.
inline csi::v1::CreateVolumeRequest NewCreateVolumeRequest(
    const std::string& name, const std::map<std::string, std::string>& params) {
  csi::v1::CreateVolumeRequest req;
  req.set_name(name);
  auto* cap = req.add_volume_capabilities();
  cap->mutable_access_mode()->set_mode(csi::v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  cap->mutable_mount();
  for (const auto& [key, value] : params) (*req.mutable_parameters())[key] = value;
  return req;
}

// A volume of its own access point on `fileSystemId`, as a storage class of dynamic
// provisioning asks for it (with the root directory's permissions, which the service
// wants); `extra` parameters are added or replace these.
inline csi::v1::CreateVolumeRequest NewAccessPointRequest(
    const std::string& name, const std::string& fileSystemId,
    const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> params{
      {"provisioningMode", "efs-ap"}, {"fileSystemId", fileSystemId}, {"directoryPerms", "0700"}};
  for (const auto& [key, value] : extra) params.insert_or_assign(key, value);
  return NewCreateVolumeRequest(name, params);
}

}  // namespace vellomir::test
