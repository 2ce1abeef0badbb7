#include "pkg/cloud/task_metadata.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "pkg/http/http_get.h"
#include "pkg/http/openssl_http_client.h"
#include "pkg/kube/json_fields.h"
#include "pkg/log/log.h"
#include "pkg/util/format_to.h"

namespace vellomir::cloud {
namespace {

constexpr std::chrono::milliseconds kTaskMetadataTimeout = std::chrono::seconds(5);

// The body as a bracketed list of its byte values ("[123 34 ...]"), which is how the
// decode failure has always shown it; it keeps control bytes out of the log line.
std::string ByteList(std::string_view body) {
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ' ';
    util::FormatTo(out, "{}", static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

}  // namespace

taskMetadata::taskMetadata(std::shared_ptr<http::HttpClient> http) : http_(std::move(http)) {
  if (!http_) http_ = std::make_shared<http::OpenSslHttpClient>();
}

util::Result<std::string> taskMetadata::GetTMDSV4Response(const util::Context& ctx) {
  const char* env = std::getenv("ECS_CONTAINER_METADATA_URI_V4");
  std::string base = env == nullptr ? "" : env;
  if (base.empty()) return util::Failf("unable to get taskMetadataV4 environment variable");

  auto body = http::GetHttpResponse(*http_, ctx, base + "/task", kTaskMetadataTimeout);
  if (!body) {
    return util::Fail(
        util::Wrapf(body.error(), "unable to get task metadata response: {}", body.error()));
  }
  return body;
}

util::Result<TMDSV4Response> parseTMDSV4Response(std::string_view body) {
  auto fail = [&](const util::Error& why) {
    return util::Failf("unable to parse task metadata response body {}: {}", ByteList(body), why);
  };
  auto doc = kube::ParseJson(body);
  if (!doc) return fail(doc.error());
  // A JSON null decodes to an empty record, as it would into any struct.
  if (doc->is_null()) return TMDSV4Response{};
  kube::JsonField root(*doc);
  TMDSV4Response out;
  for (auto [name, field] : {std::pair{"Cluster", &out.Cluster}, std::pair{"TaskARN", &out.TaskARN},
                             std::pair{"AvailabilityZone", &out.AvailabilityZone}}) {
    auto text = root.String(name);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return out;
}

util::Result<std::shared_ptr<const MetadataService>> taskMetadataProvider::getMetadata(
    const util::Context& ctx) {
  auto raw = taskMetadataService_->GetTMDSV4Response(ctx);
  if (!raw) {
    return util::Fail(
        util::Wrapf(raw.error(), "unable to get TaskMetadataService {}", raw.error()));
  }
  auto doc = parseTMDSV4Response(*raw);
  if (!doc) return util::Fail(doc.error());

  std::string instanceID = doc->TaskARN.substr(doc->TaskARN.rfind('/') + 1);
  std::string zone = doc->AvailabilityZone;
  std::string region;
  if (zone.empty()) {
    // Nothing to derive a region from. Carry on with an empty one: the EFS client then uses
    // the region setting of the environment.
    LOG_WARNING(
        "task metadata has no AvailabilityZone; the region is taken from the environment "
        "instead");
  } else {
    region = zone.substr(0, zone.size() - 1);
  }
  return std::make_shared<metadata>(std::move(instanceID), std::move(region), std::move(zone));
}

}  // namespace vellomir::cloud
