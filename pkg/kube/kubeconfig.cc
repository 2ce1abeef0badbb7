/*
 * Turns the text of a kubeconfig into a RestConfig: the host, TLS material, token source and
 * namespace a client needs. The text first becomes one JSON tree, parsed directly or converted
 * from YAML, so that a single set of readers serves both formats. Build then follows names through
 * that tree: the current context gives a cluster name and a user name, and each is looked up in
 * its own list. The first error ends the work and is handed back, so no half-filled configuration
 * comes out.
 */
#include "pkg/kube/kubeconfig.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef VELLOMIR_KUBE_HAVE_YAML
#include <yaml-cpp/yaml.h>
#endif

#include "pkg/kube/decode.h"
#include "pkg/kube/json_fields.h"
#include "pkg/util/quote.h"

namespace vellomir::kube {
namespace {

#ifdef VELLOMIR_KUBE_HAVE_YAML
// yaml-cpp guards the depth of its own parser. Aliases can still build, from a short text, a
// node that contains itself or lists of aliases that multiply on every level, so the
// conversion keeps its own bounds.
constexpr int kMaxYamlDepth = kMaxJsonDepth;
// Each scalar, list and mapping counts as one value, and an alias counts again wherever it is
// expanded. Keys are not counted.
constexpr size_t kMaxYamlValues = 1'000'000;

// Scalars stay text; the readers below interpret the few that are not.
util::Result<Json> FromYaml(const YAML::Node& node, int depth, size_t& budget) {
  // The root is at depth 0, so a value at depth 512 still passes and one at 513 fails. A list that
  // holds only itself ends here, long before the value budget runs out.
  if (depth > kMaxYamlDepth) {
    return util::Failf("the document nests deeper than {} levels", kMaxYamlDepth);
  }
  // The whole recursion draws on one budget through the reference. The test comes before the
  // decrement because the unsigned count would wrap at zero.
  if (budget == 0)
    return util::Failf("the document expands to more than {} values", kMaxYamlValues);
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) {
        // JSON keys are text, so a list, a mapping or a null used as a key has no counterpart.
        if (!kv.first.IsScalar()) return util::Failf("a mapping key is not text");
        auto value = FromYaml(kv.second, depth + 1, budget);
        if (!value) return util::Fail(value.error());
        obj[kv.first.Scalar()] = std::move(*value);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Json list = Json::array();
      for (const auto& item : node) {
        auto value = FromYaml(item, depth + 1, budget);
        if (!value) return util::Fail(value.error());
        list.push_back(std::move(*value));
      }
      return list;
    }
    case YAML::NodeType::Scalar:
      // Even a bare 5 or true becomes text: `token: 5` in YAML gives the token "5", while the same
      // member in JSON is a number and is refused.
      return node.Scalar();
    default:
      // Null becomes JSON null, which the readers treat as an absent member. An empty document
      // ends up here too and then fails Build's object check.
      return nullptr;
  }
}
#endif

// JSON goes first because it keeps booleans and numbers as such, where the YAML route flattens
// them to text. With YAML built in, a failure reports the YAML error and drops the JSON one.
util::Result<Json> Parse(std::string_view text) {
  auto json = ParseJson(text);
  if (json) return json;
#ifdef VELLOMIR_KUBE_HAVE_YAML
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    // yaml-cpp reports every fault of the text, and its own depth limit, by throwing.
    return util::Failf("not valid YAML: {}", e.what());
  }
  size_t budget = kMaxYamlValues;
  return FromYaml(root, 0, budget);
#else
  return util::Failf(
      "{} (this build reads JSON kubeconfigs only: convert it with "
      "`kubectl config view --raw -o json`)",
      json.error());
#endif
}

// A boolean as kubeconfig files write it: JSON's, or YAML's words (true, yes, on, ...; YAML
// scalars arrive as text). Absent reads as false.
util::Result<bool> Flag(const JsonField& obj, std::string_view key) {
  auto member = obj.Get(key);
  if (!member) return util::Fail(member.error());
  if (!*member) return false;
  const Json& v = (*member)->value();
  if (v.is_boolean()) return v.get<bool>();
  // Words are compared in lower case, so `False` and `NO` work. The number 1 or a word such as
  // `maybe` reaches the error below instead of passing for false.
  if (v.is_string()) {
    std::string word = v.get<std::string>();
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "true" || word == "yes" || word == "on" || word == "y") return true;
    if (word == "false" || word == "no" || word == "off" || word == "n") return false;
  }
  return util::Fail((*member)->Invalid("is not a boolean"));
}

// The inner object of the entry of `list` called `name`, e.g. clusters[name=x].cluster.
util::Result<JsonField> Named(const JsonField& root, std::string_view list, std::string_view inner,
                              const std::string& name) {
  auto entries = root.Array(list);
  if (!entries) return util::Fail(entries.error());
  // Entries are read in order up to the first match: of two with the same name the first wins, and
  // a name of the wrong type is an error only when it comes before the match.
  for (const JsonField& entry : *entries) {
    auto entry_name = entry.String("name");
    if (!entry_name) return util::Fail(entry_name.error());
    // A matching entry that lacks its inner object gives an empty one; a cluster like that fails
    // later for having no server.
    if (*entry_name == name) return entry.Object(inner);
  }
  return util::Failf("{} {} not found", inner, util::Quote(name));
}

// False means the file could not be opened, and `out` is then left alone.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream content;
  // An empty file sets the fail bit of `content` here, but its text is still the empty string, so
  // the result stays true.
  content << in.rdbuf();
  *out = content.str();
  return true;
}

// With dir "/home/dev", "certs/ca.pem" becomes "/home/dev/certs/ca.pem". An empty dir leaves a
// relative path to the working directory of the process.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// PEM text from "<key>-data" (base64) or the file named by "<key>".
util::Result<std::string> Pem(const JsonField& obj, const std::string& key,
                              const std::string& dir) {
  // Inline data wins over a file. When neither is set the result is empty text, which Build takes
  // as "no certificate".
  auto data = obj.String(key + "-data");
  if (!data) return util::Fail(data.error());
  if (!data->empty()) {
    auto pem = DecodeBase64(*data);
    if (!pem) return util::Failf("{}-data: {}", key, pem.error());
    return *pem;
  }
  auto file = obj.String(key);
  if (!file) return util::Fail(file.error());
  if (!file->empty()) {
    std::string pem;
    if (!ReadFile(Resolve(dir, *file), &pem)) {
      return util::Failf("{}: cannot read {}", key, Resolve(dir, *file));
    }
    return pem;
  }
  return std::string();
}

util::Result<RestConfig> Build(const JsonField& root, const std::string& dir) {
  if (auto object = root.ExpectObject(); !object) return util::Fail(object.error());
  auto context_name = root.String("current-context");
  if (!context_name) return util::Fail(context_name.error());
  if (context_name->empty()) return util::Failf("current-context is not set");
  auto context = Named(root, "contexts", "context", *context_name);
  if (!context) return util::Fail(context.error());
  auto cluster_name = context->String("cluster");
  auto user_name = context->String("user");
  auto ns = context->String("namespace");
  // All three are read first and checked together; the first failure in the order cluster, user,
  // namespace is reported.
  for (auto* r : {&cluster_name, &user_name, &ns}) {
    if (!*r) return util::Fail(r->error());
  }
  auto cluster = Named(root, "clusters", "cluster", *cluster_name);
  if (!cluster) return util::Fail(cluster.error());
  // A context without a user is allowed (an unauthenticated local server).
  static const Json kNoUser = Json::object();
  // A JsonField only points at its document, so kNoUser is static to outlive it. With an empty
  // user in place, the credential reads below find nothing and need no special case.
  util::Result<JsonField> user = JsonField(kNoUser);
  if (!user_name->empty()) user = Named(root, "users", "user", *user_name);
  if (!user) return util::Fail(user.error());

  RestConfig config;
  config.ns = *ns;
  auto server = cluster->String("server");
  if (!server) return util::Fail(server.error());
  config.host = *server;
  while (config.host.ends_with('/')) config.host.pop_back();
  if (config.host.empty())
    return util::Failf("cluster {} has no server", util::Quote(*cluster_name));
  // The scheme must be in lower case. Plain http passes at this point and is judged at the end,
  // once the credentials are known.
  if (!config.host.starts_with("https://") && !config.host.starts_with("http://")) {
    return util::Failf("server {} must be an https:// URL", config.host);
  }

  auto skip_verify = Flag(*cluster, "insecure-skip-tls-verify");
  if (!skip_verify) return util::Fail(skip_verify.error());
  if (*skip_verify) {
    return util::Failf(
        "insecure-skip-tls-verify is not supported: the server's certificate is always "
        "verified; give the cluster's certificate-authority or certificate-authority-data");
  }
  auto ca_data = cluster->String("certificate-authority-data");
  auto ca_file = cluster->String("certificate-authority");
  if (!ca_data) return util::Fail(ca_data.error());
  if (!ca_file) return util::Fail(ca_file.error());
  // Inline data wins again. The file is only resolved to a path here, not read, unlike the client
  // certificate and key.
  if (!ca_data->empty()) {
    auto pem = DecodeBase64(*ca_data);
    if (!pem) return util::Failf("certificate-authority-data: {}", pem.error());
    config.tls.ca_pem = *pem;
  } else if (!ca_file->empty()) {
    config.tls.ca_file = Resolve(dir, *ca_file);
  }

  for (const char* unsupported : {"exec", "auth-provider", "username", "password"}) {
    // Has also sees a member that is null, so `exec: null` is refused as well.
    if (user->Has(unsupported)) {
      return util::Failf(
          "user {}: {} credentials are not supported; use a token, a token file "
          "or a client certificate",
          util::Quote(*user_name), unsupported);
    }
  }
  auto token = user->String("token");
  auto token_file = user->String("tokenFile");
  if (!token) return util::Fail(token.error());
  if (!token_file) return util::Fail(token_file.error());
  if (!token->empty()) {
    // RestClient puts the token into the Authorization header, where a line break would end the
    // header early.
    if (!IsHeaderSafe(*token)) {
      return util::Failf("user {}: the token holds control characters", util::Quote(*user_name));
    }
    config.token = std::make_shared<StaticTokenSource>(*token);
  } else if (!token_file->empty()) {
    auto source = FileTokenSource::Open(Resolve(dir, *token_file));
    if (!source) return util::Fail(source.error());
    config.token = std::move(*source);
  }
  auto cert = Pem(*user, "client-certificate", dir);
  if (!cert) return util::Fail(cert.error());
  auto key = Pem(*user, "client-key", dir);
  if (!key) return util::Fail(key.error());
  // Exactly one of the two being empty is the error; both empty means no client certificate.
  if (cert->empty() != key->empty()) {
    return util::Failf("a client certificate needs its key, and a key its certificate");
  }
  config.tls.client_cert_pem = std::move(*cert);
  config.tls.client_key_pem = std::move(*key);

  // Credentials are never sent where anyone on the path could read them.
  if (config.host.starts_with("http://") &&
      (config.token != nullptr || !config.tls.client_cert_pem.empty())) {
    return util::Failf("server {} is plain http: credentials are only sent over https",
                       config.host);
  }
  return config;
}

}  // namespace

util::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir) {
  auto root = Parse(text);
  if (!root) return util::Fail(root.error());
  // The views Build works with point into `root`, which therefore has to live until Build returns.
  return Build(JsonField(*root), dir);
}

util::Result<RestConfig> LoadKubeconfig(const std::string& path) {
  std::string text;
  if (!ReadFile(path, &text)) return util::Failf("kubeconfig {}: cannot be read", path);
  auto config = ParseKubeconfig(text, std::filesystem::path(path).parent_path().string());
  if (!config) {
    return util::Fail(util::Wrapf(config.error(), "kubeconfig {}: {}", path, config.error()));
  }
  return config;
}

util::Result<RestConfig> KubeconfigFromEnvironment() {
  const char* env = std::getenv("KUBECONFIG");
  std::string list = env == nullptr ? "" : env;
  if (list.empty()) return util::Failf("KUBECONFIG is not set");
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string path(rest.substr(0, colon));
    // npos needs its own branch: npos + 1 wraps to 0, which would keep `rest` unchanged and loop
    // forever.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    // The error_code overload keeps exists from throwing; a path that can't be examined counts as
    // missing. Empty items, as in "/a::/b", are skipped. The first existing file decides the
    // result, even when it fails to load.
    if (!path.empty() && std::filesystem::exists(path, ec)) return LoadKubeconfig(path);
  }
  return util::Failf("KUBECONFIG={}: no such file", list);
}

}  // namespace vellomir::kube
