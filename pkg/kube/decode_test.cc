#include "pkg/kube/decode.h"

#include <gtest/gtest.h>

namespace vellomir::kube {
namespace {

TEST(DecodeTest, NodeKeepsTaintsAsSent) {
  auto node = DecodeNode(R"({"metadata":{"name":"n"},"spec":{"taints":[
      {"key":"k","value":"v","effect":"NoSchedule","timeAdded":"2024-01-01T00:00:00Z","x":1}]}})");
  ASSERT_TRUE(node) << node.error();
  ASSERT_EQ(node->taints.size(), 1u);
  // Members in the server's order, unknown ones included, so a write-back is exact.
  EXPECT_EQ(
      node->taints[0].raw.dump(),
      R"({"key":"k","value":"v","effect":"NoSchedule","timeAdded":"2024-01-01T00:00:00Z","x":1})");
  EXPECT_TRUE(node->provider_id.empty());

  EXPECT_FALSE(DecodeNode("<html>"));
  EXPECT_FALSE(DecodeNode(R"({"spec":{"taints":{}}})"));
  EXPECT_FALSE(DecodeNode(R"({"metadata":{"labels":{"a":1}}})"));
}

TEST(DecodeTest, Base64) {
  struct {
    const char* in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"AP8=", true, std::string("\0\xff", 2)},
      {"Zg=", false, ""},
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},
      {"Zm9v\n", false, ""},
      {"Zm-v", false, ""},
      {"Z=g=", false, ""},
  };
  for (const auto& tc : cases) {
    auto r = DecodeBase64(tc.in);
    ASSERT_EQ(r.has_value(), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(*r, tc.out) << tc.in;
    }
  }
}

TEST(DecodeTest, SecretWithBadBase64NamesTheKeyOnly) {
  auto secret = DecodeSecret(R"({"metadata":{"name":"s"},"data":{"id":"c2VjcmV0!"}})");
  ASSERT_FALSE(secret);
  EXPECT_NE(secret.error().message().find("data[id]"), std::string::npos);
  EXPECT_EQ(secret.error().message().find("c2VjcmV0"), std::string::npos);
}

}  // namespace
}  // namespace vellomir::kube
