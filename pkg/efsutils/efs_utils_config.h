// The mount helper's configuration file, "efs-utils.conf", generated from a template built
// into the driver and the driver's environment.
#pragma once

#include <string>

namespace vellomir::efsutils {

// The values the template leaves open. Every field is written as it stands.
struct efsUtilsConfig {
  std::string EfsClientSource;      // "[client-info]" source=, written even when empty
  std::string Region;               // empty: the region line stays commented out
  std::string FipsEnabled;          // empty: the FIPS line stays commented out
  std::string PortRangeUpperBound;  // always set; see efsUtilsConfigFromEnvironment
};

// The configuration for this process: Region from AWS_DEFAULT_REGION, FipsEnabled from
// FIPS_ENABLED (unset meaning empty), PortRangeUpperBound from PORT_RANGE_UPPER_BOUND when that
// is a base-10 integer of at least 21049 (kept in its own spelling, "+21050" or "030000"),
// otherwise "21049".
efsUtilsConfig efsUtilsConfigFromEnvironment(const std::string& efsClientSource);

// The file's whole text for `config` (the template "efs-utils-config").
std::string RenderEfsUtilsConfig(const efsUtilsConfig& config);

}  // namespace vellomir::efsutils
