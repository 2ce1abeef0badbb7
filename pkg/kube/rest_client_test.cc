/*
 * Runs the API client end to end against a fake server. The fixture writes a service account
 * directory, points the two KUBERNETES_SERVICE variables at the server, builds the configuration
 * and then the client, and each fixture test goes on to script objects, refusals or raw answers.
 * Checks cover both what the caller gets back and what the server recorded. The environment is
 * shared by the whole process, so SetUp sets both variables afresh for each fixture test, while
 * the last test works without the fixture and removes one of them.
 */
#include "pkg/kube/rest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/kube/rest_config.h"
#include "pkg/kube/status_error.h"
#include "test/fakes/fake_kube_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::kube {
namespace {

using ::testing::HasSubstr;

const util::Context kCtx = util::Context::Background();

// The first taint carries a value and timeAdded and the second has neither, so a patch that keeps
// only the first shows whether optional fields survive the round trip.
constexpr const char* kNode = R"({
  "metadata": {"name": "node-1", "labels": {"topology.kubernetes.io/zone": "us-east-1a"}},
  "spec": {"providerID": "aws:///us-east-1a/i-0abc", "taints": [
    {"key": "a", "value": "1", "effect": "NoSchedule", "timeAdded": "2024-05-01T10:00:00Z"},
    {"key": "efs.vellomir.io/agent-not-ready", "effect": "NoExecute"}]}})";

// A client configured the way a pod's is: in-cluster settings over a service account
// directory, talking to the fake server through the real HTTPS transport.
class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must be filled before InClusterConfig runs, because that opens and reads the
    // token file at once and fails without it.
    kube_.WriteInClusterDir(dir_);
    std::string url = kube_.Url();
    setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
    setenv("KUBERNETES_SERVICE_PORT", url.substr(url.rfind(':') + 1).c_str(), 1);
    auto config = InClusterConfig({.service_account_dir = dir_});
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an unset
    // client_.
    ASSERT_TRUE(config) << config.error();
    // Checked before the move below, which leaves the contents of config unspecified.
    EXPECT_EQ(config->ns, "kube-system");
    auto client = NewClient(std::move(*config));
    ASSERT_TRUE(client) << client.error();
    client_ = *client;
    kube_.PutNode(kNode);
  }

  // Declaration order matters: dir_ is initialised from dir_holder_, and destruction runs in
  // reverse, so the fixture lets go of client_ before the directory and the server it talks to go
  // away.
  fakes::FakeKubeServer kube_;
  vellomir::test::TempDir dir_holder_;
  std::string dir_ = dir_holder_.path();
  std::shared_ptr<Client> client_;
};

TEST_F(RestClientTest, GetsNodeAndPatchesItGuardedByTest) {
  auto node = client_->GetNode(kCtx, "node-1");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->provider_id, "aws:///us-east-1a/i-0abc");
  EXPECT_EQ(node->labels.at("topology.kubernetes.io/zone"), "us-east-1a");
  ASSERT_EQ(node->taints.size(), 2u);
  EXPECT_EQ(node->taints[0].time_added, "2024-05-01T10:00:00Z");
  EXPECT_EQ(node->taints[1].effect, "NoExecute");

  // The raw form of each taint is collected, not the parsed fields, because a JSON Patch "test"
  // compares whole values and a dropped member would make it fail. The ordered type keeps members
  // in their original order, which the dump comparison further down needs.
  nlohmann::ordered_json taints = nlohmann::ordered_json::array();
  for (const Taint& t : node->taints) taints.push_back(t.raw);
  // Operations apply in order and a failed "test" abandons the whole patch, so the replacement
  // happens only if the taints are still those just read. The braces around the single raw taint
  // make it a one-element array, since the path holds a list.
  const std::string patch =
      nlohmann::ordered_json::array(
          {{{"op", "test"}, {"path", "/spec/taints"}, {"value", taints}},
           {{"op", "replace"}, {"path", "/spec/taints"}, {"value", {node->taints[0].raw}}}})
          .dump();
  auto patched = client_->PatchNode(kCtx, "node-1", kJSONPatchType, patch);
  ASSERT_TRUE(patched) << patched.error();
  ASSERT_EQ(patched->taints.size(), 1u);
  // The kept taint went back byte for byte, time added included.
  EXPECT_EQ(patched->taints[0].raw.dump(), node->taints[0].raw.dump());

  // back() is the PATCH only while no other call has been made since, so this has to come before
  // the next request.
  auto last = kube_.Requests().back();
  EXPECT_EQ(last.method, "PATCH");
  EXPECT_EQ(last.content_type, "application/json-patch+json");
  EXPECT_EQ(last.accept, "application/json");

  // The same patch again: the taints changed, so the "test" fails and nothing changes.
  auto stale = client_->PatchNode(kCtx, "node-1", kJSONPatchType, patch);
  ASSERT_FALSE(stale);
  // The typed detail carries the code and reason; the Error itself gives only text. It is null
  // when the error holds no StatusError, hence the fatal check before it is used.
  const auto* status = util::As<StatusError>(stale.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 422);
  EXPECT_EQ(status->reason, "Invalid");
  EXPECT_EQ(stale.error().message(),
            "the server rejected our request due to an error in our request");
  // A refused patch returns no node to look at, so the state is read again from the server.
  EXPECT_EQ(client_->GetNode(kCtx, "node-1")->taints.size(), 1u);
}

TEST_F(RestClientTest, ClassifiesRefusalsAndMissingObjects) {
  // The configmap exists and the secret does not, yet both must come out as forbidden: a refusal
  // is reported as such whether or not there is an object behind it.
  kube_.PutConfigMap("ns", "forbidden-cm", {{"id", "fs-1"}});
  kube_.Forbid("configmaps", "ns", "forbidden-cm");
  kube_.Forbid("secrets", "ns", "absent-but-forbidden");

  struct Case {
    const char* name;
    // The getters return different result types, so each lambda reduces its own to Result<void> to
    // fit one table. The lambdas capture nothing, which is what lets them convert to a plain
    // function pointer.
    util::Result<void> (*call)(Client&);
    bool forbidden;
    bool not_found;
    // nullptr skips the comparison of the text.
    const char* message;
  } cases[] = {
      {"forbidden configmap",
       [](Client& c) -> util::Result<void> {
         auto r = c.GetConfigMap(kCtx, "ns", "forbidden-cm");
         return r ? util::Result<void>() : util::Fail(r.error());
       },
       true, false,
       "configmaps \"forbidden-cm\" is forbidden: User "
       "\"system:serviceaccount:kube-system:vellomir\" cannot get resource \"configmaps\" in "
       "API group \"\" in the namespace \"ns\""},
      {"forbidden secret that does not exist",
       [](Client& c) -> util::Result<void> {
         auto r = c.GetSecret(kCtx, "ns", "absent-but-forbidden");
         return r ? util::Result<void>() : util::Fail(r.error());
       },
       true, false, nullptr},
      {"missing secret",
       [](Client& c) -> util::Result<void> {
         auto r = c.GetSecret(kCtx, "ns", "nope");
         return r ? util::Result<void>() : util::Fail(r.error());
       },
       false, true, "secrets \"nope\" not found"},
      {"missing node",
       [](Client& c) -> util::Result<void> {
         auto r = c.GetNode(kCtx, "node-2");
         return r ? util::Result<void>() : util::Fail(r.error());
       },
       false, true, "nodes \"node-2\" not found"},
  };
  for (const Case& tc : cases) {
    auto r = tc.call(*client_);
    // Fatal, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(IsForbidden(r.error()), tc.forbidden) << tc.name;
    EXPECT_EQ(IsNotFound(r.error()), tc.not_found) << tc.name;
    if (tc.message != nullptr) {
      EXPECT_EQ(r.error().message(), tc.message) << tc.name;
    }
  }
}

TEST_F(RestClientTest, PicksUpRotatedToken) {
  // Shows that the first token works, so that a later success can be put down to the rotation.
  ASSERT_TRUE(client_->GetNode(kCtx, "node-1"));
  const std::string old_token = kube_.Token();

  // The new file differs in its stamp from the one last read, and FileTokenSource compares stamps
  // on each Token() call, so the very next request carries the new token without waiting for the
  // one-minute limit.
  kube_.RotateInClusterToken(dir_);
  auto node = client_->GetNode(kCtx, "node-1");
  ASSERT_TRUE(node) << node.error();
  EXPECT_NE(kube_.Requests().back().bearer_token, old_token);
  EXPECT_EQ(kube_.Requests().back().bearer_token, kube_.Token());

  // A token the server no longer accepts is reported as such.
  kube_.SetToken("something-else");
  // The token file is left alone here, so the client goes on sending the rotated token while the
  // server now expects another.
  auto refused = client_->GetNode(kCtx, "node-1");
  ASSERT_FALSE(refused);
  // This differs from the generic 401 text that ErrorFromResponse falls back to.
  EXPECT_EQ(refused.error().message(), "Unauthorized");
  EXPECT_EQ(util::As<StatusError>(refused.error())->code, 401);
}

TEST_F(RestClientTest, DecodesSecretBytes) {
  // The explicit length of 10 counts seven characters, the newline, the NUL and the 0xff byte.
  // Without it the string would end at the NUL and hold only 8 bytes.
  const std::string binary("fs-1234\n\0\xff", 10);
  kube_.PutSecret("kube-system", "efs", {{"id", binary}, {"empty", ""}});
  auto secret = client_->GetSecret(kCtx, "kube-system", "efs");
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(secret->data.at("id"), binary);
  // An empty value must stay present under its key; at() would throw if it had been dropped.
  EXPECT_EQ(secret->data.at("empty"), "");
}

TEST_F(RestClientTest, ReportsAProxyPageWithTheGenericText) {
  // 502 has no text of its own in ErrorFromResponse, so it takes the general branch for 500 and
  // above, which quotes the page. The newline at the end of the body is trimmed before quoting.
  kube_.SetRawAnswer("/api/v1/nodes/node-1", 502, "text/html",
                     "<html><body>Bad Gateway</body></html>\n");
  auto r = client_->GetNode(kCtx, "node-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "an error on the server (\"<html><body>Bad Gateway</body></html>\") has prevented "
            "the request from succeeding (get nodes node-1)");
  EXPECT_EQ(util::As<StatusError>(r.error())->reason, "InternalError");
}

TEST_F(RestClientTest, RefusesNamesThatAreNotOnePathSegment) {
  // The count is compared again at the end to prove that each bad name is refused before a request
  // is sent.
  const size_t before = kube_.Requests().size();
  auto cm = client_->GetConfigMap(kCtx, "ns", "../../nodes/node-1");
  ASSERT_FALSE(cm);
  EXPECT_EQ(cm.error().message(),
            "invalid resource name \"../../nodes/node-1\": [may not contain '/']");
  // The name "x" is fine here, so the refusal comes from the namespace alone.
  auto secret = client_->GetSecret(kCtx, "..", "x");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "invalid namespace \"..\": [may not be '..']");
  // With an empty name the path would be that of the whole node collection instead of one node.
  EXPECT_FALSE(client_->GetNode(kCtx, ""));
  // Text that is not UTF-8 is quoted in the message, not a reason to throw.
  auto broken = client_->GetConfigMap(kCtx, "ns", "a\xff/b");
  // The invalid byte shows up in the message as the four characters \xff.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid resource name \"a\\xff/b\": [may not contain '/']");
  EXPECT_EQ(kube_.Requests().size(), before);
}

// A 200 answer of the wrong shape reaches the caller as an error naming the object and field.
TEST_F(RestClientTest, MalformedAnswersNameTheObjectAndField) {
  // The JSON itself is valid and the status is 200, so only the check of the field's type can
  // catch the string where a list belongs.
  kube_.SetRawAnswer("/api/v1/nodes/node-1", 200, "application/json",
                     R"({"metadata":{"name":"node-1"},"spec":{"taints":"none"}})");
  auto node = client_->GetNode(kCtx, "node-1");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "node \"node-1\": field \"spec.taints\" is not an array");

  // Here the top level is already wrong, so the message names no field. A configmap is named with
  // its namespace, unlike a node, which has none.
  kube_.SetRawAnswer("/api/v1/namespaces/kube-system/configmaps/efs", 200, "application/json",
                     "[]");
  auto cm = client_->GetConfigMap(kCtx, "kube-system", "efs");
  ASSERT_FALSE(cm);
  EXPECT_EQ(cm.error().message(), "configmap \"kube-system/efs\": the document is not an object");
}

// A token file whose content would break the Authorization header is refused, and the
// message never shows the token.
TEST_F(RestClientTest, RefusesATokenWithControlCharacters) {
  {
    // The inner block closes the stream, so the content is on file before InClusterConfig reads
    // it. Trimming removes the final newline, but the CR LF in the middle stays and fails
    // IsHeaderSafe.
    std::ofstream token(dir_ + "/token", std::ios::trunc);
    token << "secret-part\r\nX-Injected: 1\n";
  }
  auto config = InClusterConfig({.service_account_dir = dir_});
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().message(), HasSubstr("the token holds control characters"));
  EXPECT_THAT(config.error().message(), ::testing::Not(HasSubstr("secret-part")));
}

// One variable is set and the other is not, which shows that a single missing one is enough to
// fail.
TEST(InClusterConfigTest, OutsideAPodNamesTheMissingVariables) {
  unsetenv("KUBERNETES_SERVICE_HOST");
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  // The default directory is not touched, because the variables are checked before any file is
  // opened.
  auto config = InClusterConfig();
  ASSERT_FALSE(config);
  EXPECT_TRUE(util::Is(config.error(), ErrNotInCluster));
  EXPECT_EQ(config.error().message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
}

}  // namespace
}  // namespace vellomir::kube
