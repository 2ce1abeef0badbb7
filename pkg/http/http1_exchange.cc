#include "pkg/http/http1_exchange.h"

#include <fmt/format.h>

#include <string>

namespace vellomir::http {
namespace {

using Kind = TransportError::Kind;

// Bodies up to this size go out in one write with the head.
constexpr std::size_t kMaxJoinedBody = 64 * 1024;

// A TLS server that ends the connection while the request goes out has often said why in an
// alert first (TLS 1.3 servers check the client certificate only after the handshake): that
// reason, when it is already there to read, says more than the broken pipe.
util::Error WhySendingFailed(Http1Connection& connection, const util::Error& error,
                             const IoStep& step) {
  if (!connection.tls() || KindOf(error) != Kind::kConnectionLost) return error;
  IoStep no_wait = step;
  no_wait.deadline = util::Context::Clock::now();
  no_wait.doing = "sending the request to";
  char byte;
  auto read = connection.Read(&byte, 1, no_wait);
  if (read || KindOf(read.error()) != Kind::kConnectionLost) return error;
  return read.error();
}

}  // namespace

util::Result<ExchangeEnd> Exchange(Http1Connection& connection, std::string_view head,
                                   std::string_view body, Http1ResponseParser& parser,
                                   const IoStep& step, bool header_only) {
  IoStep sending = step;
  sending.doing = "sending the request to";
  if (body.size() <= kMaxJoinedBody) {
    std::string joined;
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    if (auto sent = connection.Write(joined, sending); !sent) {
      return util::Fail(WhySendingFailed(connection, sent.error(), step));
    }
  } else {
    for (std::string_view part : {head, body}) {
      if (auto sent = connection.Write(part, sending); !sent) {
        return util::Fail(WhySendingFailed(connection, sent.error(), step));
      }
    }
  }

  IoStep reading = step;
  reading.doing = "reading the answer from";
  ExchangeEnd end;
  char buffer[16 * 1024];
  while (!parser.complete() && !(header_only && parser.header_complete())) {
    auto n = connection.Read(buffer, sizeof buffer, reading);
    if (!n) return util::Fail(n.error());
    if (*n == 0) {
      // The wording libcurl used, which callers and their tests know.
      if (!parser.started()) {
        return TransportFailure(Kind::kConnectionLost, "Empty reply from server");
      }
      if (parser.body_runs_to_close() && !connection.closed_cleanly()) {
        return TransportFailure(Kind::kOther,
                                fmt::format("{} ended the TLS connection without close_notify; "
                                            "the answer may be incomplete",
                                            connection.peer()));
      }
      if (auto finished = parser.FinishAtClose(); !finished) {
        return TransportFailure(Kind::kOther, fmt::format("bad answer from {}: {}",
                                                          connection.peer(), finished.error()));
      }
      return end;
    }
    auto used = parser.Feed(std::string_view(buffer, *n));
    if (!used) {
      return TransportFailure(
          Kind::kOther, fmt::format("bad answer from {}: {}", connection.peer(), used.error()));
    }
    end.more_follows = *used < *n;
  }
  end.reusable = parser.complete() && parser.keep_alive() && !end.more_follows;
  return end;
}

}  // namespace vellomir::http
