#include "pkg/log/structured.h"

#include <nlohmann/json.hpp>

#include "pkg/util/quote.h"

namespace vellomir::log::internal {

void AppendQuoted(std::string& out, std::string_view text) { out += util::Quote(text); }

void AppendStringValue(std::string& out, std::string_view text) {
  if (text.find('\n') == std::string_view::npos) {
    AppendQuoted(out, text);
    return;
  }
  // Lines are indented with a tab and the end marker with a space, so that a line of the
  // value that looks like the end marker cannot end the block.
  out += "<\n";
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out += '\t';
    out += text.substr(start, nl + 1 - start);
  }
  if (start < text.size()) {
    out += '\t';
    out += text.substr(start);
    out += '\n';
  }
  out += " >";
}

void AppendJsonString(std::string& out, std::string_view text) {
  // The replacing error handler never throws: bytes that are not UTF-8 become U+FFFD.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellomir::log::internal
