/*
 * Runs the response parser over a table of raw answers and checks what comes out of each. Read
 * drives a fresh parser through Feed, FinishAtClose and TakeResponse and condenses the result into
 * an Outcome, which the table test compares with the one its row expects. Feeding the same input
 * in different pieces exercises the state the parser carries from one Feed call to the next. A
 * second test looks at the parser halfway through an answer and after a failure.
 */
#include "pkg/http/http1_response_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vellomir::http {
namespace {

using Request = Http1ResponseParser::Request;
using namespace std::string_literals;

// What reading one answer came to, in a form that compares across ways of feeding it.
struct Outcome {
  // Read sets this field alone when it fails and leaves the rest at their defaults, so an error
  // row needs to name nothing else.
  std::string error{};  // empty on success
  int status = 0;
  // Names are expected in lower case, and a repeated field as one entry with its values joined:
  // "Via: a" and "via: b" give "via" with "a, b".
  std::map<std::string, std::string> headers{};
  std::string body{};
  bool keep_alive = false;
  // Sum of the counts Feed returned. The rows leave it at 0; the table test works it out from the
  // input's length before it compares.
  size_t used = 0;  // bytes taken as part of the answer

  // Being defaulted, this takes in a newly added field by itself, so every success row must then
  // expect the right value for it.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this through argument-dependent lookup when it prints a failed comparison, so
// it has to stay in the namespace of Outcome.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.error.empty()) return os << "error: " << o.error;
  // PrintToString quotes the body and escapes control characters, so a stray CR or NUL shows up in
  // the failure message.
  os << o.status << " body=" << testing::PrintToString(o.body) << " keep_alive=" << o.keep_alive
     << " used=" << o.used << " headers={";
  for (const auto& [k, v] : o.headers) os << k << ": " << v << "; ";
  return os << "}";
}

// Feeds `input` in pieces ending at `cuts`, then reports the close when `closes`.
Outcome Read(std::string_view input, const std::vector<size_t>& cuts, Request request, bool closes,
             Http1ResponseParser::Limits limits) {
  Http1ResponseParser parser(request, limits);
  Outcome out;
  size_t from = 0;
  // The cuts must ascend and stay within the input: otherwise `end - from` would wrap around or
  // substr would throw. The input's size is added as the last end, so no cuts means one piece, and
  // {2} on five bytes gives the pieces [0,2) and [2,5).
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    // A cut may fall at or after the end of the answer, and the pieces behind it are then not
    // offered at all.
    if (parser.complete()) break;
    auto used = parser.Feed(input.substr(from, end - from));
    if (!used) return {.error = used.error().message()};
    out.used += *used;
    // Moves on by the whole piece and not by `*used`: Feed takes fewer bytes than it was given
    // only when the answer completes inside them, and the check above then ends the loop.
    from = end;
  }
  if (!parser.complete()) {
    // This text is the test's own and not the parser's. It makes a row fail when its answer needs
    // more bytes, or the close, and the row doesn't say so.
    if (!closes) return {.error = "incomplete"};
    // Succeeds for a body that runs until the close; for an answer cut short, the message is what
    // the early-close rows match.
    if (auto done = parser.FinishAtClose(); !done) return {.error = done.error().message()};
  }
  out.keep_alive = parser.keep_alive();
  // Moves the response out of the parser, so it is called once and the fields are read from the
  // local copy.
  HttpResponse response = parser.TakeResponse();
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.body = std::move(response.body);
  return out;
}

// The rows fill these members by position, so their order matters: a new member belongs at the
// end, with a default.
struct Case {
  const char* name;
  std::string input;
  Outcome want;  // `error` is matched as a part of the message
  Request request = Request::kOther;
  bool closes = false;  // the connection closes after `input`
  // Small limits keep the oversized rows short: 65 body bytes or a 1100-byte header value are
  // already too much.
  Http1ResponseParser::Limits limits = {.max_header_bytes = 1024, .max_body_bytes = 64};
};

// A success row without `keep_alive` expects the connection not to be reused. Some numbers sit
// right at an edge: 18446744073709551616 and hexadecimal 10000000000000000 are both 2^64, one more
// than uint64_t holds, and chunks of hex 20 and 21 add up to 32 + 33 = 65 bytes against a limit of
// 64. The last of these fails on the size line alone, as no data follows it.
const Case kCases[] = {
    {"content length",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Request-Id: r1\r\n\r\nhello",
     {.status = 200,
      .headers = {{"content-length", "5"}, {"x-request-id", "r1"}},
      .body = "hello",
      .keep_alive = true}},
    {"bytes after the answer belong to no one",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nnoEXTRA",
     {.status = 404, .headers = {{"content-length", "2"}}, .body = "no", .keep_alive = true}},
    {"bare LF line ends, no reason phrase",
     "HTTP/1.1 200\nContent-Length: 2\n\nok",
     {.status = 200, .headers = {{"content-length", "2"}}, .body = "ok", .keep_alive = true}},
    {"repeated headers are joined",
     "HTTP/1.1 200 OK\r\nVia: a\r\nvia: b\r\nContent-Length: 0\r\n\r\n",
     {.status = 200, .headers = {{"via", "a, b"}, {"content-length", "0"}}, .keep_alive = true}},
    {"obs-fold continues the previous value",
     "HTTP/1.1 200 OK\r\nX-Folded: one\r\n \t two\r\nContent-Length: 0\r\n\r\n",
     {.status = 200,
      .headers = {{"x-folded", "one two"}, {"content-length", "0"}},
      .keep_alive = true}},
    {"chunked with extensions and trailers",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;name=value\r\nhello\r\nA ; quoted=\"x;y\"\r\n big world\r\n0\r\nX-Trailer: t\r\n\r\n",
     {.status = 200,
      .headers = {{"transfer-encoding", "chunked"}},
      .body = "hello big world",
      .keep_alive = true}},
    {"a Connection: close trailer stops reuse",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\nok\r\n0\r\nX-Other: close\r\nConnection: keep-alive,\r\n Close\r\n\r\n",
     {.status = 200, .headers = {{"transfer-encoding", "chunked"}}, .body = "ok"}},
    {"interim answers are skipped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
     {.status = 201, .headers = {{"content-length", "2"}}, .body = "ok", .keep_alive = true}},
    {"blank lines before the status line",
     "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
     {.status = 204, .keep_alive = true}},
    {"HEAD has no body whatever the length says",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
     {.status = 200, .headers = {{"content-length", "10"}}, .keep_alive = true},
     Request::kHead},
    {"304 has no body",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
     {.status = 304, .headers = {{"content-length", "10"}}, .keep_alive = true}},
    {"accepted CONNECT has no body",
     "HTTP/1.1 200 Connection established\r\nContent-Length: 10\r\n\r\n",
     {.status = 200, .headers = {{"content-length", "10"}}, .keep_alive = true},
     Request::kConnect},
    {"body until the close",
     "HTTP/1.1 200 OK\r\n\r\nuntil the close",
     {.status = 200, .body = "until the close"},
     Request::kOther,
     /*closes=*/true},
    {"HTTP/1.0 closes unless asked to keep alive",
     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {.status = 200, .headers = {{"content-length", "2"}}, .body = "ok"}},
    {"HTTP/1.0 with keep-alive",
     "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
     {.status = 200,
      .headers = {{"connection", "Keep-Alive"}, {"content-length", "2"}},
      .body = "ok",
      .keep_alive = true}},
    {"Connection: close",
     "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
     {.status = 200, .headers = {{"connection", "keep-alive, close"}, {"content-length", "0"}}}},
    {"the same Content-Length twice",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
     {.status = 200, .headers = {{"content-length", "2, 2"}}, .body = "ok", .keep_alive = true}},
    {"chunked wins over Content-Length, and the connection is not reused",
     "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: "
     "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     {.status = 200,
      .headers = {{"content-length", "100"}, {"transfer-encoding", "chunked"}},
      .body = "ok"}},

    // Malformed and oversized answers.
    {"conflicting Content-Length",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
     {.error = "conflicting Content-Length values"}},
    {"Content-Length past 64 bits",
     "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
     {.error = "invalid Content-Length"}},
    {"signed Content-Length",
     "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok",
     {.error = "invalid Content-Length"}},
    {"Content-Length with blanks inside",
     "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nok",
     {.error = "invalid Content-Length"}},
    {"Content-Length past the body limit",
     "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
     {.error = "response body larger than 64 bytes"}},
    {"body until the close past the limit",
     "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'x'),
     {.error = "response body larger than 64 bytes"},
     Request::kOther,
     /*closes=*/true},
    {"chunks past the body limit",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') +
         "\r\n21\r\n",
     {.error = "response body larger than 64 bytes"}},
    {"chunk size not hex",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     {.error = "invalid chunk size"}},
    {"chunk size missing",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n",
     {.error = "invalid chunk size"}},
    {"chunk size past 64 bits",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
     {.error = "chunk size overflows"}},
    {"chunk size followed by junk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\n",
     {.error = "invalid chunk extension"}},
    {"chunk data longer than its size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n",
     {.error = "missing line end after chunk data"}},
    {"endless chunk size line",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e'),
     {.error = "chunk size line longer than 4096 bytes"}},
    {"transfer coding other than chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     {.error = "unsupported Transfer-Encoding"}},
    {"header section past the limit",
     "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1100, 'b') + "\r\n\r\n",
     {.error = "answer header section larger than 1024 bytes"}},
    {"endless interim answers",
     [] {
       std::string s;
       // Each interim answer is 25 bytes, so a hundred make 2500. None is near the 1024-byte limit
       // alone; the row fails as expected only if the count carries on from one interim answer to
       // the next.
       for (int i = 0; i < 100; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
       return s;
     }(),
     {.error = "answer header section larger than 1024 bytes"}},
    {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", {.error = "malformed status line"}},
    {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", {.error = "malformed status line"}},
    {"not HTTP", "ICY 200 OK\r\n\r\n", {.error = "malformed status line"}},
    {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", {.error = "unsupported HTTP version"}},
    {"control character in the reason",
     "HTTP/1.1 200 O\x01K\r\n\r\n",
     {.error = "malformed status line"}},
    {"header without a colon",
     "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
     {.error = "malformed header line"}},
    {"blank before the colon",
     "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
     {.error = "malformed header line"}},
    {"NUL in a value",
     "HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n"s,
     {.error = "invalid character in the value of header X-A"}},
    {"bare CR in a value",
     "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n",
     {.error = "invalid character in the value of header X-A"}},
    {"continuation before any header",
     "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
     {.error = "header section starts with a continuation line"}},
    {"switching protocols unasked",
     "HTTP/1.1 101 Switching Protocols\r\n\r\n",
     {.error = "unexpected 101 Switching Protocols answer"}},

    // The connection closes too early.
    {"no answer at all",
     "",
     {.error = "connection closed without an answer"},
     Request::kOther,
     true},
    {"closed inside the header section",
     "HTTP/1.1 200 OK\r\nContent-Le",
     {.error = "connection closed inside the answer's header section"},
     Request::kOther,
     true},
    {"closed inside the body",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     {.error = "connection closed after 3 of 10 body bytes"},
     Request::kOther,
     true},
    {"closed inside a chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     {.error = "connection closed inside the chunked body"},
     Request::kOther,
     true},
    {"closed before the trailers end",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n",
     {.error = "connection closed inside the chunked body"},
     Request::kOther,
     true},
};

// Verifies every case fed whole, split in two at every byte boundary, and one byte at a time:
// each way must read the same answer (or fail the same way) and take exactly its bytes.
TEST(Http1ResponseParserTest, ReadsAnswersHoweverTheyAreSplit) {
  for (const Case& c : kCases) {
    Outcome want = c.want;
    if (want.error.empty()) {
      // The answer ends where its framing says; trailing bytes are not taken.
      const size_t extra = c.input.ends_with("EXTRA") ? 5 : 0;
      // A row with surplus bytes must end in exactly "EXTRA" for this to hold. The 404 row has 52
      // bytes, so 47 must be taken.
      want.used = c.input.size() - extra;
    }
    auto check = [&](const Outcome& got, const std::string& how) {
      if (!want.error.empty()) {
        // Only the message is compared, and only in part. An answer that is wrongly accepted has
        // an empty error, in which the text isn't found, so it fails here too.
        EXPECT_NE(got.error.find(want.error), std::string::npos)
            << c.name << ", " << how << ": " << got;
      } else {
        EXPECT_EQ(got, want) << c.name << ", " << how;
      }
    };
    check(Read(c.input, {}, c.request, c.closes, c.limits), "whole");
    // Both halves are non-empty, and cuts inside a CRLF, a chunk size or a header name are all
    // covered. The work grows with the square of the input's length: the 5049-byte chunk size line
    // alone is read 5048 times here, so long rows are costly.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      check(Read(c.input, {cut}, c.request, c.closes, c.limits), "cut at " + std::to_string(cut));
    }
    std::vector<size_t> every_byte;
    // Read adds the final end itself: three bytes give the cuts {1, 2} and the pieces [0,1), [1,2)
    // and [2,3). An empty input gives no cuts and is fed as one empty piece.
    for (size_t cut = 1; cut < c.input.size(); ++cut) every_byte.push_back(cut);
    check(Read(c.input, every_byte, c.request, c.closes, c.limits), "byte by byte");
  }
}

// Verifies the progress the client relies on: whether any answer has started (a reused
// connection that fails before that is retried) and that a failed parser stays failed.
TEST(Http1ResponseParserTest, ReportsProgress) {
  Http1ResponseParser parser(Request::kOther, {});
  EXPECT_FALSE(parser.started());
  // ASSERT_TRUE looks at whether the Result holds a value, not at the count in it, which is 0
  // here. An empty read is no error and doesn't count as the start of an answer.
  ASSERT_TRUE(parser.Feed(""));
  EXPECT_FALSE(parser.started());
  // Stops after two of the four body bytes, where the header section is in but the answer isn't
  // complete.
  ASSERT_TRUE(parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"));
  EXPECT_TRUE(parser.started());
  EXPECT_TRUE(parser.header_complete());
  EXPECT_FALSE(parser.complete());
  // The status can be read through response() before the body has fully arrived.
  EXPECT_EQ(parser.response().status, 200);

  Http1ResponseParser bad(Request::kOther, {});
  EXPECT_FALSE(bad.Feed("garbage\r\n"));
  // A well-formed answer is refused as well: after an error the parser doesn't look for a new
  // start, so another answer needs a new parser.
  EXPECT_FALSE(bad.Feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_FALSE(bad.FinishAtClose());
  // A failed parser never becomes complete, so a loop that waits for complete() must also leave on
  // an error from Feed or FinishAtClose.
  EXPECT_FALSE(bad.complete());
}

}  // namespace
}  // namespace vellomir::http
