/*
 * Turns a response body into a Node, ConfigMap or Secret in stages: ParseJson builds a document, a
 * field walker reads members through JsonField, and an outer function prefixes a failure with the
 * object concerned. The walkers report paths inside the document and know nothing of the subject.
 * ConfigMaps and Secrets share one walk that fills a DataObject; a ConfigMap takes its data as it
 * is, while a Secret still has to pass each value through DecodeBase64. The first failure ends the
 * decode, so the caller gets a complete record or an error, not a partly filled one.
 */
#include "pkg/kube/decode.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "pkg/kube/json_fields.h"
#include "pkg/util/quote.h"

namespace vellomir::kube {
namespace {

// "node \"name\"" or "configmap \"ns/name\"", for messages; the kind alone when the name is
// unknown.
std::string Subject(std::string_view kind, std::string_view ns, std::string_view name) {
  if (name.empty()) return std::string(kind);
  // Nodes pass an empty namespace and get no slash. With a namespace, "ns/name" is joined first
  // and quoted as one string.
  return ns.empty() ? fmt::format("{} {}", kind, util::Quote(name))
                    : fmt::format("{} {}", kind, util::Quote(fmt::format("{}/{}", ns, name)));
}

// A decoding error about `subject`: "node \"x\": field \"spec.taints\" is not an array".
util::Error Malformed(const std::string& subject, const util::Error& err) {
  // `err` is given twice: as the error to wrap, and as a format argument, which puts its text
  // after the subject.
  return util::Wrapf(err, "{}: {}", subject, err);
}

util::Result<Taint> DecodeTaint(const JsonField& field) {
  if (auto object = field.ExpectObject(); !object) return util::Fail(object.error());
  Taint t;
  for (auto [key, out] : {std::pair{"key", &t.key}, std::pair{"value", &t.value},
                          std::pair{"effect", &t.effect}, std::pair{"timeAdded", &t.time_added}}) {
    auto text = field.String(key);
    if (!text) return util::Fail(text.error());
    *out = std::move(*text);
  }
  // The taint needs its own copy of the JSON, because the document it came from is local to
  // DecodeNode and gone once that returns.
  t.raw = field.value();
  return t;
}

// The members of `node` the driver reads; errors name the field.
util::Result<void> DecodeNodeFields(const JsonField& root, Node& node) {
  // Object also rejects a root that is not an object, so a body such as "[{}]" fails here. An
  // absent or null metadata gives an empty object, and the reads below then yield empty strings.
  auto metadata = root.Object("metadata");
  if (!metadata) return util::Fail(metadata.error());
  auto name = metadata->String("name");
  if (!name) return util::Fail(name.error());
  node.name = std::move(*name);
  auto version = metadata->String("resourceVersion");
  if (!version) return util::Fail(version.error());
  node.resource_version = std::move(*version);
  auto labels = metadata->StringMap("labels");
  if (!labels) return util::Fail(labels.error());
  node.labels = std::move(*labels);

  auto spec = root.Object("spec");
  if (!spec) return util::Fail(spec.error());
  auto provider = spec->String("providerID");
  if (!provider) return util::Fail(provider.error());
  node.provider_id = std::move(*provider);
  auto taints = spec->Array("taints");
  if (!taints) return util::Fail(taints.error());
  // Items come in document order, and each carries its index in its path, so a bad second taint is
  // reported as "spec.taints[1]".
  for (const JsonField& item : *taints) {
    auto taint = DecodeTaint(item);
    if (!taint) return util::Fail(taint.error());
    node.taints.push_back(std::move(*taint));
  }
  return {};
}

// Namespace, name and data of a ConfigMap or Secret.
struct DataObject {
  std::string ns;
  std::string name;
  std::map<std::string, std::string> data;
};

// Leaves the data values as the text that was sent; for a Secret that is still base64.
util::Result<void> DecodeDataObjectFields(const JsonField& root, DataObject& out) {
  auto metadata = root.Object("metadata");
  if (!metadata) return util::Fail(metadata.error());
  auto ns = metadata->String("namespace");
  if (!ns) return util::Fail(ns.error());
  out.ns = std::move(*ns);
  auto name = metadata->String("name");
  if (!name) return util::Fail(name.error());
  out.name = std::move(*name);
  auto data = root.StringMap("data");
  if (!data) return util::Fail(data.error());
  out.data = std::move(*data);
  return {};
}

// The subject of messages about `doc`: the names the caller asked for, else those the
// document gives, where it gives them as text.
std::string SubjectOf(std::string_view kind, const Json& doc, std::string_view ns,
                      std::string_view name) {
  // The document is searched by hand here, not through JsonField, because it has already failed to
  // decode and naming it must not fail too. A name of the wrong type counts as unknown:
  // {"metadata":{"name":7}} gives just "node".
  if (!name.empty()) return Subject(kind, ns, name);
  auto text = [&doc](std::string_view member) -> std::string {
    if (!doc.is_object()) return "";
    auto metadata = doc.find("metadata");
    if (metadata == doc.end() || !metadata->is_object()) return "";
    auto it = metadata->find(member);
    return it != metadata->end() && it->is_string() ? it->get<std::string>() : "";
  };
  return Subject(kind, text("namespace"), text("name"));
}

util::Result<DataObject> DecodeDataObject(std::string_view body, std::string_view kind,
                                          std::string_view ns, std::string_view name) {
  auto doc = ParseJson(body);
  // Without a parsed document there are no names to fall back on, so only the caller's can be
  // used.
  if (!doc) return util::Fail(Malformed(Subject(kind, ns, name), doc.error()));
  DataObject out;
  if (auto fields = DecodeDataObjectFields(JsonField(*doc), out); !fields) {
    return util::Fail(Malformed(SubjectOf(kind, *doc, ns, name), fields.error()));
  }
  return out;
}

}  // namespace

util::Result<Node> DecodeNode(std::string_view body, std::string_view name) {
  auto doc = ParseJson(body);
  if (!doc) return util::Fail(Malformed(Subject("node", "", name), doc.error()));
  Node node;
  if (auto fields = DecodeNodeFields(JsonField(*doc), node); !fields) {
    return util::Fail(Malformed(SubjectOf("node", *doc, "", name), fields.error()));
  }
  return node;
}

util::Result<ConfigMap> DecodeConfigMap(std::string_view body, std::string_view ns,
                                        std::string_view name) {
  auto object = DecodeDataObject(body, "configmap", ns, name);
  if (!object) return util::Fail(object.error());
  return ConfigMap{.ns = std::move(object->ns),
                   .name = std::move(object->name),
                   .data = std::move(object->data)};
}

util::Result<Secret> DecodeSecret(std::string_view body, std::string_view ns,
                                  std::string_view name) {
  auto object = DecodeDataObject(body, "secret", ns, name);
  if (!object) return util::Fail(object.error());
  // The names are moved out of `object` before the loop, so the error path below has to read them
  // from `secret`.
  Secret secret{.ns = std::move(object->ns), .name = std::move(object->name), .data = {}};
  for (auto& [key, encoded] : object->data) {
    auto bytes = DecodeBase64(encoded);
    if (!bytes) {
      // The value is a secret: only its key and the position of the fault are named.
      const std::string subject =
          name.empty() ? Subject("secret", secret.ns, secret.name) : Subject("secret", ns, name);
      // The inner error holds a length or a byte offset and none of the text, which is what allows
      // it into the message.
      return util::Fail(Malformed(
          subject, util::Errorf("field {} is not valid base64: {}",
                                util::Quote(fmt::format("data[{}]", key)), bytes.error())));
    }
    secret.data.emplace(key, std::move(*bytes));
  }
  return secret;
}

util::Result<std::string> DecodeBase64(std::string_view text) {
  // Bytes outside the alphabet map to -1, and so does '='. The unsigned char casts keep bytes
  // above 0x7f from becoming negative indexes.
  static constexpr auto kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    return v;
  }();
  // This check also keeps text[i + 3] in bounds in the loop. Empty text passes and decodes to an
  // empty string.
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
        // Padding adds zero bits so that the shifts below still line up: "Zg==" gives the group
        // 0x660000, of which only the first byte, "f", is written.
        v = 0;
      } else if (v < 0 || pad > 0) {
        // The offset counts from the start of the text: in "c2Vj!mV0" the '!' is reported at byte
        // 4.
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
