#include "pkg/util/curl_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "pkg/util/strings.h"

namespace vellomir::util {
namespace {

using Kind = TransportError::Kind;

std::unexpected<Error> TransportFailure(Kind kind, std::string message) {
  return Fail(Error::WithDetail(std::move(message), TransportError{kind}));
}

// A libcurl transfer keeps only pointers to these; they live on the caller's stack.
struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  bool body_too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Every status line starts a new header block (an interim 1xx answer, a proxy's CONNECT
  // answer); only the last block belongs to the response.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name = AsciiLower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto [it, inserted] = t->response.headers.try_emplace(std::move(name), value);
  if (!inserted) {
    it->second += ", ";
    it->second += value;
  }
  return n;
}

// Header text must not be able to end the header block or add headers of its own.
bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidMethod(std::string_view method) {
  return !method.empty() &&
         std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
}

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Remembers the first option libcurl refuses (a string past its length limit, an option
// this build of libcurl lacks, no memory for a copy). A transfer with a refused option
// would run without it, so it is not started.
class RefusedOption {
 public:
  void Check(CURLcode rc, const char* option) {
    if (rc != CURLE_OK && option_ == nullptr) {
      option_ = option;
      code_ = rc;
    }
  }
  explicit operator bool() const { return option_ != nullptr; }
  std::string Describe() const {
    return fmt::format("cannot set {}: {}", option_, curl_easy_strerror(code_));
  }

 private:
  const char* option_ = nullptr;
  CURLcode code_ = CURLE_OK;
};

// curl_easy_setopt with its result checked, so that the error can name the option.
#define SET_OPTION(refused, easy, option, value) \
  (refused).Check(curl_easy_setopt((easy), (option), (value)), #option)

// How libcurl's result code reads to a retry policy.
Kind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return Kind::kConnect;
    // The peer reset the connection, it broke while the request went out, or it closed
    // without a byte of answer (an idle connection the server had just dropped).
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Kind::kConnectionLost;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::kCanceled;
    default:
      return Kind::kOther;
  }
}

}  // namespace

struct CurlHttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

void CurlHttpClient::HandleDeleter::operator()(Handle* h) const {
  if (h->multi != nullptr) curl_multi_cleanup(h->multi);
  if (h->easy != nullptr) curl_easy_cleanup(h->easy);
  delete h;
}

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}

CurlHttpClient::CurlHttpClient(Options options)
    : options_([&] {
        if (options.use_env_ca_bundle) {
          if (const char* bundle = EnvOrNull("AWS_CA_BUNDLE")) options.ca_file = bundle;
        }
        return std::move(options);
      }()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpClient::~CurlHttpClient() = default;

CurlHttpClient::HandlePtr CurlHttpClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  HandlePtr h(new Handle);
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void CurlHttpClient::Release(HandlePtr handle) {
  // Drops every pointer into the finished call; live connections stay in the multi handle.
  curl_easy_reset(handle->easy);
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.max_idle_handles) idle_.push_back(std::move(handle));
}

Result<HttpResponse> CurlHttpClient::Send(const Context& ctx, const HttpRequest& req) {
  using std::chrono::milliseconds;
  // Headers and bodies carry credentials, so no message below ever includes them.
  const std::string what = fmt::format("{} {}", req.method, req.url);
  if (ctx.Cancelled()) return TransportFailure(Kind::kCanceled, what + ": context canceled");
  if (ctx.Done()) return TransportFailure(Kind::kTimeout, what + ": context deadline exceeded");
  if (!ValidMethod(req.method)) {
    return TransportFailure(Kind::kOther, fmt::format("invalid HTTP method {:?}", req.method));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeader(name, value)) {
      return TransportFailure(Kind::kOther,
                              fmt::format("{}: invalid header name or value for {:?}", what, name));
    }
    has_content_type |= HttpRequest::EqualsIgnoreCase(name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise add a form content type to every body and hold large bodies
  // back for a "100 Continue" round trip.
  if (!has_content_type) add_header("Content-Type:");
  add_header("Expect:");

  milliseconds timeout =
      req.timeout > milliseconds::zero() ? req.timeout : options_.default_timeout;
  milliseconds connect_timeout = req.connect_timeout > milliseconds::zero()
                                     ? req.connect_timeout
                                     : options_.default_connect_timeout;
  bool deadline_caps = false;
  if (ctx.HasDeadline()) {
    auto remaining = std::chrono::ceil<milliseconds>(ctx.Remaining());
    if (remaining <= timeout) {
      timeout = remaining;
      deadline_caps = true;
    }
  }
  timeout = std::max(timeout, milliseconds(1));  // 0 would mean "no limit" to libcurl
  connect_timeout = std::clamp(connect_timeout, milliseconds(1), timeout);

  HandlePtr handle = Acquire();
  if (!handle) return TransportFailure(Kind::kOther, what + ": could not create a curl handle");
  CURL* easy = handle->easy;
  handle->error[0] = '\0';
  Transfer transfer;
  transfer.max_body = options_.max_body_bytes;

  RefusedOption refused;
  SET_OPTION(refused, easy, CURLOPT_URL, req.url.c_str());
  SET_OPTION(refused, easy, CURLOPT_PROTOCOLS_STR, "http,https");
  SET_OPTION(refused, easy, CURLOPT_FOLLOWLOCATION, 0L);
  SET_OPTION(refused, easy, CURLOPT_NOSIGNAL, 1L);
  SET_OPTION(refused, easy, CURLOPT_TCP_KEEPALIVE, 1L);
  SET_OPTION(refused, easy, CURLOPT_ERRORBUFFER, handle->error);
  SET_OPTION(refused, easy, CURLOPT_SSL_VERIFYPEER, 1L);
  SET_OPTION(refused, easy, CURLOPT_SSL_VERIFYHOST, 2L);
  auto blob = [](const std::string& pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  };
  curl_blob ca = blob(options_.ca_pem);
  curl_blob cert = blob(options_.client_cert_pem);
  curl_blob key = blob(options_.client_key_pem);
  // A configured CA is the only one trusted. libcurl's built-in defaults name both a bundle
  // file and the system's hashed CA directory; the directory would stay trusted beside the
  // configured CA unless it is cleared, and then any publicly trusted certificate for the
  // host name would pass.
  char* const none = nullptr;
  if (!options_.ca_pem.empty()) {
    SET_OPTION(refused, easy, CURLOPT_CAINFO_BLOB, &ca);
    SET_OPTION(refused, easy, CURLOPT_CAINFO, none);
    SET_OPTION(refused, easy, CURLOPT_CAPATH, none);
  } else if (!options_.ca_file.empty()) {
    SET_OPTION(refused, easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    SET_OPTION(refused, easy, CURLOPT_CAPATH, none);
  }
  if (!options_.client_cert_pem.empty()) {
    SET_OPTION(refused, easy, CURLOPT_SSLCERT_BLOB, &cert);
    SET_OPTION(refused, easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!options_.client_key_pem.empty()) {
    SET_OPTION(refused, easy, CURLOPT_SSLKEY_BLOB, &key);
    SET_OPTION(refused, easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (req.direct) {
    // Credentials must not pass through a proxy; the empty proxy overrides every proxy
    // variable of the environment.
    SET_OPTION(refused, easy, CURLOPT_PROXY, "");
  } else if (req.url.starts_with("http://") && EnvOrNull("http_proxy") == nullptr) {
    // libcurl reads http_proxy only in lower case (a CGI safeguard that does not apply to a
    // daemon); take the upper-case spelling too, as other tools do. no_proxy still applies.
    if (const char* proxy = EnvOrNull("HTTP_PROXY")) {
      SET_OPTION(refused, easy, CURLOPT_PROXY, proxy);
    }
  }

  SET_OPTION(refused, easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  SET_OPTION(refused, easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  SET_OPTION(refused, easy, CURLOPT_MAXFILESIZE_LARGE,
             static_cast<curl_off_t>(options_.max_body_bytes));

  const bool sends_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    SET_OPTION(refused, easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    SET_OPTION(refused, easy, CURLOPT_POSTFIELDSIZE_LARGE,
               static_cast<curl_off_t>(req.body.size()));
    SET_OPTION(refused, easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") {
      SET_OPTION(refused, easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else {
    SET_OPTION(refused, easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") {
      SET_OPTION(refused, easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }
  SET_OPTION(refused, easy, CURLOPT_HTTPHEADER, headers.get());
  SET_OPTION(refused, easy, CURLOPT_WRITEFUNCTION, OnBody);
  SET_OPTION(refused, easy, CURLOPT_WRITEDATA, &transfer);
  SET_OPTION(refused, easy, CURLOPT_HEADERFUNCTION, OnHeader);
  SET_OPTION(refused, easy, CURLOPT_HEADERDATA, &transfer);
  if (refused) {
    Release(std::move(handle));
    return TransportFailure(Kind::kOther, fmt::format("{}: {}", what, refused.Describe()));
  }

  // The transfer runs in this thread; a stop request wakes the poll at once.
  CURLM* multi = handle->multi;
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  bool canceled = false;
  if (mc == CURLM_OK) {
    std::stop_callback wake(ctx.stop_token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.Cancelled()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      rc = msg->data.result;
      finished = true;
    }
  }
  long status = 0;
  const CURLcode status_rc = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const std::string curl_text = handle->error[0] != '\0' ? handle->error : curl_easy_strerror(rc);
  curl_multi_remove_handle(multi, easy);
  Release(std::move(handle));

  if (canceled || (!finished && ctx.Cancelled())) {
    return TransportFailure(Kind::kCanceled, what + ": context canceled");
  }
  if (mc != CURLM_OK) {
    return TransportFailure(Kind::kOther, fmt::format("{}: {}", what, curl_multi_strerror(mc)));
  }
  if (!finished) return TransportFailure(Kind::kOther, what + ": transfer did not complete");
  if (rc == CURLE_OK) {
    if (status_rc != CURLE_OK || status <= 0) {
      return TransportFailure(Kind::kOther, fmt::format("{}: no HTTP status in the answer", what));
    }
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  switch (const Kind kind = KindOf(rc)) {
    case Kind::kCanceled:
      return TransportFailure(kind, what + ": context canceled");
    case Kind::kTimeout:
      if (deadline_caps && ctx.Done()) {
        return TransportFailure(kind,
                                fmt::format("{}: context deadline exceeded ({})", what, curl_text));
      }
      return TransportFailure(kind, fmt::format("{}: {}", what, curl_text));
    default:
      if (transfer.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return TransportFailure(Kind::kOther, fmt::format("{}: response body larger than {} bytes",
                                                          what, options_.max_body_bytes));
      }
      return TransportFailure(kind, fmt::format("{}: {}", what, curl_text));
  }
}

#undef SET_OPTION

}  // namespace vellomir::util
