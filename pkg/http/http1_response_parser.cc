#include "pkg/http/http1_response_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/util/http1_syntax.h"
#include "pkg/util/strings.h"

namespace vellomir::http {
namespace {

// A chunk size line is a few hex digits; extensions make it longer, but never this long.
constexpr std::size_t kMaxChunkSizeLineBytes = 4096;
// Reserved up front for a Content-Length body; the rest grows as bytes arrive, so a large
// announced length alone does not allocate.
constexpr std::size_t kMaxBodyReserve = std::size_t{1} << 20;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The comma-separated elements of a field value, trimmed and lower-cased; empty ones dropped.
std::vector<std::string> ListElements(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view element : util::Split(value, ',')) {
    element = TrimBlanks(element);
    if (!element.empty()) out.push_back(util::AsciiLower(element));
  }
  return out;
}

bool ListsElement(std::string_view value, std::string_view element) {
  const std::vector<std::string> elements = ListElements(value);
  return std::ranges::find(elements, element) != elements.end();
}

bool HasElement(const HttpResponse& response, std::string_view name, std::string_view element) {
  const std::string* value = response.Header(name);
  return value != nullptr && ListsElement(*value, element);
}

// A "name: value" line, with the value's surrounding blanks removed.
struct FieldLine {
  std::string_view name;
  std::string_view value;
};

util::Result<FieldLine> SplitFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  // No blank may stand between the name and the colon: a name read two ways is how
  // answers get split differently by different readers.
  if (colon == std::string_view::npos || !util::IsHttpToken(line.substr(0, colon))) {
    return util::Failf("malformed header line");
  }
  FieldLine field{line.substr(0, colon), TrimBlanks(line.substr(colon + 1))};
  if (!util::IsHttpFieldText(field.value)) {
    return util::Failf("invalid character in the value of header {}", field.name);
  }
  return field;
}

// Reads a Content-Length value. Repeated headers arrive joined by commas ("5, 5"); they are
// accepted only when every value is the same.
util::Result<uint64_t> ParseContentLength(std::string_view value) {
  std::optional<uint64_t> length;
  for (std::string_view element : util::Split(value, ',')) {
    element = TrimBlanks(element);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), n);
    if (element.empty() || !IsDigit(element.front()) || ec != std::errc() ||
        end != element.data() + element.size()) {
      return util::Failf("invalid Content-Length");
    }
    if (length && *length != n) return util::Failf("conflicting Content-Length values");
    length = n;
  }
  if (!length) return util::Failf("invalid Content-Length");
  return *length;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unexpected<util::Error> Http1ResponseParser::Failure(std::string message) {
  state_ = State::kFailed;
  return util::Fail(util::Error(std::move(message)));
}

util::Result<bool> Http1ResponseParser::TakeLine(std::string_view& bytes, std::size_t& used,
                                                 std::string_view& line) {
  const size_t newline = bytes.find('\n');
  const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  if (state_ == State::kChunkSize || state_ == State::kChunkDataEnd) {
    if (line_.size() + take > kMaxChunkSizeLineBytes) {
      return Failure(fmt::format("chunk size line longer than {} bytes", kMaxChunkSizeLineBytes));
    }
  } else {
    header_bytes_ += take;
    if (header_bytes_ > limits_.max_header_bytes) {
      return Failure(
          fmt::format("answer header section larger than {} bytes", limits_.max_header_bytes));
    }
  }
  used += take;
  if (newline == std::string_view::npos) {
    line_.append(bytes);
    bytes = {};
    return false;
  }
  if (line_.empty()) {
    line = bytes.substr(0, newline);
  } else {
    line_.append(bytes.substr(0, newline));
    line = line_;
  }
  bytes.remove_prefix(take);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

util::Result<std::size_t> Http1ResponseParser::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return util::Failf("the answer was already found malformed");
  if (!bytes.empty() && state_ != State::kComplete) started_ = true;
  std::size_t used = 0;
  while (!bytes.empty() && state_ != State::kComplete) {
    switch (state_) {
      case State::kBodyByLength:
      case State::kChunkData: {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(remaining_, bytes.size()));
        response_.body.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          state_ = state_ == State::kChunkData ? State::kChunkDataEnd : State::kComplete;
        }
        break;
      }
      case State::kBodyUntilClose: {
        if (auto room = CheckBodyRoom(bytes.size()); !room) return util::Fail(room.error());
        response_.body.append(bytes);
        used += bytes.size();
        bytes = {};
        break;
      }
      default: {
        std::string_view line;
        auto whole = TakeLine(bytes, used, line);
        if (!whole) return util::Fail(whole.error());
        if (!*whole) break;
        util::Result<void> handled;
        switch (state_) {
          case State::kStatusLine:
            handled = OnStatusLine(line);
            break;
          case State::kHeaders:
            handled = OnHeaderLine(line);
            break;
          case State::kChunkSize:
            handled = OnChunkSizeLine(line);
            break;
          case State::kChunkDataEnd:
            handled =
                line.empty() ? util::Result<void>() : Failure("missing line end after chunk data");
            if (handled) state_ = State::kChunkSize;
            break;
          default:  // State::kTrailers
            handled = OnTrailerLine(line);
            break;
        }
        line_.clear();  // after the handler: `line` may point into it
        if (!handled) return util::Fail(handled.error());
      }
    }
  }
  return used;
}

util::Result<void> Http1ResponseParser::OnStatusLine(std::string_view line) {
  // Blank lines before the status line are tolerated, as RFC 9112 allows.
  if (line.empty()) return {};
  // "HTTP/1.x NNN reason"; the reason may be missing.
  constexpr size_t kCodeEnd = 12;
  if (line.starts_with("HTTP/") && !line.starts_with("HTTP/1.")) {
    return Failure("unsupported HTTP version in the status line");
  }
  if (line.size() < kCodeEnd || !line.starts_with("HTTP/1.") || !IsDigit(line[7]) ||
      line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
      line[9] == '0' || (line.size() > kCodeEnd && line[kCodeEnd] != ' ') ||
      !util::IsHttpFieldText(line.substr(kCodeEnd))) {
    return Failure("malformed status line");
  }
  http10_ = line[7] == '0';
  response_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  response_.headers.clear();
  last_header_.clear();
  state_ = State::kHeaders;
  return {};
}

util::Result<void> Http1ResponseParser::OnHeaderLine(std::string_view line) {
  if (line.empty()) return OnHeaderSectionEnd();
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete line folding: the line continues the previous header's value, and reads
    // as one space between the two parts.
    if (last_header_.empty()) return Failure("header section starts with a continuation line");
    const std::string_view more = TrimBlanks(line);
    if (!util::IsHttpFieldText(more)) {
      return Failure(fmt::format("invalid character in the value of header {}", last_header_));
    }
    if (!more.empty()) {
      std::string& value = response_.headers[last_header_];
      if (!value.empty()) value += ' ';
      value += more;
    }
    return {};
  }
  auto field = SplitFieldLine(line);
  if (!field) return Failure(field.error().message());
  std::string name = util::AsciiLower(field->name);
  auto [it, inserted] = response_.headers.try_emplace(name, field->value);
  if (!inserted) {
    it->second += ", ";
    it->second += field->value;
  }
  last_header_ = std::move(name);
  return {};
}

util::Result<void> Http1ResponseParser::OnHeaderSectionEnd() {
  const int status = response_.status;
  if (status == 101) return Failure("unexpected 101 Switching Protocols answer");
  if (status < 200) {
    // An interim answer (100 Continue, 103 Early Hints): the final answer follows.
    state_ = State::kStatusLine;
    return {};
  }
  header_complete_ = true;
  keep_alive_ = http10_ ? HasElement(response_, "connection", "keep-alive")
                        : !HasElement(response_, "connection", "close");
  const bool connect_accepted = request_ == Request::kConnect && status < 300;
  if (request_ == Request::kHead || status == 204 || status == 304 || connect_accepted) {
    state_ = State::kComplete;
    return {};
  }
  const std::string* content_length = response_.Header("content-length");
  if (const std::string* coding = response_.Header("transfer-encoding")) {
    // No content coding is asked for, so chunked is the only transfer coding an answer may
    // use; a body in another coding would be handed on undecoded.
    if (ListElements(*coding) != std::vector<std::string>{"chunked"}) {
      return Failure("unsupported Transfer-Encoding");
    }
    // Both framings at once may be an attempt to make readers disagree about where this
    // answer ends: the transfer coding wins, and the connection is not trusted for another.
    if (content_length != nullptr || http10_) keep_alive_ = false;
    state_ = State::kChunkSize;
    return {};
  }
  if (content_length != nullptr) {
    auto length = ParseContentLength(*content_length);
    if (!length) return Failure(length.error().message());
    if (auto room = CheckBodyRoom(*length); !room) return util::Fail(room.error());
    content_length_ = remaining_ = *length;
    response_.body.reserve(static_cast<std::size_t>(std::min<uint64_t>(*length, kMaxBodyReserve)));
    state_ = *length == 0 ? State::kComplete : State::kBodyByLength;
    return {};
  }
  keep_alive_ = false;
  state_ = State::kBodyUntilClose;
  return {};
}

util::Result<void> Http1ResponseParser::OnChunkSizeLine(std::string_view line) {
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size() && HexDigitValue(line[digits]) >= 0; ++digits) {
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) return Failure("chunk size overflows");
    size = size << 4 | static_cast<uint64_t>(HexDigitValue(line[digits]));
  }
  if (digits == 0) return Failure("invalid chunk size");
  // Chunk extensions (";name=value") carry nothing this client uses.
  const std::string_view rest = TrimBlanks(line.substr(digits));
  if ((!rest.empty() && rest.front() != ';') || !util::IsHttpFieldText(rest)) {
    return Failure("invalid chunk extension");
  }
  if (size == 0) {
    state_ = State::kTrailers;
    return {};
  }
  if (auto room = CheckBodyRoom(size); !room) return util::Fail(room.error());
  remaining_ = size;
  state_ = State::kChunkData;
  return {};
}

util::Result<void> Http1ResponseParser::OnTrailerLine(std::string_view line) {
  if (line.empty()) {
    state_ = State::kComplete;
    return {};
  }
  // Trailer fields are checked and dropped: none of them may change what the header
  // section said about the answer. The one exception only ever makes the client more
  // careful: a server that announces "Connection: close" there is about to close, so the
  // connection is not handed out again (other readers honour it too).
  if (line.front() == ' ' || line.front() == '\t') {
    if (!util::IsHttpFieldText(line)) return Failure("invalid character in a trailer field");
    if (in_connection_trailer_ && ListsElement(line, "close")) {
      keep_alive_ = false;
    }
    return {};
  }
  auto field = SplitFieldLine(line);
  if (!field) return Failure(field.error().message());
  in_connection_trailer_ = util::AsciiLower(field->name) == "connection";
  if (in_connection_trailer_ && ListsElement(field->value, "close")) {
    keep_alive_ = false;
  }
  return {};
}

util::Result<void> Http1ResponseParser::CheckBodyRoom(uint64_t more) {
  if (more > limits_.max_body_bytes - std::min(limits_.max_body_bytes, response_.body.size())) {
    return Failure(fmt::format("response body larger than {} bytes", limits_.max_body_bytes));
  }
  return {};
}

util::Result<void> Http1ResponseParser::FinishAtClose() {
  switch (state_) {
    case State::kComplete:
      return {};
    case State::kBodyUntilClose:
      state_ = State::kComplete;
      return {};
    case State::kFailed:
      return util::Failf("the answer was already found malformed");
    case State::kStatusLine:
      if (!started_) return Failure("connection closed without an answer");
      [[fallthrough]];
    case State::kHeaders:
      return Failure("connection closed inside the answer's header section");
    case State::kBodyByLength:
      return Failure(fmt::format("connection closed after {} of {} body bytes",
                                 content_length_ - remaining_, content_length_));
    default:
      return Failure("connection closed inside the chunked body");
  }
}

}  // namespace vellomir::http
