// The TLS client set-up of the transport: which servers it trusts and which certificate it
// shows, built once per client and shared by its connections.
//
// Verification cannot be turned off: TLS 1.2 or later, the peer's chain checked against the
// trust anchors, and the name checked against the certificate's DNS names or, for an IP
// address, its IP addresses. A configured CA (PEM text, else a file) is the only trust
// anchor; the system's store is used only when none is configured.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "pkg/http/http1_url.h"
#include "pkg/util/error.h"

namespace vellomir::http {

struct TlsSettings {
  std::string ca_file;
  std::string ca_pem;
  std::string client_cert_pem;
  std::string client_key_pem;  // secret: its text never reaches a message
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

class TlsClientContext {
 public:
  // Errors name which part of the settings is unusable (the CA data, the CA file, the client
  // certificate or key), never the key's text.
  static util::Result<std::unique_ptr<TlsClientContext>> Create(const TlsSettings& settings);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // A client session for `origin`: SNI for a host name, and the name or address the
  // server's certificate must carry. Thread-safe.
  util::Result<SslPtr> NewSession(const HostPort& origin) const;

 private:
  explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The reason of the first error on this thread's OpenSSL error queue ("wrong version number"),
// or `fallback` when the queue is empty; the queue is cleared.
std::string OpenSslErrorText(std::string_view fallback = "unknown TLS error");

}  // namespace vellomir::http
