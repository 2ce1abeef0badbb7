// Kubernetes API answers as the client reads them: Node, ConfigMap and Secret objects, Status
// errors and other non-2xx bodies, and what the driver does with a Node (its instance ID and
// zone, the start-up taint patch).
//
// Input: the answer's body, optionally followed by a part "STATUS [CONTENT-TYPE]" (default
// 200).
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pkg/cloud/k8s_metadata.h"
#include "pkg/driver/node_taint.h"
#include "pkg/kube/decode.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/status_error.h"
#include "pkg/util/strings.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

constexpr char kNodeName[] = "node-1";
constexpr char kDriverName[] = "efs.fuzz.example";

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

void CheckDecoders(std::string_view body) {
  (void)kube::DecodeNode(body);
  (void)kube::DecodeConfigMap(body);
  auto secret = kube::DecodeSecret(body);
  if (!secret) {
    // A value that is no base64 is named by its key, never shown.
    auto error_text = [](std::string_view b) {
      auto read = kube::DecodeSecret(b);
      return read ? std::string() : read.error().message();
    };
    auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_object() && json.contains("data") && json["data"].is_object()) {
      for (const auto& [key, value] : json["data"].items()) {
        if (!value.is_string()) continue;
        FUZZ_CHECK(!LeaksSecret(body, value.get_ref<const std::string&>(), error_text),
                   "the error shows the value of {:?}: {}", key, secret.error().message());
      }
    }
  }
  // Base64 as the API writes bytes reads back to the same bytes.
  auto decoded = kube::DecodeBase64(EncodeBase64(body));
  FUZZ_CHECK(decoded && *decoded == body, "base64 round trip lost the bytes");
}

void CheckStatusError(int status, std::string_view body, std::string_view content_type) {
  std::map<std::string, std::string> headers;
  if (!content_type.empty()) headers["content-type"] = std::string(content_type);
  util::Error err =
      kube::ErrorFromResponse(Response(status, body, headers), "GET", "nodes", kNodeName);
  const auto* detail = util::As<kube::StatusError>(err);
  FUZZ_CHECK(detail != nullptr, "no StatusError for status {}", status);
  FUZZ_CHECK(detail->code != 0 || status == 0, "StatusError without a code for status {}", status);
  (void)kube::IsForbidden(err);
  (void)kube::IsNotFound(err);
}

// The client, the Node metadata source and the taint removal over one scripted answer (the
// patch is answered like every other request).
void CheckClient(int status, std::string_view body, std::string_view content_type) {
  std::map<std::string, std::string> headers;
  if (!content_type.empty()) headers["content-type"] = std::string(content_type);
  auto http = std::make_shared<ScriptedHttp>(
      [&](const http::HttpRequest&) -> util::Result<http::HttpResponse> {
        return Response(status, body, headers);
      });
  kube::RestConfig config;
  config.host = "https://kubernetes.fuzz.example";
  auto client = std::make_shared<kube::RestClient>(config, http);
  const util::Context ctx = util::Context::Background();
  auto cm = client->GetConfigMap(ctx, "kube-system", "efs");
  auto secret = client->GetSecret(ctx, "kube-system", "efs");
  const bool ok = status >= 200 && status < 300;
  FUZZ_CHECK(ok || (!cm && !secret), "an object read from status {}", status);

  cloud::kubernetesApiMetadataProvider provider(client);
  if (auto md = provider.getMetadata(ctx)) {
    auto node = kube::DecodeNode(body);
    FUZZ_CHECK(ok && node, "facts from an answer that is no Node");
    const std::string id = (*md)->GetInstanceID();
    const std::string_view provider_id = node->provider_id;
    // The ID is a trailing "i-" run or 32 lower-case letters and digits of the provider ID.
    FUZZ_CHECK(provider_id.find(id) != std::string_view::npos, "ID {:?} is not in {:?}", id,
               node->provider_id);
    const bool instance = id.starts_with("i-") && provider_id.ends_with(id);
    FUZZ_CHECK(instance || id.size() == 32, "ID {:?} of {:?}", id, node->provider_id);
  }

  kube::ClientFactory factory = [&]() -> util::Result<std::shared_ptr<kube::Client>> {
    return client;
  };
  (void)driver::removeNotReadyTaint(factory, kDriverName, ctx);
  for (const auto& req : http->requests()) {
    if (req.method != "PATCH") continue;
    // A JSON patch that tests the taints as read and keeps every other taint.
    auto patch = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(patch.is_array() && patch.size() == 2, "patch {}", req.body);
    const auto& kept = patch[1]["value"];
    FUZZ_CHECK(kept.is_null() || kept.is_array(), "patch {}", req.body);
    if (kept.is_array()) {
      for (const auto& taint : kept) {
        FUZZ_CHECK(!taint.is_object() || !taint.contains("key") ||
                       taint["key"] != driver::NotReadyTaintKey(kDriverName),
                   "the not-ready taint is kept: {}", req.body);
      }
    }
  }
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("CSI_NODE_NAME", vellomir::fuzz::kNodeName, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  const auto [body, status, content_type] = fuzz::SplitAnswer(data, size);

  fuzz::CheckDecoders(body);
  fuzz::CheckStatusError(status, body, content_type);
  fuzz::CheckClient(status, body, content_type);
  return 0;
}
