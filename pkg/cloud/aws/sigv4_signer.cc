// SigV4 as the AWS SDKs apply it to every service but S3: the path is normalised and its
// segments percent-encoded once more (the URL already carries an encoded path, so "%20" is
// signed as "%2520", which is what the service recomputes), the query is decoded and
// re-encoded in sorted order, and the payload is always hashed.
#include "pkg/cloud/aws/sigv4_signer.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vellomir::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, 32>;

std::string Hex(const unsigned char* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// OpenSSL can refuse these (no provider that offers SHA-256, a restricted FIPS
// configuration); an unchecked failure would put an all-zero signature on the request.
util::Result<Digest> HmacSha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    return util::Failf("HMAC-SHA256 failed in OpenSSL");
  }
  return out;
}

std::string_view AsView(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The secret chained through the scope (date, region, service) with one HMAC per element.
util::Result<Digest> SigningKey(std::string_view secret, std::string_view date,
                                const SigningParams& params) {
  auto key = HmacSha256("AWS4" + std::string(secret), date);
  for (std::string_view element :
       {std::string_view(params.region), std::string_view(params.service),
        std::string_view("aws4_request")}) {
    if (!key) break;
    key = HmacSha256(AsView(*key), element);
  }
  return key;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// RFC 3986 percent-encoding of everything but the unreserved characters.
void AppendEncoded(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query components are decoded as a form would be ('+' is a space) so that differently
// encoded forms of the same value sign alike; a stray '%' stays as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct UrlParts {
  std::string_view scheme;
  std::string_view authority;  // host[:port], without user info
  std::string_view path;
  std::string_view query;
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  if (auto fragment = url.find('#'); fragment != std::string_view::npos) {
    url = url.substr(0, fragment);
  }
  if (auto colon = url.find("://"); colon != std::string_view::npos) {
    p.scheme = url.substr(0, colon);
    url.remove_prefix(colon + 3);
    auto end = url.find_first_of("/?");
    p.authority = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (auto at = p.authority.rfind('@'); at != std::string_view::npos) {
      p.authority.remove_prefix(at + 1);
    }
  }
  auto q = url.find('?');
  p.path = url.substr(0, q);
  if (q != std::string_view::npos) p.query = url.substr(q + 1);
  return p;
}

// The Host header a client sends: the authority without a port the scheme implies.
std::string HostHeader(const UrlParts& url) {
  std::string_view host = url.authority;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    bool default_port = (port == "443" && url.scheme == "https") ||
                        (port == "80" && url.scheme == "http") || port.empty();
    if (default_port) host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes "." and ".." segments and empty segments, keeps a trailing slash, and encodes
// every segment.
std::string CanonicalUri(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 8);
  for (auto seg : segments) {
    out.push_back('/');
    AppendEncoded(out, seg);
  }
  // A path that names a directory ("/a/", "/a/.", "/a/b/..") keeps its slash.
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") ||
                                    path.ends_with("/..") || path == "." || path == "..");
  if (out.empty() || (trailing && !segments.empty())) out.push_back('/');
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key, value;
    AppendEncoded(key, QueryUnescape(pair.substr(0, eq)));
    if (eq != std::string_view::npos) AppendEncoded(value, QueryUnescape(pair.substr(eq + 1)));
    params.emplace_back(std::move(key), std::move(value));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Trims the value and collapses runs of spaces into one, as the service does.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool Unsigned(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" ||
         lower_name == "x-amzn-trace-id";
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

util::Result<std::string> Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 ||
      len != std::tuple_size_v<Digest>) {
    return util::Failf("SHA-256 digest failed in OpenSSL");
  }
  return Hex(md, len);
}

util::Result<void> SignRequest(http::HttpRequest& req, const Credentials& creds,
                               const SigningParams& params) {
  // A request whose signing fails must not go out with the signature of an earlier attempt.
  std::erase_if(req.headers, [](const auto& h) {
    return http::HttpRequest::EqualsIgnoreCase(h.first, "Authorization");
  });
  const UrlParts url = SplitUrl(req.url);
  if (req.Header("Host") == nullptr) req.SetHeader("Host", HostHeader(url));
  const std::string amz_date = AmzDate(params.time);
  req.SetHeader("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) {
    req.SetHeader("X-Amz-Security-Token", creds.session_token);
  } else {
    // A token left from an earlier signing with other credentials would be rejected.
    std::erase_if(req.headers, [](const auto& h) {
      return http::HttpRequest::EqualsIgnoreCase(h.first, "X-Amz-Security-Token");
    });
  }

  // Lower-cased names in sorted order; repeated headers join their values with commas in
  // the order they were given.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (Unsigned(lower)) continue;
    headers.emplace_back(std::move(lower), CanonicalHeaderValue(value));
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string signed_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonical_headers.pop_back();  // the '\n' of the previous line
      canonical_headers += ',';
    } else {
      if (!signed_headers.empty()) signed_headers += ';';
      signed_headers += headers[i].first;
      canonical_headers += headers[i].first;
      canonical_headers += ':';
    }
    canonical_headers += headers[i].second;
    canonical_headers += '\n';
  }

  auto fail = [](const util::Error& err) {
    return util::Fail(util::Wrapf(err, "signing the request: {}", err));
  };

  auto payload_hash = Sha256Hex(req.body);
  if (!payload_hash) return fail(payload_hash.error());
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, CanonicalUri(url.path),
                  CanonicalQuery(url.query), canonical_headers, signed_headers, *payload_hash);

  const std::string_view date = std::string_view(amz_date).substr(0, 8);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
  auto request_hash = Sha256Hex(canonical_request);
  if (!request_hash) return fail(request_hash.error());
  const std::string string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, *request_hash);

  auto key = SigningKey(creds.secret_access_key, date, params);
  if (!key) return fail(key.error());
  auto signature = HmacSha256(AsView(*key), string_to_sign);
  if (!signature) return fail(signature.error());

  req.SetHeader("Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                             kAlgorithm, creds.access_key_id, scope, signed_headers,
                                             Hex(signature->data(), signature->size())));
  return {};
}

}  // namespace vellomir::aws
