// The head of an HTTP/1.x request to the metrics endpoint, read only as far as answering it
// needs: the method and the path. Headers are skipped, a body is never read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::metrics {

// A request head larger than this is refused: a scraper sends a few hundred bytes.
inline constexpr size_t kMaxScrapeRequestHead = 8192;

struct ScrapeRequest {
  std::string method;
  std::string path;  // the target without its query
};

// The length of the request head in `received` (through its blank line), or 0 while it is
// incomplete.
size_t ScrapeRequestHeadLength(std::string_view received);

// Parses a complete head ("GET /metrics HTTP/1.1\r\n...\r\n\r\n"); a malformed one is an
// error that says what is wrong without quoting it.
util::Result<ScrapeRequest> ParseScrapeRequest(std::string_view head);

}  // namespace vellomir::metrics
