/*
 * Checks how storage class parameters resolve to a file system ID, and the exact error text when
 * they do not. Most tests run against FakeCluster, an in-memory client whose factory counts the
 * clients it hands out, which shows whether a case got as far as the cluster. The last test swaps
 * in the real REST client against a fake HTTP server, because malformed objects are rejected while
 * the answer is decoded, a step the in-memory client skips. Messages are compared whole, so
 * rewording an error in the finder means updating the tables here.
 */
#include "pkg/provision/filesystem_id_finder.h"

#include <gtest/gtest.h>

#include "pkg/kube/kubeconfig.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/status_error.h"
#include "test/fakes/fake_kube_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::provision {
namespace {

// A cluster with a few objects; records how many clients were built.
class FakeCluster final : public kube::Client {
 public:
  std::map<std::string, kube::ConfigMap> configMaps;  // "ns/name"
  std::map<std::string, kube::Secret> secrets;
  // Holds "ns/name" keys too, and applies to ConfigMaps and Secrets alike.
  std::set<std::string> forbidden;
  int clientsBuilt = 0;

  // The factory captures `this`, so the cluster must outlive the factory and every client it
  // returns.
  kube::ClientFactory Factory() {
    return [this]() -> util::Result<std::shared_ptr<kube::Client>> {
      ++clientsBuilt;
      // The deleter does nothing because the tests own the cluster as a local variable; the
      // default one would delete an object that was never allocated with new.
      return std::shared_ptr<kube::Client>(this, [](kube::Client*) {});
    };
  }

  // The finder never asks for nodes; this and PatchNode exist because the interface requires them,
  // and they fail so that an unexpected call shows up.
  util::Result<kube::Node> GetNode(const util::Context&, std::string_view) override {
    return util::Failf("unused");
  }
  util::Result<kube::Node> PatchNode(const util::Context&, std::string_view, std::string_view,
                                     std::string_view) override {
    return util::Failf("unused");
  }
  util::Result<kube::ConfigMap> GetConfigMap(const util::Context&, std::string_view ns,
                                             std::string_view name) override {
    return Get(configMaps, "configmaps", ns, name);
  }
  util::Result<kube::Secret> GetSecret(const util::Context&, std::string_view ns,
                                       std::string_view name) override {
    return Get(secrets, "secrets", ns, name);
  }

 private:
  // Shared lookup for both kinds of object. `resource` is the plural name that goes into the
  // message, as in: secrets "efs" is forbidden.
  template <class T>
  util::Result<T> Get(const std::map<std::string, T>& objects, std::string_view resource,
                      std::string_view ns, std::string_view name) {
    std::string key = std::string(ns) + "/" + std::string(name);
    // Tested before existence, so "locked/efs" answers 403 although no such object is stored.
    if (forbidden.contains(key)) {
      std::string msg =
          fmt::format("{} \"{}\" is forbidden: User cannot get resource", resource, name);
      // The status travels as a detail beside the text; ReadErrorsKeepTheirCause relies on it
      // still being found after the finder has wrapped the error.
      return util::Fail(util::Error::WithDetail(msg, kube::StatusError{403, "Forbidden", msg}));
    }
    auto it = objects.find(key);
    if (it == objects.end()) {
      std::string msg = fmt::format("{} \"{}\" not found", resource, name);
      return util::Fail(util::Error::WithDetail(msg, kube::StatusError{404, "NotFound", msg}));
    }
    // Returns a copy, so the finder can move the data out of its result while the stored object
    // stays intact for later rows.
    return it->second;
  }
};

// If a key is listed twice, the last value wins.
StorageClassParams Params(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  StorageClassParams p;
  for (const auto& [k, v] : kv) p[k] = v;
  return p;
}

// One cluster serves all rows. The rows cover the three sources, the precedence between them, and
// each stage that can fail: validation, reference parsing, the read, the key lookup and the ID
// format.
TEST(FindFileSystemIdTest, Cases) {
  FakeCluster cluster;
  // The line breaks after "fs-cm" and the ARN are deliberate: those rows succeed only if the value
  // is trimmed before the format check.
  cluster.configMaps["kube-system/efs"] = {
      "kube-system",
      "efs",
      {{"id", "fs-cm\n"},
       {"blank", " "},
       {"arn", "arn:aws-cn:elasticfilesystem:cn-north-1:123456789012:file-system/fs-0123abcd\n"}}};
  cluster.secrets["prod/efs"] = {
      "prod", "efs", {{"id", "fs-secret"}, {"space", " \t "}, {"bad", "fs-1/../x"}}};
  const std::string kNeither =
      "is neither a file system ID (fs-...) nor a file system ARN "
      "(arn:...:elasticfilesystem:...:file-system/fs-...)";
  // Only the refusal is registered, with no Secret behind it.
  cluster.forbidden.insert("locked/efs");
  const std::string kFormat = "invalid reference format, expected namespace/name/key, got: ";
  struct Case {
    std::string name;
    StorageClassParams params;
    std::string want;
    // Empty means the row must succeed and give `want`; otherwise this is the full expected
    // message and `want` is ignored.
    std::string error;
    // True when a client must be built, even if the read then fails: a missing object counts, a
    // reference with two parts does not.
    bool readsCluster;
  } cases[] = {
      {"direct and trimmed", Params({{"fileSystemId", " fs-1 "}}), "fs-1", "", false},
      {"ARN gives its ID",
       Params({{"fileSystemId",
                "arn:aws:elasticfilesystem:us-east-1:123456789012:file-system/fs-0123abcd"}}),
       "fs-0123abcd", "", false},
      {"access point ARN",
       Params({{"fileSystemId", "arn:aws:elasticfilesystem:us-east-1:1:access-point/fsap-1"}}), "",
       "parameter fileSystemId \"arn:aws:elasticfilesystem:us-east-1:1:access-point/fsap-1\" " +
           kNeither,
       false},
      {"no ID after the prefix", Params({{"fileSystemId", "fs-"}}), "",
       "parameter fileSystemId \"fs-\" " + kNeither, false},
      {"config map ARN", Params({{"fileSystemIdConfigRef", "kube-system/efs/arn"}}), "fs-0123abcd",
       "", true},
      {"secret value that is no ID", Params({{"fileSystemIdSecretRef", "prod/efs/bad"}}), "",
       "key bad of Secret prod/efs (parameter fileSystemIdSecretRef) \"fs-1/../x\" " + kNeither,
       true},
      {"config map value loses its line break",
       Params({{"fileSystemId", " "}, {"fileSystemIdConfigRef", "kube-system/efs/id"}}), "fs-cm",
       "", true},
      {"secret with spaces around parts", Params({{"fileSystemIdSecretRef", " prod / efs / id "}}),
       "fs-secret", "", true},
      {"two set", Params({{"fileSystemId", "fs-1"}, {"fileSystemIdSecretRef", "prod/efs/id"}}), "",
       "only one of fileSystemId, fileSystemIdConfigRef, or fileSystemIdSecretRef can be "
       "specified",
       false},
      {"none set", Params({{"fileSystemId", ""}}), "",
       "one of fileSystemId, fileSystemIdConfigRef, or fileSystemIdSecretRef must be specified",
       false},
      {"blank config key wins over the secret",
       Params({{"fileSystemIdConfigRef", " "}, {"fileSystemIdSecretRef", "prod/efs/id"}}), "",
       "invalid fileSystemIdConfigRef reference: reference can't be empty", false},
      {"two parts", Params({{"fileSystemIdConfigRef", "a/b"}}), "",
       "invalid fileSystemIdConfigRef reference: " + kFormat + "a/b", false},
      {"four parts", Params({{"fileSystemIdSecretRef", "a/b/c/d"}}), "",
       "invalid fileSystemIdSecretRef reference: " + kFormat + "a/b/c/d", false},
      {"empty middle part", Params({{"fileSystemIdConfigRef", "a/ /c"}}), "",
       "invalid fileSystemIdConfigRef reference: namespace, name, and key must be non-empty in "
       "reference: a/ /c",
       false},
      {"missing key", Params({{"fileSystemIdConfigRef", "kube-system/efs/nope"}}), "",
       "key nope not found or empty in ConfigMap kube-system/efs", true},
      {"blank config value", Params({{"fileSystemIdConfigRef", "kube-system/efs/blank"}}), "",
       "key blank not found or empty in ConfigMap kube-system/efs", true},
      {"blank secret value", Params({{"fileSystemIdSecretRef", "prod/efs/space"}}), "",
       "key space not found or empty in Secret prod/efs", true},
      {"forbidden", Params({{"fileSystemIdSecretRef", "locked/efs/id"}}), "",
       "fileSystemIdSecretRef 'locked/efs' is forbidden: secrets \"efs\" is forbidden: User "
       "cannot get resource. This feature requires RBAC permissions. See documentation for "
       "details",
       true},
      {"missing object", Params({{"fileSystemIdConfigRef", "other/efs/id"}}), "",
       "failed to get fileSystemIdConfigRef other/efs: configmaps \"efs\" not found", true},
  };
  for (const auto& c : cases) {
    // The counter runs on across rows, so each row compares it with its own starting value.
    int before = cluster.clientsBuilt;
    auto got = findFileSystemId(util::Context::Background(), c.params, cluster.Factory());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // Also checked for failing rows, which pins the order of steps: a blank config reference must
    // be refused before any client is built.
    EXPECT_EQ(cluster.clientsBuilt > before, c.readsCluster) << c.name;
  }
}

TEST(FindFileSystemIdTest, ReadErrorsKeepTheirCause) {
  FakeCluster cluster;
  cluster.forbidden.insert("locked/efs");
  auto got =
      findFileSystemId(util::Context::Background(),
                       Params({{"fileSystemIdConfigRef", "locked/efs/id"}}), cluster.Factory());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(kube::IsForbidden(got.error()));
}

// The reference "a/b/c" is well formed, so parsing passes and the factory's error is the first
// failure.
TEST(FindFileSystemIdTest, FactoryErrorIsReturnedUnchanged) {
  util::Error noCluster("unable to load in-cluster configuration");
  kube::ClientFactory factory = [&]() -> util::Result<std::shared_ptr<kube::Client>> {
    return util::Fail(noCluster);
  };
  auto got = findFileSystemId(util::Context::Background(),
                              Params({{"fileSystemIdConfigRef", "a/b/c"}}), factory);
  ASSERT_FALSE(got.has_value());
  // SameAs is stricter than comparing text: the finder must hand back the factory's own error
  // without wrapping it.
  EXPECT_TRUE(got.error().SameAs(noCluster));
}

// Through the real client: an object of the wrong shape is a failed read whose text names the
// object and the field (a secret's value never), not an exception. One row per kind of
// reference; the shapes are the decoder's table.
TEST(FindFileSystemIdTest, MalformedObjectsNameTheField) {
  fakes::FakeKubeServer cluster;
  vellomir::test::TempDir dir;
  const std::string kubeconfig = dir.File("kubeconfig");
  cluster.WriteKubeconfig(kubeconfig);
  // Loads the kubeconfig on each call, so every row gets a new client; `kubeconfig` is captured by
  // reference and must outlive the factory.
  kube::ClientFactory factory = [&]() -> util::Result<std::shared_ptr<kube::Client>> {
    auto config = kube::LoadKubeconfig(kubeconfig);
    if (!config) return util::Fail(config.error());
    return kube::NewClient(std::move(*config));
  };
  // These paths must match the namespace and name in the rows' references, or the client would ask
  // for something other than the prepared answer.
  constexpr char kConfigMap[] = "/api/v1/namespaces/kube-system/configmaps/efs";
  constexpr char kSecret[] = "/api/v1/namespaces/prod/secrets/efs";
  // There is no field for an expected ID, since every row must fail.
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    StorageClassParams params;
    std::string error;
  } cases[] = {
      {"config value is a number", kConfigMap, R"({"data":{"id":7}})",
       Params({{"fileSystemIdConfigRef", "kube-system/efs/id"}}),
       "failed to get fileSystemIdConfigRef kube-system/efs: configmap \"kube-system/efs\": "
       "field \"data[id]\" is not a string"},
      {"secret value is not base64", kSecret, R"({"data":{"id":"ZnMt!"}})",
       Params({{"fileSystemIdSecretRef", "prod/efs/id"}}),
       "failed to get fileSystemIdSecretRef prod/efs: secret \"prod/efs\": field \"data[id]\" is "
       "not valid base64: illegal base64 data: length 5"},
  };
  for (const auto& c : cases) {
    // Status 200 makes the request itself succeed, so the failure can only come from decoding the
    // body.
    cluster.SetRawAnswer(c.path, 200, "application/json", c.body);
    auto got = findFileSystemId(util::Context::Background(), c.params, factory);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The prefix up to the object's name comes from formatRBACPermissionErrors and the rest from
    // the client, so this also checks that a decoding failure takes the ordinary branch, without
    // the RBAC hint.
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vellomir::provision
