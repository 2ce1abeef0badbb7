// An incremental parser of HTTP/1.x answers, fed with the bytes as they arrive.
//
// It reads the status line and header section, skips interim 1xx answers, and finds the end
// of the body the way HTTP/1.1 frames it: no body (HEAD, 204, 304, an accepted CONNECT), a
// Content-Length, the chunked transfer coding (extensions and trailers read and dropped), or
// the connection's close. The header section and the body are bounded. Input is outside data:
// anything malformed is an error value naming what is wrong, and the parser then stops.
//
// Example:
//   Http1ResponseParser parser(Http1ResponseParser::Request::kOther, {.max_body_bytes = n});
//   while (!parser.complete()) {
//     read some bytes; at the end of the stream: parser.FinishAtClose()
//     auto used = parser.Feed(bytes);   // fewer than given once the answer is complete
//   }
//   HttpResponse response = parser.TakeResponse();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/http/http_client.h"
#include "pkg/util/error.h"

namespace vellomir::http {

class Http1ResponseParser {
 public:
  // What the answer answers: a HEAD answer never has a body, nor has a 2xx answer to CONNECT.
  enum class Request { kOther, kHead, kConnect };

  struct Limits {
    // Status lines and header lines of the answer and of interim answers before it, and the
    // chunked body's size lines and trailers.
    std::size_t max_header_bytes = 128 * 1024;
    std::size_t max_body_bytes = std::size_t{64} << 20;
  };

  Http1ResponseParser(Request request, Limits limits) : request_(request), limits_(limits) {}

  // Takes the next bytes of the stream and returns how many of them belong to the answer: all
  // of them until it is complete, fewer when it completes inside `bytes`, none after that.
  util::Result<std::size_t> Feed(std::string_view bytes);
  // The peer closed the connection: completes an answer whose body runs until the close, and
  // is an error for an answer cut short.
  util::Result<void> FinishAtClose();

  bool complete() const { return state_ == State::kComplete; }
  // Whether the final answer's status line and header section are in (its body may follow).
  bool header_complete() const { return header_complete_; }
  // Whether the body is the rest of the stream, ended only by the connection's close.
  bool body_runs_to_close() const { return state_ == State::kBodyUntilClose; }
  // Whether any byte of an answer has arrived.
  bool started() const { return started_; }
  // Whether the connection may carry another request once this answer is complete: HTTP/1.1
  // without "Connection: close", or HTTP/1.0 with "Connection: keep-alive", and a body whose
  // end the framing (not the close) marks.
  bool keep_alive() const { return keep_alive_; }

  // The status and header fields of the final answer so far; with the whole body once complete.
  const HttpResponse& response() const { return response_; }
  HttpResponse TakeResponse() { return std::move(response_); }

 private:
  enum class State {
    kStatusLine,
    kHeaders,
    kBodyByLength,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kBodyUntilClose,
    kComplete,
    kFailed,
  };

  // Takes bytes up to a line end; true with `line` set (its line end removed) once the line is
  // whole, false when `bytes` ended first and the line continues in the next Feed.
  util::Result<bool> TakeLine(std::string_view& bytes, std::size_t& used, std::string_view& line);
  util::Result<void> OnStatusLine(std::string_view line);
  util::Result<void> OnHeaderLine(std::string_view line);
  util::Result<void> OnTrailerLine(std::string_view line);
  util::Result<void> OnHeaderSectionEnd();
  util::Result<void> OnChunkSizeLine(std::string_view line);
  util::Result<void> CheckBodyRoom(uint64_t more);
  std::unexpected<util::Error> Failure(std::string message);

  const Request request_;
  const Limits limits_;
  State state_ = State::kStatusLine;
  bool started_ = false;
  bool header_complete_ = false;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool in_connection_trailer_ = false;  // the last trailer line was a Connection field
  std::string line_;                    // the start of a line whose end has not arrived yet
  std::size_t header_bytes_ = 0;        // counted against max_header_bytes
  std::string last_header_;             // the name an obs-fold continuation line adds to
  uint64_t content_length_ = 0;
  uint64_t remaining_ = 0;  // body or chunk bytes still to come
  HttpResponse response_;
};

}  // namespace vellomir::http
