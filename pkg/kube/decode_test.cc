/*
 * Exercises the decoders with literal JSON bodies and checks two sides of their contract: what may
 * be missing without harm, and how a wrong shape is reported. Error texts are compared whole in
 * the main table, so a change to the wording, the quoting or the path format in the decoders or
 * JsonField has to be matched here. Base64 gets its own table, and the last test checks that a
 * Secret's value stays out of the error. The tests share no state and need no server.
 */
#include "pkg/kube/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vellomir::kube {
namespace {

// Drops the decoded value and keeps the error, so that decoders returning Node, ConfigMap and
// Secret fit the one function type used in the table below.
template <class T>
util::Result<void> Check(const util::Result<T>& decoded) {
  if (!decoded) return util::Fail(decoded.error());
  return {};
}

TEST(DecodeTest, NodeKeepsTaintsAsSent) {
  auto node = DecodeNode(R"({"metadata":{"name":"n"},"spec":{"taints":[
      {"key":"k","value":"v","effect":"NoSchedule","timeAdded":"2024-01-01T00:00:00Z","x":1}]}})");
  // A fatal assertion, since the lines after it dereference the result.
  ASSERT_TRUE(node) << node.error();
  ASSERT_EQ(node->taints.size(), 1u);
  // Members in the server's order, unknown ones included, so a write-back is exact.
  EXPECT_EQ(
      node->taints[0].raw.dump(),
      R"({"key":"k","value":"v","effect":"NoSchedule","timeAdded":"2024-01-01T00:00:00Z","x":1})");
  EXPECT_TRUE(node->provider_id.empty());
}

// Members the API may leave out read as empty; only the shape of what is sent is checked.
TEST(DecodeTest, AbsentAndNullMembersReadAsEmpty) {
  // The bodies move the gap inwards: nothing at all, null objects, null members inside objects,
  // then an empty taint. The last also has a "status" of an odd shape, which passes because the
  // decoder does not read that member.
  for (const char* body : {"{}", R"({"metadata":null,"spec":null})",
                           R"({"metadata":{"name":null,"labels":null},"spec":{"taints":null}})",
                           R"({"spec":{"taints":[{}]},"status":[1,2]})"}) {
    auto node = DecodeNode(body);
    ASSERT_TRUE(node) << body << ": " << node.error();
    EXPECT_EQ(node->name, "") << body;
    EXPECT_TRUE(node->labels.empty()) << body;
  }
  // StringMap treats a null "data" like an absent one, so the map is empty and there is no error.
  auto cm = DecodeConfigMap(R"({"metadata":{"name":"c"},"data":null})");
  ASSERT_TRUE(cm) << cm.error();
  EXPECT_TRUE(cm->data.empty());
}

// An answer of the wrong shape is an error naming the object and the field, never a throw.
TEST(DecodeTest, MalformedAnswersNameTheField) {
  // Cases that pass "n1", "x" or "ns/efs" expect the caller's name in the message; those that pass
  // none expect the document's, or the bare kind when it has none. The 1e400 case is well-formed
  // text whose number does not fit a double, and the parser rejects it as it does broken syntax.
  struct {
    const char* name;
    std::function<util::Result<void>()> decode;
    std::string error;
  } cases[] = {
      {"node not JSON", [] { return Check(DecodeNode("<html>", "n1")); },
       "node \"n1\": the document is not valid JSON"},
      {"node truncated", [] { return Check(DecodeNode(R"({"metadata":{"na)", "n1")); },
       "node \"n1\": the document is not valid JSON"},
      {"node is an array", [] { return Check(DecodeNode("[{}]", "n1")); },
       "node \"n1\": the document is not an object"},
      {"node is null", [] { return Check(DecodeNode("null", "n1")); },
       "node \"n1\": the document is not an object"},
      {"metadata is text", [] { return Check(DecodeNode(R"({"metadata":"n1"})", "n1")); },
       "node \"n1\": field \"metadata\" is not an object"},
      {"name is a number", [] { return Check(DecodeNode(R"({"metadata":{"name":7}})")); },
       "node: field \"metadata.name\" is not a string"},
      {"labels is a list",
       [] { return Check(DecodeNode(R"({"metadata":{"name":"x","labels":["a"]}})")); },
       "node \"x\": field \"metadata.labels\" is not an object"},
      {"label value is a number",
       [] {
         // Label keys may contain dots and slashes, so the expected path puts the key in brackets
         // instead of joining it with a dot.
         return Check(
             DecodeNode(R"({"metadata":{"name":"x","labels":{"topology.kubernetes.io/zone":1}}})"));
       },
       "node \"x\": field \"metadata.labels[topology.kubernetes.io/zone]\" is not a string"},
      {"spec is a list", [] { return Check(DecodeNode(R"({"spec":[]})", "n1")); },
       "node \"n1\": field \"spec\" is not an object"},
      {"providerID is an object",
       [] { return Check(DecodeNode(R"({"spec":{"providerID":{}}})", "n1")); },
       "node \"n1\": field \"spec.providerID\" is not a string"},
      {"taints is an object", [] { return Check(DecodeNode(R"({"spec":{"taints":{}}})", "x")); },
       "node \"x\": field \"spec.taints\" is not an array"},
      {"taint is text",
       [] { return Check(DecodeNode(R"({"spec":{"taints":[{"key":"a"},"b"]}})", "x")); },
       "node \"x\": field \"spec.taints[1]\" is not an object"},
      {"number out of range",
       [] { return Check(DecodeNode(R"({"spec":{"taints":[{"key":1e400}]}})", "x")); },
       "node \"x\": the document is not valid JSON"},
      {"taint key is a number",
       [] {
         return Check(DecodeNode(R"({"spec":{"taints":[{"key":5,"effect":"NoSchedule"}]}})", "x"));
       },
       "node \"x\": field \"spec.taints[0].key\" is not a string"},
      {"taint effect is a boolean",
       [] { return Check(DecodeNode(R"({"spec":{"taints":[{"effect":false}]}})", "x")); },
       "node \"x\": field \"spec.taints[0].effect\" is not a string"},
      {"nested too deep",
       [] {
         // The 600 brackets are closed again, so the text is valid JSON and depth is its only
         // fault. With no name passed and no metadata, the subject is just "node".
         return Check(DecodeNode(R"({"spec":{"taints":[{"x":)" + std::string(600, '[') +
                                 std::string(600, ']') + "}]}}"));
       },
       "node: the document nests deeper than 512 levels"},
      {"configmap data is a list",
       [] { return Check(DecodeConfigMap(R"({"data":["a"]})", "kube-system", "efs")); },
       "configmap \"kube-system/efs\": field \"data\" is not an object"},
      {"configmap value is a number",
       [] { return Check(DecodeConfigMap(R"({"data":{"fileSystemId":12}})", "ns", "efs")); },
       "configmap \"ns/efs\": field \"data[fileSystemId]\" is not a string"},
      {"configmap names from the document",
       [] {
         // "data" is wrong but metadata is readable, so the message can still take both names from
         // the document.
         return Check(
             DecodeConfigMap(R"({"metadata":{"namespace":"ns","name":"efs"},"data":"x"})"));
       },
       "configmap \"ns/efs\": field \"data\" is not an object"},
      {"configmap namespace is a list",
       [] { return Check(DecodeConfigMap(R"({"metadata":{"namespace":[]}})", "ns", "efs")); },
       "configmap \"ns/efs\": field \"metadata.namespace\" is not a string"},
      {"secret value is an object",
       [] { return Check(DecodeSecret(R"({"data":{"id":{"v":1}}})", "ns", "s")); },
       "secret \"ns/s\": field \"data[id]\" is not a string"},
      {"secret metadata is a list",
       [] { return Check(DecodeSecret(R"({"metadata":[],"data":{}})", "ns", "s")); },
       "secret \"ns/s\": field \"metadata\" is not an object"},
      {"secret not base64",
       [] { return Check(DecodeSecret(R"({"data":{"id":"c2Vj!mV0"}})", "ns", "s")); },
       "secret \"ns/s\": field \"data[id]\" is not valid base64: illegal base64 data at "
       "input byte 4"},
  };
  for (const auto& tc : cases) {
    auto result = tc.decode();
    // Stops the test at a case that decodes by mistake, because there would be no error to read on
    // the next line.
    ASSERT_FALSE(result) << tc.name;
    EXPECT_EQ(result.error().message(), tc.error) << tc.name;
  }
}

// "AP8=" decodes to a zero byte and 0xff, so its expected string is built with an explicit length;
// a plain literal would end at the zero. "Zg=" and "Zm9v\n" fail on length. The other rejected
// inputs have a length divisible by four and fail on a character: '=' too early in a group,
// padding before the last group, or '-', which is not in the standard alphabet.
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
    // For rejected inputs there is no value to dereference, and `out` is just a placeholder.
    if (tc.ok) {
      EXPECT_EQ(*r, tc.out) << tc.in;
    }
  }
}

TEST(DecodeTest, SecretWithBadBase64NamesTheKeyOnly) {
  // This value has nine characters, so it fails the length check; the table above covers the path
  // that reports a byte offset.
  auto secret = DecodeSecret(R"({"metadata":{"name":"s"},"data":{"id":"c2VjcmV0!"}})");
  ASSERT_FALSE(secret);
  EXPECT_NE(secret.error().message().find("field \"data[id]\""), std::string::npos);
  // Searches for the valid part of the value, so even a partial echo of it would fail the test.
  EXPECT_EQ(secret.error().message().find("c2VjcmV0"), std::string::npos);
}

}  // namespace
}  // namespace vellomir::kube
