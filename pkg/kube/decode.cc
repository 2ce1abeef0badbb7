#include "pkg/kube/decode.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace vellomir::kube {
namespace {

using Json = nlohmann::ordered_json;

util::Result<Json> ParseObject(std::string_view body, std::string_view kind) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return util::Failf("failed to decode {}: the answer is no JSON object", kind);
  return j;
}

// A member that must be text when present; absent or null reads as empty.
util::Result<std::string> Text(const Json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return util::Failf("failed to decode {}: {} is not a string", where, key);
  return it->get<std::string>();
}

// A member that must be an object of texts when present.
util::Result<std::map<std::string, std::string>> TextMap(const Json& obj, std::string_view key,
                                                         std::string_view where) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return util::Failf("failed to decode {}: {} is not an object", where, key);
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string())
      return util::Failf("failed to decode {}: {}[{}] is not a string", where, key, k);
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

const Json& Member(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

util::Result<Taint> DecodeTaint(const Json& j) {
  constexpr std::string_view kWhere = "Node taint";
  if (!j.is_object()) return util::Failf("failed to decode {}: not an object", kWhere);
  Taint t;
  auto key = Text(j, "key", kWhere);
  auto value = Text(j, "value", kWhere);
  auto effect = Text(j, "effect", kWhere);
  auto added = Text(j, "timeAdded", kWhere);
  for (auto* r : {&key, &value, &effect, &added})
    if (!*r) return util::Fail(r->error());
  t.key = *key;
  t.value = *value;
  t.effect = *effect;
  t.time_added = *added;
  t.raw = j;
  return t;
}

}  // namespace

util::Result<Node> DecodeNode(std::string_view body) {
  auto j = ParseObject(body, "Node");
  if (!j) return util::Fail(j.error());
  const Json& metadata = Member(*j, "metadata");
  const Json& spec = Member(*j, "spec");
  Node node;
  auto name = Text(metadata, "name", "Node");
  if (!name) return util::Fail(name.error());
  node.name = *name;
  auto version = Text(metadata, "resourceVersion", "Node");
  if (!version) return util::Fail(version.error());
  node.resource_version = *version;
  auto labels = TextMap(metadata, "labels", "Node");
  if (!labels) return util::Fail(labels.error());
  node.labels = std::move(*labels);
  auto provider = Text(spec, "providerID", "Node");
  if (!provider) return util::Fail(provider.error());
  node.provider_id = *provider;
  if (auto it = spec.find("taints"); it != spec.end() && !it->is_null()) {
    if (!it->is_array()) return util::Failf("failed to decode Node: taints is not a list");
    for (const Json& tj : *it) {
      auto taint = DecodeTaint(tj);
      if (!taint) return util::Fail(taint.error());
      node.taints.push_back(std::move(*taint));
    }
  }
  return node;
}

util::Result<ConfigMap> DecodeConfigMap(std::string_view body) {
  auto j = ParseObject(body, "ConfigMap");
  if (!j) return util::Fail(j.error());
  const Json& metadata = Member(*j, "metadata");
  ConfigMap cm;
  auto ns = Text(metadata, "namespace", "ConfigMap");
  auto name = Text(metadata, "name", "ConfigMap");
  auto data = TextMap(*j, "data", "ConfigMap");
  if (!ns) return util::Fail(ns.error());
  if (!name) return util::Fail(name.error());
  if (!data) return util::Fail(data.error());
  cm.ns = *ns;
  cm.name = *name;
  cm.data = std::move(*data);
  return cm;
}

util::Result<Secret> DecodeSecret(std::string_view body) {
  auto j = ParseObject(body, "Secret");
  if (!j) return util::Fail(j.error());
  const Json& metadata = Member(*j, "metadata");
  Secret secret;
  auto ns = Text(metadata, "namespace", "Secret");
  auto name = Text(metadata, "name", "Secret");
  auto data = TextMap(*j, "data", "Secret");
  if (!ns) return util::Fail(ns.error());
  if (!name) return util::Fail(name.error());
  if (!data) return util::Fail(data.error());
  secret.ns = *ns;
  secret.name = *name;
  for (auto& [key, encoded] : *data) {
    auto bytes = DecodeBase64(encoded);
    if (!bytes) return util::Failf("failed to decode Secret: data[{}]: {}", key, bytes.error());
    secret.data.emplace(key, std::move(*bytes));
  }
  return secret;
}

util::Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    return v;
  }();
  if (text.size() % 4 != 0) return util::Failf("illegal base64 data: length {}", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = kValues[static_cast<unsigned char>(c)];
      // Padding may only end the text: "xx==" or "xxx=".
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return util::Failf("illegal base64 data at input byte {}", i + k);
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace vellomir::kube
