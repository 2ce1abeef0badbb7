// HTTP/1.x answers as servers and proxies send them, read by the transport's incremental
// parser the way connections deliver them: in pieces of any size, then the close.
//
// Input: "REQUEST\n%%\nANSWER". REQUEST is GET (the default), HEAD or CONNECT, optionally
// followed by a number, the size of the pieces the answer arrives in (default 1 to 8, taken
// from the answer's length); ANSWER is the bytes from the wire.
#include "pkg/http/http1_response_parser.h"
#include "pkg/util/http1_syntax.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

using Parser = http::Http1ResponseParser;

constexpr Parser::Limits kLimits = {.max_header_bytes = 1024, .max_body_bytes = 1024};

// What reading the answer came to; the same however the bytes were cut.
struct Outcome {
  std::string error{};
  http::HttpResponse response{};
  size_t used = 0;  // bytes taken as the answer's, when it was read
  bool keep_alive = false;
  bool started = false;

  bool operator==(const Outcome& o) const {
    return error == o.error && response.status == o.response.status &&
           response.headers == o.response.headers && response.body == o.response.body &&
           used == o.used && keep_alive == o.keep_alive && started == o.started;
  }
};

// Feeds `answer` in pieces of `piece` bytes (0: all at once), then closes the connection.
Outcome Read(Parser::Request request, std::string_view answer, size_t piece) {
  Parser parser(request, kLimits);
  Outcome out;
  for (size_t at = 0; at < answer.size() && !parser.complete();) {
    const size_t n = piece == 0 ? answer.size() - at : std::min(piece, answer.size() - at);
    auto used = parser.Feed(answer.substr(at, n));
    if (!used) return {.error = used.error().message(), .started = parser.started()};
    FUZZ_CHECK(*used <= n, "took {} of {} bytes", *used, n);
    FUZZ_CHECK(*used == n || parser.complete(), "stopped early without completing");
    out.used += *used;
    at += n;
  }
  out.started = parser.started();
  if (!parser.complete()) {
    if (auto done = parser.FinishAtClose(); !done) {
      return {.error = done.error().message(), .started = out.started};
    }
  }
  FUZZ_CHECK(parser.complete(), "finished but not complete");
  out.keep_alive = parser.keep_alive();
  out.response = parser.TakeResponse();
  return out;
}

void CheckOutcome(Parser::Request request, std::string_view answer, const Outcome& out) {
  // Messages say what is wrong in words of their own: they never carry the answer's bytes
  // (a value may be a credential) beyond a header name, and nothing unprintable.
  for (char c : out.error) {
    FUZZ_CHECK(c >= 0x20 && c < 0x7f, "unprintable byte in the error {:?}", out.error);
  }
  if (!out.error.empty()) return;
  const http::HttpResponse& r = out.response;
  FUZZ_CHECK(r.status >= 200 && r.status <= 999, "final status {}", r.status);
  FUZZ_CHECK(out.used <= answer.size(), "used {} of {}", out.used, answer.size());
  FUZZ_CHECK(r.body.size() <= kLimits.max_body_bytes, "body of {} bytes", r.body.size());
  if (request == Parser::Request::kHead || r.status == 204 || r.status == 304 ||
      (request == Parser::Request::kConnect && r.status < 300)) {
    FUZZ_CHECK(r.body.empty(), "a body for status {}", r.status);
  }
  for (const auto& [name, value] : r.headers) {
    FUZZ_CHECK(util::IsHttpToken(name) && name == util::AsciiLower(name), "header name {:?}", name);
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "header {} has a line break or NUL", name);
  }
  // A connection is offered for reuse only when the framing, not the close, ended the body.
  if (out.keep_alive) {
    FUZZ_CHECK(r.Header("content-length") != nullptr || r.Header("transfer-encoding") != nullptr ||
                   r.body.empty(),
               "reusable after a body that ran to the close");
  }
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  std::string_view spec = parts[0];
  const std::string_view answer = parts[1];
  auto request = fuzz::Parser::Request::kOther;
  if (spec.starts_with("HEAD")) {
    request = fuzz::Parser::Request::kHead;
    spec.remove_prefix(4);
  } else if (spec.starts_with("CONNECT")) {
    request = fuzz::Parser::Request::kConnect;
    spec.remove_prefix(7);
  } else if (spec.starts_with("GET")) {
    spec.remove_prefix(3);
  }
  spec = util::TrimSpace(spec);
  const size_t piece =
      static_cast<size_t>(fuzz::LeadingNumber(spec, static_cast<int>(answer.size() % 8) + 1));

  const fuzz::Outcome whole = fuzz::Read(request, answer, 0);
  fuzz::CheckOutcome(request, answer, whole);
  // The parser may not depend on how the bytes were cut.
  for (size_t cut : {piece, size_t{1}}) {
    if (cut == 0) continue;
    const fuzz::Outcome pieces = fuzz::Read(request, answer, cut);
    FUZZ_CHECK(pieces == whole, "pieces of {} read {:?}, all at once {:?}", cut, pieces.error,
               whole.error);
  }
  return 0;
}
