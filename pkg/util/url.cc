#include "pkg/util/url.h"

#include <optional>

#include "pkg/util/quote.h"

namespace vellomir::util {
namespace {

// Which part of the URL a text comes from; it decides which characters are allowed and
// which percent escapes are.
enum class Part { kHost, kZone, kPath, kUserinfo, kFragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether an ASCII character must be escaped inside a host name or zone.
bool MustEscapeInHost(unsigned char c) {
  if (IsAlnum(static_cast<char>(c))) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

Error EscapeError(std::string_view s) { return Errorf("invalid URL escape {}", Quote(s)); }

// Percent-decodes `s`, checking the escapes and characters that `part` allows.
Result<std::string> Unescape(std::string_view s, Part part) {
  const bool host_like = part == Part::kHost || part == Part::kZone;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" for the zone's percent sign.
      if (part == Part::kHost && HexValue(s[i + 1]) < 8 && esc != "%25") {
        return Fail(EscapeError(esc));
      }
      // A zone may escape only bytes it could also hold as they are, a space, or "%25".
      if (part == Part::kZone) {
        const auto v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && MustEscapeInHost(v)) {
          return Fail(EscapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if (host_like && static_cast<unsigned char>(c) < 0x80 &&
        MustEscapeInHost(static_cast<unsigned char>(c))) {
      return Failf("invalid character {} in host name", Quote(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An empty text or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal such as "[fe80::1%25en0]:80"; "%25" starts the zone.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Failf("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", Quote(port));
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Part::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", Quote(port));
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        // Non-ASCII bytes are rejected too: userinfo must be percent-encoded.
        return false;
    }
  }
  return true;
}

Result<void> ParseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Failf("net/url: invalid userinfo");
  // The user name and password are checked for well-formed escapes but kept raw: nothing
  // here reads them.
  size_t colon = userinfo.find(':');
  if (auto u = Unescape(userinfo.substr(0, colon), Part::kUserinfo); !u) return Fail(u.error());
  if (colon != std::string_view::npos) {
    if (auto p = Unescape(userinfo.substr(colon + 1), Part::kUserinfo); !p) {
      return Fail(p.error());
    }
  }
  url.userinfo = std::string(userinfo);
  return {};
}

// The scheme at the start of `text` and the rest after its ":", or no scheme and all of it.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failf("missing protocol scheme");
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    break;  // not a scheme character, so there is no scheme
  }
  return std::pair{std::string_view(), text};
}

Result<Url> ParseWithoutFragment(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Failf("net/url: invalid control character in URL");
    }
  }
  Url url;
  if (text == "*") {
    url.path = "*";
    return url;
  }
  auto split = SplitScheme(text);
  if (!split) return Fail(split.error());
  auto [scheme, rest] = *split;
  for (char c : scheme) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "cache_object:foo/bar" would otherwise read as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Failf("first path segment in URL cannot contain colon");
    }
  }

  // "///x" without a scheme is a path, not an empty authority.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = ParseAuthority(authority, url); !ok) return Fail(ok.error());
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  std::string_view without_fragment = text;
  std::optional<std::string_view> fragment;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    without_fragment = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  auto url = ParseWithoutFragment(without_fragment);
  if (!url) return Fail(Errorf("parse {}: {}", Quote(without_fragment), url.error()));
  if (fragment) {
    auto decoded = Unescape(*fragment, Part::kFragment);
    if (!decoded) return Fail(Errorf("parse {}: {}", Quote(text), decoded.error()));
    url->fragment = std::move(*decoded);
  }
  return url;
}

}  // namespace vellomir::util
