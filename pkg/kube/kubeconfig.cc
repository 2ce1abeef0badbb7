#include "pkg/kube/kubeconfig.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#ifdef VELLOMIR_KUBE_HAVE_YAML
#include <yaml-cpp/yaml.h>
#endif

#include "pkg/kube/decode.h"

namespace vellomir::kube {
namespace {

using Json = nlohmann::json;

#ifdef VELLOMIR_KUBE_HAVE_YAML
// Scalars stay text; the readers below interpret the few that are not.
Json FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = FromYaml(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Json list = Json::array();
      for (const auto& item : node) list.push_back(FromYaml(item));
      return list;
    }
    case YAML::NodeType::Scalar:
      return node.as<std::string>();
    default:
      return nullptr;
  }
}
#endif

util::Result<Json> Parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
#ifdef VELLOMIR_KUBE_HAVE_YAML
  try {
    return FromYaml(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return util::Failf("not valid YAML: {}", e.what());
  }
#else
  return util::Failf(
      "not valid JSON (this build reads JSON kubeconfigs only: convert it with "
      "`kubectl config view --raw -o json`)");
#endif
}

std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  std::string v = it->is_string() ? it->get<std::string>() : "";
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "true" || v == "yes" || v == "on" || v == "y";
}

// The named entry's inner object, e.g. clusters[name=x].cluster.
util::Result<Json> Named(const Json& root, const char* list, const char* inner,
                         const std::string& name) {
  auto it = root.find(list);
  if (it != root.end() && it->is_array()) {
    for (const Json& entry : *it) {
      if (entry.is_object() && Text(entry, "name") == name) {
        auto in = entry.find(inner);
        return in != entry.end() && in->is_object() ? *in : Json::object();
      }
    }
  }
  return util::Failf("{} {} not found", inner, Json(name).dump());
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream content;
  content << in.rdbuf();
  *out = content.str();
  return true;
}

std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// PEM text from "<key>-data" (base64) or the file named by "<key>".
util::Result<std::string> Pem(const Json& obj, const std::string& key, const std::string& dir) {
  if (std::string data = Text(obj, (key + "-data").c_str()); !data.empty()) {
    auto pem = DecodeBase64(data);
    if (!pem) return util::Failf("{}-data: {}", key, pem.error());
    return *pem;
  }
  if (std::string file = Text(obj, key.c_str()); !file.empty()) {
    std::string pem;
    if (!ReadFile(Resolve(dir, file), &pem)) {
      return util::Failf("{}: cannot read {}", key, Resolve(dir, file));
    }
    return pem;
  }
  return std::string();
}

util::Result<RestConfig> Build(const Json& root, const std::string& dir) {
  if (!root.is_object()) return util::Failf("not a kubeconfig object");
  const std::string context_name = Text(root, "current-context");
  if (context_name.empty()) return util::Failf("current-context is not set");
  auto context = Named(root, "contexts", "context", context_name);
  if (!context) return util::Fail(context.error());
  auto cluster = Named(root, "clusters", "cluster", Text(*context, "cluster"));
  if (!cluster) return util::Fail(cluster.error());
  auto user = Named(root, "users", "user", Text(*context, "user"));
  // A context without a user is allowed (an unauthenticated local server).
  if (!user && !Text(*context, "user").empty()) return util::Fail(user.error());
  const Json user_obj = user ? *user : Json::object();

  RestConfig config;
  config.ns = Text(*context, "namespace");
  config.host = Text(*cluster, "server");
  while (config.host.ends_with('/')) config.host.pop_back();
  if (config.host.empty())
    return util::Failf("cluster {} has no server", Json(Text(*context, "cluster")).dump());
  if (!config.host.starts_with("https://") && !config.host.starts_with("http://")) {
    return util::Failf("server {} must be an https:// URL", config.host);
  }

  if (Flag(*cluster, "insecure-skip-tls-verify")) {
    return util::Failf(
        "insecure-skip-tls-verify is not supported: the server's certificate is always "
        "verified; give the cluster's certificate-authority or certificate-authority-data");
  }
  if (std::string data = Text(*cluster, "certificate-authority-data"); !data.empty()) {
    auto pem = DecodeBase64(data);
    if (!pem) return util::Failf("certificate-authority-data: {}", pem.error());
    config.tls.ca_pem = *pem;
  } else if (std::string file = Text(*cluster, "certificate-authority"); !file.empty()) {
    config.tls.ca_file = Resolve(dir, file);
  }

  for (const char* unsupported : {"exec", "auth-provider", "username", "password"}) {
    if (user_obj.contains(unsupported)) {
      return util::Failf(
          "user {}: {} credentials are not supported; use a token, a token file "
          "or a client certificate",
          Json(Text(*context, "user")).dump(), unsupported);
    }
  }
  if (std::string token = Text(user_obj, "token"); !token.empty()) {
    config.token = std::make_shared<StaticTokenSource>(token);
  } else if (std::string file = Text(user_obj, "tokenFile"); !file.empty()) {
    auto source = FileTokenSource::Open(Resolve(dir, file));
    if (!source) return util::Fail(source.error());
    config.token = std::move(*source);
  }
  auto cert = Pem(user_obj, "client-certificate", dir);
  if (!cert) return util::Fail(cert.error());
  auto key = Pem(user_obj, "client-key", dir);
  if (!key) return util::Fail(key.error());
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
  return Build(*root, dir);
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
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    if (!path.empty() && std::filesystem::exists(path, ec)) return LoadKubeconfig(path);
  }
  return util::Failf("KUBECONFIG={}: no such file", list);
}

}  // namespace vellomir::kube
