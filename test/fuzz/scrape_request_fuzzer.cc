// What a client sends to the metrics endpoint: the request head as received, read as the
// server reads it.
//
// Input: the bytes received on the connection.
#include "pkg/metrics/scrape_request.h"
#include "test/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  const std::string_view received = fuzz::AsText(data, size);
  const size_t head_length = metrics::ScrapeRequestHeadLength(received);
  if (head_length == 0) return 0;
  FUZZ_CHECK(head_length <= received.size(), "head of {} bytes in {}", head_length, size);
  const std::string_view head = received.substr(0, head_length);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\r\n\r\n"), "head {:?}", std::string(head));
  auto request = metrics::ParseScrapeRequest(head);
  if (!request) return 0;
  // What the server routes on never holds a space, a control character or a query.
  FUZZ_CHECK(!request->method.empty(), "empty method");
  FUZZ_CHECK(request->path.starts_with('/'), "path {:?}", request->path);
  for (unsigned char c : request->method + request->path) {
    FUZZ_CHECK(c > ' ' && c != 0x7f, "byte {:#04x} in {:?} {:?}", c, request->method,
               request->path);
  }
  FUZZ_CHECK(request->path.find('?') == std::string::npos, "query kept in {:?}", request->path);
  return 0;
}
