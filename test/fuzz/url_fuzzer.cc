// URLs as the endpoint setting and the HTTP settings give them, read with Go's net/url rules.
//
// Input: the URL text.
#include "pkg/util/url.h"
#include "test/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  const std::string_view text = fuzz::AsText(data, size);
  auto url = util::ParseUrl(text);
  if (!url) {
    FUZZ_CHECK(url.error().message().starts_with("parse \""), "error {:?}", url.error().message());
    return 0;
  }
  // Control characters are refused anywhere before the fragment (Go leaves the fragment
  // unchecked).
  for (char c : text.substr(0, text.find('#'))) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f, "control character {:#04x} accepted", u);
  }
  // A scheme is a letter, then letters, digits, "+", "-" or ".", lower-cased.
  const std::string& scheme = url->scheme;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool letter = c >= 'a' && c <= 'z';
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    FUZZ_CHECK(letter || (i > 0 && other), "scheme {:?}", scheme);
  }
  FUZZ_CHECK(scheme.empty() || (text.size() > scheme.size() && text[scheme.size()] == ':'),
             "scheme {:?} of {:?}", scheme, std::string(text));
  // "scheme:rest" without a slash is opaque: no host and no path then.
  if (!url->opaque.empty()) {
    FUZZ_CHECK(url->host.empty() && url->path.empty(), "opaque URL with host or path");
  }
  return 0;
}
