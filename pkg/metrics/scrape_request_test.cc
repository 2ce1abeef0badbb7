/*
 * Checks head detection and request line parsing on literal strings, with both CRLF and bare LF
 * line ends. Error texts are compared in full, so rewording a message in the parser means changing
 * the table here.
 */
#include "pkg/metrics/scrape_request.h"

#include <gtest/gtest.h>

namespace vellomir::metrics {
namespace {

TEST(ScrapeRequestTest, HeadEndsAtTheBlankLine) {
  EXPECT_EQ(ScrapeRequestHeadLength("GET /metrics HTTP/1.1\r\nHost: x\r\n"), 0u);
  // The request line is 21 characters, so the head is 25 bytes with two CRLFs and 23 with two LFs;
  // the body is not counted.
  EXPECT_EQ(ScrapeRequestHeadLength("GET /metrics HTTP/1.1\r\n\r\nbody"), 25u);
  EXPECT_EQ(ScrapeRequestHeadLength("GET /metrics HTTP/1.0\n\nbody"), 23u);
  EXPECT_EQ(ScrapeRequestHeadLength(""), 0u);
}

TEST(ScrapeRequestTest, RequestLines) {
  struct Case {
    std::string head;
    std::string method, path;  // expected, when it parses
    std::string error;         // expected, when it does not
  };
  // An empty `error` marks a case that must parse. The line with a leading space has an empty
  // method, and "/a b" shows that a surplus space is reported as a bad target, not as a wrong
  // number of parts.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/metrics", ""},
      {"HEAD /metrics?x=1 HTTP/1.0\r\n\r\n", "HEAD", "/metrics", ""},
      {"POST /other HTTP/1.1\n\n", "POST", "/other", ""},
      {"GET /metrics\r\n\r\n", "", "", "malformed request line: expected METHOD TARGET VERSION"},
      {"\r\n\r\n", "", "", "malformed request line: expected METHOD TARGET VERSION"},
      {"G(T /metrics HTTP/1.1\r\n\r\n", "", "",
       "malformed request line: the method is not a token"},
      {" /metrics HTTP/1.1\r\n\r\n", "", "", "malformed request line: the method is not a token"},
      {"GET metrics HTTP/1.1\r\n\r\n", "", "",
       "malformed request line: the target is not an absolute path"},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", "", "",
       "malformed request line: the target is not an absolute path"},
      {"GET /a b HTTP/1.1\r\n\r\n", "", "",
       "malformed request line: the target is not an absolute path"},
      {"GET /metrics HTTP/2\r\n\r\n", "", "",
       "unsupported protocol version: only HTTP/1.0 and HTTP/1.1 are served"},
  };
  for (const Case& c : cases) {
    auto got = ParseScrapeRequest(c.head);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.head << ": " << got.error();
      EXPECT_EQ(got->method, c.method) << c.head;
      EXPECT_EQ(got->path, c.path) << c.head;
    } else {
      ASSERT_FALSE(got) << c.head;
      EXPECT_EQ(got.error().message(), c.error) << c.head;
    }
  }
}

}  // namespace
}  // namespace vellomir::metrics
