/*
 * Finds where a request head ends and takes the method and path from its first line. The length
 * function returns 0 until a blank line has arrived; the parser then checks method, target and
 * version in that order, so the first fault decides the error.
 */
#include "pkg/metrics/scrape_request.h"

#include <algorithm>

#include "pkg/util/http1_syntax.h"

namespace vellomir::metrics {

size_t ScrapeRequestHeadLength(std::string_view received) {
  // Bare LF line ends are accepted as well, as most servers do.
  const size_t crlf = received.find("\r\n\r\n");
  const size_t lf = received.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return 0;
  // The earlier blank line wins, so a CRLF pair inside a body cannot extend a head that ended with
  // bare LFs.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
    return crlf + 4;
  }
  return lf + 2;
}

util::Result<ScrapeRequest> ParseScrapeRequest(std::string_view head) {
  const size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);

  const size_t first_space = line.find(' ');
  const size_t last_space = line.rfind(' ');
  // Equal positions mean a single space, so one of the three parts is absent.
  if (first_space == std::string_view::npos || first_space == last_space) {
    return util::Failf("malformed request line: expected METHOD TARGET VERSION");
  }
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  if (!util::IsHttpToken(method)) {
    return util::Failf("malformed request line: the method is not a token");
  }
  // Splitting at the outermost spaces leaves extra ones in the target, where they are refused
  // here. The unsigned parameter keeps bytes from 0x80 up from comparing as negative.
  if (!target.starts_with('/') || std::any_of(target.begin(), target.end(), [](unsigned char c) {
        return c <= ' ' || c == 0x7f;
      })) {
    return util::Failf("malformed request line: the target is not an absolute path");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return util::Failf("unsupported protocol version: only HTTP/1.0 and HTTP/1.1 are served");
  }
  return ScrapeRequest{std::string(method), std::string(target.substr(0, target.find('?')))};
}

}  // namespace vellomir::metrics
