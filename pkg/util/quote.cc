#include "pkg/util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vellomir::util {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kPrintable[] = {
#include "pkg/util/unicode_print.inc"
};

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0 when the bytes
// are not a valid, shortest-form encoding of a code point outside the surrogate range.
size_t DecodeRune(std::string_view s, char32_t* rune) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *rune = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *rune = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    *rune = (*rune << 6) | (b & 0x3F);
  }
  if (*rune < min || *rune > kMaxRune || (*rune >= 0xD800 && *rune <= 0xDFFF)) return 0;
  return len;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends `text` with every character that is not printable escaped as Go's %q escapes it;
// `"` and `\` are escaped too when `quoting`, so the result can stand between double quotes.
void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
  while (!text.empty()) {
    char32_t rune;
    size_t len = DecodeRune(text, &rune);
    if (len == 0) {
      // A byte that does not start a valid sequence is shown as itself, one at a time.
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    if (quoting && (rune == '"' || rune == '\\')) {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrint(rune)) {
      out += raw;
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            AppendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            AppendHex(out, rune, 4);
          } else {
            out += "\\U";
            AppendHex(out, rune, 8);
          }
      }
    }
  }
}

}  // namespace

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](char32_t r, const RuneRange& range) { return r < range.first; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->last;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, /*quoting=*/true);
  out += '"';
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, /*quoting=*/false);
  return out;
}

}  // namespace vellomir::util
