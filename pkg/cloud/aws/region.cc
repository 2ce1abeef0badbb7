/*
 * Tries the region's sources in turn and returns the first non-empty one; the shared config files
 * are loaded only after the caller's value and both environment variables turn out empty.
 */
#include "pkg/cloud/aws/region.h"

#include "pkg/log/log.h"

namespace vellomir::aws {

std::string ResolveRegion(std::string_view preferred, const Environment& env) {
  if (!preferred.empty()) return std::string(preferred);
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string region = env(name); !region.empty()) return region;
  }
  auto profile = LoadProfile(SharedConfigPathsFrom(env), ProfileNameFrom(env));
  if (!profile) {
    LOG_WARNING("Ignoring the shared AWS config files while looking for a region: {}",
                profile.error());
    return "";
  }
  return profile->Get("region");
}

}  // namespace vellomir::aws
