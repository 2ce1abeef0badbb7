// Shared pieces of the fuzz targets: the input as text, inputs made of several parts, checks
// that end the run, a scripted HTTP transport and the log set-up.
//
// A target calls the real parser with the input and checks what the parser promises. A broken
// promise, an uncaught exception or a sanitizer report ends the process, which libFuzzer keeps
// as a reproducer; nothing here catches exceptions.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/http_client.h"
#include "pkg/log/log.h"
#include "pkg/util/strings.h"

namespace vellomir::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Inputs that feed several values (a status line and a body, two files, ...) separate them
// with this line, so seeds stay readable text files.
inline constexpr std::string_view kPartSeparator = "\n%%\n";

// The first `count` parts of `text`; missing parts are empty, the last one takes the rest.
inline std::vector<std::string_view> SplitParts(std::string_view text, size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    size_t at = text.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

// A small number read from the start of `text` ("404 ..." -> 404), or `fallback`.
inline int LeadingNumber(std::string_view text, int fallback) {
  int n = 0;
  size_t i = 0;
  for (; i < text.size() && i < 6 && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n * 10 + (text[i] - '0');
  return i == 0 ? fallback : n;
}

// A fuzzed HTTP answer: "BODY\n%%\nSTATUS DETAIL" (for example "400 ThrottlingException"); the
// status defaults to 200, the detail (error type, content type, ...) to empty.
struct FuzzedAnswer {
  std::string_view body;
  int status = 200;
  std::string_view detail;
};

inline FuzzedAnswer SplitAnswer(const uint8_t* data, size_t size) {
  auto parts = SplitParts(AsText(data, size), 2);
  std::string_view status_line = parts[1].substr(0, parts[1].find('\n'));
  return {parts[0], LeadingNumber(parts[1], 200),
          util::TrimSpace(status_line.substr(std::min(status_line.find(' '), status_line.size())))};
}

// The secret members of an AWS credentials document (container or instance role), when it is
// one.
inline std::vector<std::string> CredentialsDocumentSecrets(std::string_view document) {
  std::vector<std::string> secrets;
  auto json = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return secrets;
  for (const char* key : {"SecretAccessKey", "Token"}) {
    if (auto it = json.find(key); it != json.end() && it->is_string()) {
      secrets.push_back(it->get<std::string>());
    }
  }
  return secrets;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). gRPC delivers only such text in a request's string fields, so targets that drive
// CSI calls skip other input.
inline bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// Ends the run with `message` when `condition` is false: the input broke a promise of the code.
#define FUZZ_CHECK(condition, ...)                                                  \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s\n  %s\n  at %s:%d\n", #condition, \
                   fmt::format(__VA_ARGS__).c_str(), __FILE__, __LINE__);           \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Whether `secret` (long enough not to appear by chance) shows in `text`.
inline bool Reveals(std::string_view text, std::string_view secret) {
  return secret.size() >= 8 && text.find(secret) != std::string_view::npos;
}

// `input` with every occurrence of `secret` replaced by other text of the same length.
inline std::string Disguise(std::string_view input, std::string_view secret) {
  char fill = 'Z';
  for (char c : std::string_view("Zq7")) {
    if (secret.find(c) == std::string_view::npos) {
      fill = c;
      break;
    }
  }
  std::string out(input);
  for (size_t at = out.find(secret); !secret.empty() && at != std::string::npos;
       at = out.find(secret, at + secret.size())) {
    out.replace(at, secret.size(), secret.size(), fill);
  }
  return out;
}

// Whether what `shown_for(input)` shows (messages, log lines) holds `secret` because the input
// gave it as a secret: the secret stands in the input once (a text that is also, say, a profile
// name may be shown as that), the output shows it, and stops showing it once the input's
// secret is replaced by other text (a fixed message text may contain it by chance).
template <class ShownFor>
bool LeaksSecret(std::string_view input, std::string_view secret, ShownFor shown_for) {
  if (secret.size() < 8 || input.find(secret) != input.rfind(secret)) return false;
  if (!Reveals(shown_for(input), secret)) return false;
  return !Reveals(shown_for(Disguise(input, secret)), secret);
}

// Fails the input when any of `secrets` leaks (LeaksSecret) into what `shown_for` shows.
template <class Secrets, class ShownFor>
void CheckSecretsHidden(std::string_view input, const Secrets& secrets, ShownFor shown_for) {
  for (const std::string& secret : secrets) {
    FUZZ_CHECK(!LeaksSecret(input, secret, shown_for),
               "the secret {:?} shows in a message or log line", secret);
  }
}

// Every log line goes here instead of standard error, at the highest verbosity, so that the
// lines' formatting runs on fuzzed values too. The lines of the current input are kept for
// targets that check what reaches the log.
class LogLines {
 public:
  static LogLines& Install() {
    static LogLines* lines = [] {
      auto* l = new LogLines();
      // Kept for the life of the process: the sink must outlive every log call.
      static auto guard = log::SetSinkForTesting(
          [l](log::Severity, std::string_view line) { l->lines_.emplace_back(line); });
      log::SetVerbosityForTesting(5);
      return l;
    }();
    return *lines;
  }
  // Called under the logger's lock only, and read by the single fuzzing thread between inputs.
  const std::vector<std::string>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// An HTTP transport whose answers the target scripts; records every request it was sent.
class ScriptedHttp final : public http::HttpClient {
 public:
  using Answer = std::function<util::Result<http::HttpResponse>(const http::HttpRequest&)>;
  explicit ScriptedHttp(Answer answer) : answer_(std::move(answer)) {}

  util::Result<http::HttpResponse> Send(const util::Context&,
                                        const http::HttpRequest& req) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    return answer_(req);
  }
  std::vector<http::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<http::HttpRequest> requests_;
};

// A fresh directory under /tmp for the files a target reads, removed when the process exits
// normally (a crashed run leaves it for inspection).
inline const std::string& ScratchDirectory(std::string_view target) {
  static const std::string* dir = [&] {
    std::string tmpl = fmt::format("/tmp/vellomir-fuzz-{}-XXXXXX", target);
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp {} failed", tmpl);
    auto* path = new std::string(tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return path;
  }();
  return *dir;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  FUZZ_CHECK(out.good(), "cannot write {}", path);
}

inline http::HttpResponse Response(int status, std::string_view body,
                                   std::map<std::string, std::string> headers = {}) {
  http::HttpResponse r;
  r.status = status;
  r.body = std::string(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace vellomir::fuzz
