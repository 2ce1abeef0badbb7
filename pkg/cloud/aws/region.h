// Which region the AWS clients talk to.
#pragma once

#include <string>
#include <string_view>

#include "pkg/cloud/aws/shared_config.h"

namespace vellomir::aws {

// The first non-empty of: `preferred` (normally the region the instance metadata reported),
// AWS_REGION, AWS_DEFAULT_REGION, and the "region" of the active profile in the shared config
// files. Empty when none is set. A shared config file that cannot be read is logged and
// skipped: the region is then simply not known from it.
std::string ResolveRegion(std::string_view preferred, const Environment& env);

}  // namespace vellomir::aws
