#include "pkg/util/ip.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/util/quote.h"

namespace vellomir::util {
namespace {

TEST(IsIPAddressTest, AcceptsAddressesOnly) {
  struct {
    std::string text;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},
      {"255.255.255.255", true},
      {"fd00::1", true},
      {"::ffff:10.0.0.1", true},
      {"", false},
      {"10.0.0", false},
      {"10.0.0.256", false},
      {"10.0.0.1,tls", false},  // would add a mount option of its own
      {"10.0.0.1 ", false},
      {std::string("10.0.0.1\0x", 10), false},  // a NUL must not cut the text short
      {"fs-1.efs.us-east-1.amazonaws.com", false},
      {"fd00::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPAddress(c.text), c.want) << Quote(c.text);
}

}  // namespace
}  // namespace vellomir::util
