// The transport's HTTP/1.x answer parser against Boost.Beast's http::response_parser, a
// widely used parser of its own: when both accept the same bytes, they must agree on the final
// status, the body's length, how many bytes the answer took and whether the connection may be
// reused. One refusing what the other accepts is no finding: each is stricter in places (ours
// reads no transfer coding but chunked alone; Beast wants CRLF line ends and refuses
// Content-Length beside Transfer-Encoding).
//
// Input: as for fuzz_http1_response, "REQUEST\n%%\nANSWER", where REQUEST is GET (the default)
// or HEAD, and ANSWER the bytes from the wire, delivered at once and then the close.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/http1_response_parser.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

namespace http = boost::beast::http;
using Parser = vellomir::http::Http1ResponseParser;

constexpr Parser::Limits kLimits = {.max_header_bytes = 1024, .max_body_bytes = 1024};

// What a parser made of the answer, when it accepted it.
struct Reading {
  int status = 0;
  size_t body = 0;
  size_t used = 0;
  bool keep_alive = false;

  bool operator==(const Reading&) const = default;
};

std::optional<Reading> Ours(Parser::Request request, std::string_view answer) {
  Parser parser(request, kLimits);
  auto used = parser.Feed(answer);
  if (!used) return std::nullopt;
  if (!parser.complete() && !parser.FinishAtClose()) return std::nullopt;
  return Reading{.status = parser.response().status,
                 .body = parser.response().body.size(),
                 .used = *used,
                 .keep_alive = parser.keep_alive()};
}

// Beast reads one message per parser; a client reads interim (1xx) answers and goes on with the
// next parser, as ours does inside one.
std::optional<Reading> Beasts(bool head, std::string_view answer) {
  size_t used = 0;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    parser.header_limit(static_cast<std::uint32_t>(kLimits.max_header_bytes));
    parser.body_limit(kLimits.max_body_bytes);
    boost::beast::error_code ec;
    while (!parser.is_done() && used < answer.size()) {
      const size_t n =
          parser.put(boost::asio::buffer(answer.data() + used, answer.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        if (n == 0) break;
        ec = {};
        continue;
      }
      if (ec) return std::nullopt;
    }
    if (!parser.is_done()) {
      ec = {};
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
    }
    const int status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    return Reading{.status = status,
                   .body = parser.get().body().size(),
                   .used = used,
                   .keep_alive = parser.keep_alive()};
  }
}

// The header sections: the bytes up to the first empty line, or all of them.
std::string_view Heads(std::string_view answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? answer : answer.substr(0, end + 2);
}

// Input classes where ours is deliberately more lenient than the HTTP/1.1 grammar Beast holds
// to: their readings may differ by design, so they are not compared.
std::string_view SkipReason(std::string_view answer) {
  const std::string_view heads = Heads(answer);
  for (size_t i = heads.find('\n'); i != std::string_view::npos; i = heads.find('\n', i + 1)) {
    // Servers and proxies that end lines with a bare LF are read as if they sent CRLF.
    if (i == 0 || heads[i - 1] != '\r') return "bare LF line end";
    // A folded (obs-fold) header line continues the previous value, as HTTP/1.1 allowed.
    if (i + 1 < heads.size() && (heads[i + 1] == ' ' || heads[i + 1] == '\t')) {
      return "folded header line";
    }
  }
  return "";
}

// Whether ours deliberately never reuses the connection after this answer while Beast may: the
// framing of an HTTP/1.0 answer with Transfer-Encoding is not to be trusted (RFC 9112, 6.1),
// whatever "Connection" says. Everything but the reuse is still compared.
bool ReuseDiffersByDesign(std::string_view answer) {
  const std::string heads = util::AsciiLower(Heads(answer));
  return heads.find("transfer-encoding") != std::string::npos &&
         heads.find("http/1.0") != std::string::npos;
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  const std::string_view spec = parts[0];
  const std::string_view answer = parts[1];
  // Beast's parser is not told the request, so it cannot know that a 2xx answer to CONNECT
  // has no body.
  if (spec.starts_with("CONNECT")) return 0;
  const bool head = spec.starts_with("HEAD");
  if (!fuzz::SkipReason(answer).empty()) return 0;

  const auto ours =
      fuzz::Ours(head ? fuzz::Parser::Request::kHead : fuzz::Parser::Request::kOther, answer);
  auto beasts = fuzz::Beasts(head, answer);
  if (!ours || !beasts) return 0;
  if (fuzz::ReuseDiffersByDesign(answer)) beasts->keep_alive = ours->keep_alive;
  FUZZ_CHECK(*ours == *beasts,
             "ours: status {} body {} used {} keep-alive {}; Beast: status {} body {} used {} "
             "keep-alive {}",
             ours->status, ours->body, ours->used, ours->keep_alive, beasts->status, beasts->body,
             beasts->used, beasts->keep_alive);
  return 0;
}
