// Pieces of CSI requests that the end-to-end tests send to the binary.
#pragma once

#include "proto/csi/v1/csi.pb.h"

namespace vellomir::e2e {

// A filesystem volume that many nodes may read and write, as EFS volumes are.
inline csi::v1::VolumeCapability MountCapability() {
  csi::v1::VolumeCapability cap;
  cap.mutable_mount();
  cap.mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  return cap;
}

}  // namespace vellomir::e2e
