// The tags the driver puts on the access points it makes, all under its own key prefix, and
// what they record.
#pragma once

#include <string>

#include "pkg/driver/driver.h"

namespace vellomir::driver {

// "true" (or the operator's value from -tags): an access point this driver made.
inline const std::string kClusterTagKey = std::string(kDriverName) + "/cluster";
// The storage class's onDelete choice ("delete", "retain", "archive"), read by DeleteVolume.
inline const std::string kOnDeleteTagKey = std::string(kDriverName) + "/on-delete";
// The namespace and name of the claim the access point was made for, when the provisioner
// passes them: reuseAccessPoint never hands an access point to a claim they contradict.
inline const std::string kClaimNamespaceTagKey = std::string(kDriverName) + "/pvc-namespace";
inline const std::string kClaimNameTagKey = std::string(kDriverName) + "/pvc-name";

}  // namespace vellomir::driver
