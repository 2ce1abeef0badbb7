#include "pkg/http/http1_tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

namespace vellomir::http {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Refuses to prompt on the terminal for the pass phrase of an encrypted key.
int NoPassphrase(char*, int, int, void*) { return 0; }

BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Whether the last error is only the end of the PEM data, which ends every read loop.
bool OnlyEndOfPem() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// Every certificate of `pem`, in order.
util::Result<std::vector<X509Ptr>> ReadCertificates(const std::string& pem, std::string_view what) {
  BioPtr bio = MemoryBio(pem);
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    certs.emplace_back(cert);
  }
  if (certs.empty() || !OnlyEndOfPem()) {
    const std::string reason =
        certs.empty() && OnlyEndOfPem() ? "no certificate found" : OpenSslErrorText();
    ERR_clear_error();
    return util::Failf("invalid {}: {}", what, reason);
  }
  ERR_clear_error();
  return certs;
}

util::Result<void> LoadTrustAnchors(SSL_CTX* ctx, const TlsSettings& settings) {
  if (!settings.ca_pem.empty()) {
    auto certs = ReadCertificates(settings.ca_pem, "CA certificate data");
    if (!certs) return util::Fail(certs.error());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& cert : *certs) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return util::Failf("invalid CA certificate data: {}", OpenSslErrorText());
      }
    }
    return {};
  }
  if (!settings.ca_file.empty()) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_file(ctx, settings.ca_file.c_str()) != 1) {
      return util::Failf("cannot load the CA file {}: {}", settings.ca_file,
                         OpenSslErrorText("no certificate found"));
    }
    return {};
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return util::Failf("cannot load the system's trusted CAs: {}", OpenSslErrorText());
  }
  return {};
}

util::Result<void> LoadClientCertificate(SSL_CTX* ctx, const TlsSettings& settings) {
  if (settings.client_cert_pem.empty() && settings.client_key_pem.empty()) return {};
  if (settings.client_cert_pem.empty())
    return util::Failf("a client key is given without a certificate");
  auto certs = ReadCertificates(settings.client_cert_pem, "client certificate");
  if (!certs) return util::Fail(certs.error());
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, (*certs)[0].get()) != 1) {
    return util::Failf("invalid client certificate: {}", OpenSslErrorText());
  }
  // Certificates after the first are its chain, sent along to the server.
  for (size_t i = 1; i < certs->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
      return util::Failf("invalid client certificate chain: {}", OpenSslErrorText());
    }
  }
  // A key given apart, or else one in the certificate's PEM text.
  const std::string& key_pem =
      settings.client_key_pem.empty() ? settings.client_cert_pem : settings.client_key_pem;
  BioPtr bio = MemoryBio(key_pem);
  ERR_clear_error();
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    if (settings.client_key_pem.empty()) {
      ERR_clear_error();
      return util::Failf("a client certificate is given without a key");
    }
    return util::Failf("invalid client key: {}", OpenSslErrorText());
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return util::Failf("the client key does not belong to the client certificate");
  }
  return {};
}

}  // namespace

std::string OpenSslErrorText(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

util::Result<std::unique_ptr<TlsClientContext>> TlsClientContext::Create(
    const TlsSettings& settings) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return util::Failf("cannot create a TLS context: {}", OpenSslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Idle kept-alive connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // Names are matched against the subject alternative names only: a certificate without them
  // is not taken for a host because its Common Name happens to spell the host's name.
  X509_VERIFY_PARAM_set_hostflags(
      SSL_CTX_get0_param(ctx.get()),
      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1);
  if (auto loaded = LoadTrustAnchors(ctx.get(), settings); !loaded)
    return util::Fail(loaded.error());
  if (auto loaded = LoadClientCertificate(ctx.get(), settings); !loaded) {
    return util::Fail(loaded.error());
  }
  return std::unique_ptr<TlsClientContext>(new TlsClientContext(ctx.release()));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

util::Result<SslPtr> TlsClientContext::NewSession(const HostPort& origin) const {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx_));
  if (!ssl) return util::Failf("cannot create a TLS session: {}", OpenSslErrorText());
  std::string host = origin.host;
  if (origin.host_is_ip) {
    // An address is never sent as SNI; the certificate must list it as an IP address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      return util::Failf("cannot verify the TLS peer by the address {}: {}", host,
                         OpenSslErrorText());
    }
    return ssl;
  }
  // "example.com." names the same host as "example.com", which is what certificates list.
  if (host.ends_with('.')) host.pop_back();
  if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), host.c_str()) != 1) {
    return util::Failf("cannot verify the TLS peer by the name {}: {}", host, OpenSslErrorText());
  }
  return ssl;
}

}  // namespace vellomir::http
