// The container task metadata document (ECS_CONTAINER_METADATA_URI_V4 + "/task") and the
// machine facts the task metadata source derives from it.
//
// Input: the answer's body, optionally followed by a part "STATUS" (default 200).
#include <cstdlib>

#include "pkg/cloud/task_metadata.h"
#include "test/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4/fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  const fuzz::FuzzedAnswer answer = fuzz::SplitAnswer(data, size);
  const std::string_view body = answer.body;
  const int status = answer.status;

  auto doc = cloud::parseTMDSV4Response(body);

  auto http = std::make_shared<fuzz::ScriptedHttp>(
      [&](const http::HttpRequest&) -> util::Result<http::HttpResponse> {
        return fuzz::Response(status, body);
      });
  cloud::taskMetadataProvider provider(std::make_shared<cloud::taskMetadata>(http));
  auto md = provider.getMetadata(util::Context::Background());
  if (!md) return 0;
  FUZZ_CHECK(status == 200 && doc, "facts from an answer that is no task document");
  // The instance ID is the task ARN's last segment; the region is the zone without its
  // final letter.
  const std::string id = (*md)->GetInstanceID(), zone = (*md)->GetAvailabilityZone();
  FUZZ_CHECK(id.find('/') == std::string::npos, "instance ID {:?}", id);
  FUZZ_CHECK(doc->TaskARN.ends_with(id), "instance ID {:?} of ARN {:?}", id, doc->TaskARN);
  FUZZ_CHECK(zone == doc->AvailabilityZone, "zone {:?} of {:?}", zone, doc->AvailabilityZone);
  if (!zone.empty()) {
    FUZZ_CHECK((*md)->GetRegion() == zone.substr(0, zone.size() - 1), "region {:?} of zone {:?}",
               (*md)->GetRegion(), zone);
  }
  return 0;
}
