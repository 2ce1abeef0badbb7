/*
 * Checks the kubeconfig reader from two sides. Two tests go all the way through a client to a fake
 * API server, which shows that the host, CA and token really work together. The others pass text
 * straight to ParseKubeconfig and look at the resulting fields or at the error message. The
 * failure tests are tables of named cases, each with a document and a piece of the message it must
 * produce.
 */
#include "pkg/kube/kubeconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/kube/client.h"
#include "pkg/kube/decode.h"
#include "pkg/kube/rest_client.h"
#include "test/fakes/fake_kube_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::kube {
namespace {

// Shared by the tests that send requests.
const util::Context kCtx = util::Context::Background();

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line can read it. A failed write goes unnoticed here and shows up when the file
// is loaded.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Covers the YAML route with file names relative to the kubeconfig, from the file on disk to an
// authenticated request.
TEST(KubeconfigTest, YamlWithRelativeFilesReachesTheServer) {
  fakes::FakeKubeServer kube;
  kube.PutNode(R"({"metadata": {"name": "n1"}})");
  vellomir::test::TempDir temp;
  const std::string& dir = temp.path();
  Write(dir + "/ca.pem", kube.CaPem());
  // The newline mimics a token file written by an editor or a shell. The last expectation compares
  // with the bare token, so the line end must not reach the header.
  Write(dir + "/token", kube.Token() + "\n");
  // The cluster `other` stands first in its list, so a reader that took the first entry instead of
  // looking up `local` would get the wrong server. The wanted server has a trailing slash, and the
  // block and flow styles of YAML are mixed.
  Write(dir + "/config",
        "apiVersion: v1\n"
        "kind: Config\n"
        "current-context: dev\n"
        "clusters:\n"
        "- name: other\n"
        "  cluster: {server: 'https://192.0.2.1'}\n"
        "- name: local\n"
        "  cluster:\n"
        "    server: " +
            kube.Url() +
            "/\n"
            "    certificate-authority: ca.pem\n"
            "users:\n"
            "- name: me\n"
            "  user:\n"
            "    tokenFile: token\n"
            "contexts:\n"
            "- name: dev\n"
            "  context: {cluster: local, user: me, namespace: team}\n");
  auto config = LoadKubeconfig(dir + "/config");
  ASSERT_TRUE(config) << config.error();
  // Equal to the URL without the slash that the file adds.
  EXPECT_EQ(config->host, kube.Url());
  // The CA stays a path, joined to the kubeconfig's directory; its content is not loaded into the
  // config.
  EXPECT_EQ(config->tls.ca_file, dir + "/ca.pem");
  EXPECT_EQ(config->ns, "team");
  // The config is moved into the client, so its fields have to be checked before this line.
  auto client = NewClient(std::move(*config));
  ASSERT_TRUE(client) << client.error();
  auto node = (*client)->GetNode(kCtx, "n1");
  ASSERT_TRUE(node) << node.error();
  // Looks at what the server received, not at what the client meant to send.
  EXPECT_EQ(kube.Requests().back().bearer_token, kube.Token());
}

TEST(KubeconfigTest, DefaultClientFallsBackToKubeconfigOutsideAPod) {
  fakes::FakeKubeServer kube;
  kube.PutConfigMap("default", "efs", {{"fileSystemId", "fs-1234"}});
  vellomir::test::TempDir temp;
  const std::string& dir = temp.path();
  kube.WriteKubeconfig(dir + "/kubeconfig");
  // Without this variable the process does not look like a pod, so the test takes the same path
  // when it is itself run inside a cluster.
  unsetenv("KUBERNETES_SERVICE_HOST");
  // The first item of the list does not exist, so the client can only work if the search goes on
  // to the second.
  setenv("KUBECONFIG", (dir + "/missing:" + dir + "/kubeconfig").c_str(), 1);
  auto client = DefaultKubernetesAPIClient();
  ASSERT_TRUE(client) << client.error();
  auto cm = (*client)->GetConfigMap(kCtx, "default", "efs");
  ASSERT_TRUE(cm) << cm.error();
  EXPECT_EQ(cm->data.at("fileSystemId"), "fs-1234");

  // With neither a pod environment nor a kubeconfig the call must fail with the specific error
  // ErrNotInCluster. Environment variables belong to the whole process, so this also keeps the
  // setting from leaking into later tests.
  unsetenv("KUBECONFIG");
  auto none = DefaultKubernetesAPIClient();
  ASSERT_FALSE(none);
  EXPECT_TRUE(util::Is(none.error(), ErrNotInCluster));
}

TEST(KubeconfigTest, ReadsInlineClientCertificate) {
  // All material is inline, so the directory "/nowhere" is never read. The decoded texts are not
  // real PEM: the reader only undoes the base64 and leaves the content unchecked.
  auto config = ParseKubeconfig(R"({
    "current-context": "c",
    "contexts": [{"name": "c", "context": {"cluster": "k", "user": "u"}}],
    "clusters": [{"name": "k", "cluster": {"server": "https://k8s.example:6443",
                  "certificate-authority-data": "Q0E="}}],
    "users": [{"name": "u", "user": {"client-certificate-data": "Q0VSVA==",
               "client-key-data": "S0VZ"}}]})",
                                "/nowhere");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->tls.ca_pem, "CA");
  EXPECT_EQ(config->tls.client_cert_pem, "CERT");
  EXPECT_EQ(config->tls.client_key_pem, "KEY");
  // A user with just a certificate has no token source, and RestClient then sends no Authorization
  // header.
  EXPECT_EQ(config->token, nullptr);
}

TEST(KubeconfigTest, RefusesWhatItCannotDoSafely) {
  // Builds a complete document in which the context c leads to cluster k and user u. The arguments
  // are lists of members without braces, so a case shows just the part that matters.
  auto with = [](const std::string& cluster, const std::string& user) {
    return R"({"current-context": "c",
      "contexts": [{"name": "c", "context": {"cluster": "k", "user": "u"}}],
      "clusters": [{"name": "k", "cluster": {)" +
           cluster + R"(}}],
      "users": [{"name": "u", "user": {)" +
           user + "}}]}";
  };
  // Each document is in order except for one thing, because Build stops at its first error and a
  // second problem could hide the one under test.
  struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"skip verify",
       with(R"("server": "https://k", "insecure-skip-tls-verify": true)", R"("token": "t")"),
       "insecure-skip-tls-verify is not supported"},
      {"exec plug-in", with(R"("server": "https://k")", R"("exec": {"command": "aws"})"),
       "exec credentials are not supported"},
      {"token over http", with(R"("server": "http://k")", R"("token": "t")"),
       "credentials are only sent over https"},
      {"certificate without key",
       with(R"("server": "https://k")", R"("client-certificate-data": "Q0VSVA==")"),
       "a client certificate needs its key"},
      {"unknown context", R"({"current-context": "x", "contexts": []})", "context \"x\" not found"},
      {"no context", "{}", "current-context is not set"},
  };
  for (const auto& tc : cases) {
    auto config = ParseKubeconfig(tc.text, "/nowhere");
    // ASSERT leaves the test at once, so error() is not asked of a result that succeeded.
    ASSERT_FALSE(config) << tc.name;
    // A piece of the message is enough, since the full text also carries names and advice.
    EXPECT_NE(config.error().message().find(tc.error), std::string::npos)
        << tc.name << ": " << config.error();
  }
}

// A file of the wrong shape is an error naming the field, in JSON and in YAML alike, and
// nothing yaml-cpp throws gets past the reader.
TEST(KubeconfigTest, MalformedFilesNameTheField) {
  // One cluster entry, to be wrapped in brackets, and one whole contexts list. That context names
  // no user, so most cases can leave the users list empty.
  const std::string ok_cluster = R"({"name": "k", "cluster": {"server": "https://k"}})";
  const std::string ok_contexts = R"([{"name": "c", "context": {"cluster": "k"}}])";
  // Each argument is a complete JSON value, which lets a case put null or the wrong type in place
  // of a list.
  auto json = [&](const std::string& contexts, const std::string& clusters,
                  const std::string& users = "[]") {
    return R"({"current-context": "c", "contexts": )" + contexts + R"(, "clusters": )" + clusters +
           R"(, "users": )" + users + "}";
  };
  // The multiplying aliases are sized to pass the limit of 1,000,000 values: `a` expands to 11
  // values (the list and ten scalars), `b` to 1 + 10 * 11 = 111, and so on up to 1,111,111 for
  // `f`, 1,234,567 with the root. They nest only a few levels, so the depth limit can't be what
  // stops them. The list that contains itself tests the opposite bound. The 5000 brackets fail
  // earlier, in yaml-cpp's own parser.
  struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"not JSON nor YAML", "{\"current-context\": [", "not valid YAML"},
      {"a list", "[1, 2]", "the document is not an object"},
      {"a YAML scalar", "just text", "the document is not an object"},
      {"null", "null", "the document is not an object"},
      {"current-context is a number", R"({"current-context": 7})",
       "field \"current-context\" is not a string"},
      {"contexts is an object", R"({"current-context": "c", "contexts": {"c": {}}})",
       "field \"contexts\" is not an array"},
      {"context entry is text", json(R"(["c"])", "[]"), "field \"contexts[0]\" is not an object"},
      {"context name is a list", json(R"([{"name": ["c"]}])", "[]"),
       "field \"contexts[0].name\" is not a string"},
      {"context body is a list", json(R"([{"name": "c", "context": []}])", "[]"),
       "field \"contexts[0].context\" is not an object"},
      {"context cluster is a number", json(R"([{"name": "c", "context": {"cluster": 1}}])", "[]"),
       "field \"contexts[0].context.cluster\" is not a string"},
      {"clusters missing", json(ok_contexts, "null"), "cluster \"k\" not found"},
      {"server is an object",
       json(ok_contexts, R"([{"name": "k", "cluster": {"server": {"url": "https://k"}}}])"),
       "field \"clusters[0].cluster.server\" is not a string"},
      {"skip-verify is a number",
       json(
           ok_contexts,
           R"([{"name": "k", "cluster": {"server": "https://k", "insecure-skip-tls-verify": 1}}])"),
       "field \"clusters[0].cluster.insecure-skip-tls-verify\" is not a boolean"},
      {"skip-verify is an unknown word",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://k', insecure-skip-tls-verify: maybe}}]\n",
       "field \"clusters[0].cluster.insecure-skip-tls-verify\" is not a boolean"},
      {"CA data is a list",
       json(
           ok_contexts,
           R"([{"name": "k", "cluster": {"server": "https://k", "certificate-authority-data": []}}])"),
       "field \"clusters[0].cluster.certificate-authority-data\" is not a string"},
      {"CA data is not base64",
       json(
           ok_contexts,
           R"([{"name": "k", "cluster": {"server": "https://k", "certificate-authority-data": "!"}}])"),
       "certificate-authority-data: illegal base64 data"},
      {"token is a number",
       json(R"([{"name": "c", "context": {"cluster": "k", "user": "u"}}])", "[" + ok_cluster + "]",
            R"([{"name": "u", "user": {"token": 5}}])"),
       "field \"users[0].user.token\" is not a string"},
      {"token with a line break",
       json(R"([{"name": "c", "context": {"cluster": "k", "user": "u"}}])", "[" + ok_cluster + "]",
            R"([{"name": "u", "user": {"token": "abc\r\nX-Evil: 1"}}])"),
       "user \"u\": the token holds control characters"},
      {"YAML key is a list", "? [a, b]\n: c\n", "a mapping key is not text"},
      {"YAML alias that contains itself", "&a [*a]", "nests deeper than"},
      {"YAML aliases that multiply",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
       "expands to more than"},
      {"YAML nested too deep", std::string(5000, '[') + std::string(5000, ']'), "not valid YAML"},
  };
  for (const auto& tc : cases) {
    // None of the cases gets as far as opening a file, so the directory need not exist.
    auto config = ParseKubeconfig(tc.text, "/nowhere");
    ASSERT_FALSE(config) << tc.name;
    EXPECT_NE(config.error().message().find(tc.error), std::string::npos)
        << tc.name << ": " << config.error();
  }
}

TEST(KubeconfigTest, ReadsYamlBooleanWords) {
  // Success proves that the word was read as false: true would be refused as unsupported, and an
  // unknown word as not a boolean. "False" covers the lower-casing.
  for (const char* word : {"false", "no", "off", "n", "False"}) {
    auto config = ParseKubeconfig(
        std::string("current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
                    "clusters: [{name: k, cluster: {server: 'https://k', "
                    "insecure-skip-tls-verify: ") +
            word + "}}]\n",
        "/nowhere");
    // EXPECT lets the remaining words run after a failure, and the error is only evaluated when
    // there is one.
    EXPECT_TRUE(config) << word << ": " << config.error();
  }
}

}  // namespace
}  // namespace vellomir::kube
