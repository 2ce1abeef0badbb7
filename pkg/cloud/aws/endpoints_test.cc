/*
 * Checks endpoint resolution and signing names without touching the process environment. Each row
 * of a table gives a service, a region and a set of variables; a lambda serves the variables from
 * the row's map, and the result is compared with either a full URL or a piece of an error text.
 * Rows are independent of each other, so a new case needs only a new row.
 */
#include "pkg/cloud/aws/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vellomir::aws {
namespace {

// Exactly one of `want` and `error_part` is set in a row; the loop decides by `want` and reads
// `error_part` only when `want` is null.
struct Case {
  const char* name;
  const char* service;
  const char* region;
  // Variables missing here are reported as unset, while one mapped to "" is reported as set but
  // empty, a difference the "empty override is unset" row relies on.
  std::map<std::string, std::string> env;
  const char* want;        // the endpoint, or nullptr when an error is expected
  const char* error_part;  // a piece of the expected error text
};

// The rows cover the partitions, the FIPS switch, the precedence of overrides and the inputs that
// are refused.
TEST(ResolveEndpointTest, Table) {
  // Several rows set more than one variable to pin down precedence. In "general override" the
  // service is STS, so AWS_ENDPOINT_URL_EFS must be passed over and the general URL used. In
  // "override beats fips and needs no region" the empty region would be an error if the override
  // were not consulted first.
  const Case cases[] = {
      {"commercial EFS",
       "EFS",
       "us-east-1",
       {},
       "https://elasticfilesystem.us-east-1.amazonaws.com",
       nullptr},
      {"commercial STS", "STS", "eu-west-3", {}, "https://sts.eu-west-3.amazonaws.com", nullptr},
      {"service id in lower case",
       "efs",
       "ap-south-1",
       {},
       "https://elasticfilesystem.ap-south-1.amazonaws.com",
       nullptr},
      {"china",
       "EFS",
       "cn-north-1",
       {},
       "https://elasticfilesystem.cn-north-1.amazonaws.com.cn",
       nullptr},
      {"govcloud", "STS", "us-gov-west-1", {}, "https://sts.us-gov-west-1.amazonaws.com", nullptr},
      {"iso",
       "EFS",
       "us-iso-east-1",
       {},
       "https://elasticfilesystem.us-iso-east-1.c2s.ic.gov",
       nullptr},
      {"iso-b",
       "EFS",
       "us-isob-east-1",
       {},
       "https://elasticfilesystem.us-isob-east-1.sc2s.sgov.gov",
       nullptr},
      {"fips EFS",
       "EFS",
       "us-east-2",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}},
       "https://elasticfilesystem-fips.us-east-2.amazonaws.com",
       nullptr},
      {"fips STS in govcloud",
       "STS",
       "us-gov-east-1",
       {{"AWS_USE_FIPS_ENDPOINT", "TRUE"}},
       "https://sts-fips.us-gov-east-1.amazonaws.com",
       nullptr},
      {"fips false",
       "EFS",
       "us-east-2",
       {{"AWS_USE_FIPS_ENDPOINT", "false"}},
       "https://elasticfilesystem.us-east-2.amazonaws.com",
       nullptr},
      {"fips in china",
       "EFS",
       "cn-northwest-1",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}},
       nullptr,
       "partition aws-cn of region cn-northwest-1 has no FIPS endpoints"},
      {"fips not a boolean",
       "EFS",
       "us-east-1",
       {{"AWS_USE_FIPS_ENDPOINT", "yes"}},
       nullptr,
       "AWS_USE_FIPS_ENDPOINT"},
      {"service override",
       "EFS",
       "us-east-1",
       {{"AWS_ENDPOINT_URL_EFS", "http://127.0.0.1:4566/"}, {"AWS_ENDPOINT_URL", "http://other:1"}},
       "http://127.0.0.1:4566",
       nullptr},
      {"general override",
       "STS",
       "us-east-1",
       {{"AWS_ENDPOINT_URL_EFS", "http://efs:1"}, {"AWS_ENDPOINT_URL", "https://local:8443"}},
       "https://local:8443",
       nullptr},
      {"override beats fips and needs no region",
       "EFS",
       "",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000"}, {"AWS_USE_FIPS_ENDPOINT", "true"}},
       "http://127.0.0.1:9000",
       nullptr},
      {"empty override is unset",
       "EFS",
       "us-west-2",
       {{"AWS_ENDPOINT_URL_EFS", ""}},
       "https://elasticfilesystem.us-west-2.amazonaws.com",
       nullptr},
      {"overrides ignored",
       "EFS",
       "us-west-2",
       {{"AWS_ENDPOINT_URL_EFS", "http://efs:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "https://elasticfilesystem.us-west-2.amazonaws.com",
       nullptr},
      {"override without scheme",
       "EFS",
       "us-west-2",
       {{"AWS_ENDPOINT_URL_EFS", "efs.local"}},
       nullptr,
       "AWS_ENDPOINT_URL_EFS"},
      {"no region", "EFS", "", {}, nullptr, "set AWS_REGION"},
      {"region naming another host", "EFS", "x.evil.example/", {}, nullptr, "invalid AWS region"},
      {"unknown service", "S3", "us-east-1", {}, nullptr, "no endpoint known"},
  };
  for (const Case& c : cases) {
    // Captures the row by reference, which is enough because the lookup is used only within this
    // iteration.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = ResolveEndpoint(c.service, c.region, env);
    if (c.want != nullptr) {
      // A failed ASSERT leaves the test, so later rows are not run; it also protects the
      // dereference below.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << *got;
      // Only a part of the message is compared, so the rest of the wording can change without
      // breaking the row.
      EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
          << c.name << ": " << got.error();
    }
  }
}

TEST(SigningNameTest, KnownServices) {
  EXPECT_EQ(SigningName("EFS").value(), "elasticfilesystem");
  EXPECT_EQ(SigningName("STS").value(), "sts");
  // An id outside the table must give an error, not an empty name that would end up in a
  // signature.
  EXPECT_FALSE(SigningName("S3").has_value());
}

}  // namespace
}  // namespace vellomir::aws
