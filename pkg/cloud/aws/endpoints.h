// Where the EFS and STS APIs are reached and under which name requests to them are signed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::aws {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The base URL (scheme and host, no trailing slash) of a service, `service_id` being "EFS"
// or "STS":
//   1. AWS_ENDPOINT_URL_EFS / AWS_ENDPOINT_URL_STS, then AWS_ENDPOINT_URL, unless
//      AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true;
//   2. otherwise the regional endpoint of the region's partition, its FIPS variant when
//      AWS_USE_FIPS_ENDPOINT is true.
//
// Example:
//   ResolveEndpoint("EFS", "eu-west-1")  ->  "https://elasticfilesystem.eu-west-1.amazonaws.com"
util::Result<std::string> ResolveEndpoint(std::string_view service_id, std::string_view region);
util::Result<std::string> ResolveEndpoint(std::string_view service_id, std::string_view region,
                                          const EnvLookup& env);

// The service name in SigV4 credential scopes: "elasticfilesystem" for EFS, "sts" for STS.
util::Result<std::string> SigningName(std::string_view service_id);

}  // namespace vellomir::aws
