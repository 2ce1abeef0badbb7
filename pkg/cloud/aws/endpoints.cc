/*
 * Builds a service's base URL and looks up its signing name, both from small constant tables. A
 * resolution runs in a fixed order: find the service, try the environment overrides, and only then
 * check the region, pick its partition and format the host name; the first step that fails ends it
 * with an error. Variables are read through the caller's lookup function, so the same path serves
 * the process environment and a test's map. Nothing is kept between calls, so a changed variable
 * takes effect on the next one.
 */
#include "pkg/cloud/aws/endpoints.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vellomir::aws {
namespace {

struct Service {
  // Matched in any letter case, and appended as spelled here to "AWS_ENDPOINT_URL_" to name the
  // service's override variable.
  std::string_view id;
  std::string_view host_prefix;
  std::string_view signing_name;
};

constexpr Service kServices[] = {
    {"EFS", "elasticfilesystem", "elasticfilesystem"},
    {"STS", "sts", "sts"},
};

struct Partition {
  std::string_view name;
  std::string_view region_prefix;
  std::string_view dns_suffix;
  // When false, asking for a FIPS endpoint is an error rather than a silent fall back to the
  // ordinary host.
  bool fips;
};

// Checked in order, so the longer prefixes come before the ones they start with; a region
// that matches none belongs to the commercial partition.
constexpr Partition kPartitions[] = {
    {"aws-cn", "cn-", "amazonaws.com.cn", false},
    {"aws-us-gov", "us-gov-", "amazonaws.com", true},
    {"aws-iso-b", "us-isob-", "sc2s.sgov.gov", true},
    {"aws-iso", "us-iso-", "c2s.ic.gov", true},
};
// Kept out of the table because its empty prefix would match every region.
constexpr Partition kCommercial = {"aws", "", "amazonaws.com", true};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // std::tolower is undefined for negative characters other than EOF, hence the unsigned
  // parameters.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The result points into the constant table, so it stays valid for the whole run; null means the
// id is unknown.
const Service* FindService(std::string_view id) {
  for (const Service& s : kServices) {
    if (EqualsIgnoreCase(s.id, id)) return &s;
  }
  return nullptr;
}

const Partition& PartitionOf(std::string_view region) {
  for (const Partition& p : kPartitions) {
    if (region.starts_with(p.region_prefix)) return p;
  }
  return kCommercial;
}

// The region becomes part of a host name that receives signed requests, so it must not be
// able to name another host.
bool ValidRegion(std::string_view region) {
  // The region must not be empty: all_of is true for an empty range, and front() and back() need a
  // character.
  return std::ranges::all_of(
             region,
             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }) &&
         region.front() != '-' && region.back() != '-';
}

std::optional<std::string> NonEmpty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  // A variable set to "" counts as unset, so it can neither override a URL nor fail as a bad
  // boolean.
  if (v && v->empty()) v.reset();
  return v;
}

// The shared config's boolean settings: "true" or "false" in any case; unset is false.
util::Result<bool> EnvBool(const EnvLookup& env, std::string_view name) {
  auto v = NonEmpty(env, name);
  if (!v || EqualsIgnoreCase(*v, "false")) return false;
  if (EqualsIgnoreCase(*v, "true")) return true;
  return util::Failf("invalid value {:?} for {}: expected true or false", *v, name);
}

util::Result<std::string> CheckedOverride(std::string_view variable, std::string url) {
  // The scheme must be in lower case; `variable` serves only to name the culprit in the error.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return util::Failf("invalid endpoint URL {:?} in {}: it must start with https:// or http://",
                       url, variable);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

util::Result<std::string> ResolveEndpoint(std::string_view service_id, std::string_view region) {
  return ResolveEndpoint(service_id, region, ProcessEnv);
}

util::Result<std::string> ResolveEndpoint(std::string_view service_id, std::string_view region,
                                          const EnvLookup& env) {
  const Service* service = FindService(service_id);
  if (service == nullptr) return util::Failf("no endpoint known for service {:?}", service_id);

  // A malformed switch fails the call even when no override is set.
  auto ignore_overrides = EnvBool(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (!ignore_overrides) return util::Fail(ignore_overrides.error());
  if (!*ignore_overrides) {
    // Built from the table's id, so a caller's "efs" still reads AWS_ENDPOINT_URL_EFS.
    const std::string specific = "AWS_ENDPOINT_URL_" + std::string(service->id);
    if (auto url = NonEmpty(env, specific)) return CheckedOverride(specific, std::move(*url));
    if (auto url = NonEmpty(env, "AWS_ENDPOINT_URL")) {
      return CheckedOverride("AWS_ENDPOINT_URL", std::move(*url));
    }
  }

  // Tested after the overrides, which work without a region.
  if (region.empty()) {
    return util::Failf(
        "cannot reach {}: the AWS region is unknown; set AWS_REGION to the cluster's region",
        service->id);
  }
  if (!ValidRegion(region)) return util::Failf("invalid AWS region {:?}", region);

  auto fips = EnvBool(env, "AWS_USE_FIPS_ENDPOINT");
  if (!fips) return util::Fail(fips.error());
  const Partition& partition = PartitionOf(region);
  if (*fips && !partition.fips) {
    return util::Failf(
        "AWS_USE_FIPS_ENDPOINT is true but partition {} of region {} has no FIPS endpoints",
        partition.name, region);
  }
  return fmt::format("https://{}{}.{}.{}", service->host_prefix, *fips ? "-fips" : "", region,
                     partition.dns_suffix);
}

util::Result<std::string> SigningName(std::string_view service_id) {
  const Service* service = FindService(service_id);
  if (service == nullptr) return util::Failf("no signing name known for service {:?}", service_id);
  return std::string(service->signing_name);
}

}  // namespace vellomir::aws
