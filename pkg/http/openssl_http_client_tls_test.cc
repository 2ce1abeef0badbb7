// TLS of the transport: which certificates it accepts (by CA, by DNS name and by IP address),
// that a configured CA replaces the system's trust store instead of adding to it, client
// certificates, the set-up's own failures, and https:// through a proxy's CONNECT tunnel.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/http/openssl_http_client.h"
#include "test/support/loopback_http_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::http {
namespace {

using Kind = TransportError::Kind;

// A key and its certificate: a self-signed CA, or a leaf certificate issued by one.
class TestCertificate {
 public:
  static TestCertificate Ca(std::string_view name) { return TestCertificate(name, nullptr, ""); }
  // A certificate for the subject alternative names `san` ("IP:127.0.0.1", "DNS:localhost";
  // empty: none, only the Common Name `name`).
  TestCertificate Issue(std::string_view name, std::string_view san = "IP:127.0.0.1") const {
    return TestCertificate(name, this, san);
  }

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::string& pem() const { return pem_; }
  std::string KeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
  }
  // The name OpenSSL looks a CA up by in a hashed CA directory ("<hash>.0").
  std::string HashedFileName() const {
    return fmt::format("{:08x}.0", X509_subject_name_hash(cert_.get()));
  }

 private:
  TestCertificate(std::string_view name, const TestCertificate* issuer, std::string_view san)
      : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    static std::atomic<long> serial{1};
    X509* cert = cert_.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_.get());
    const std::string cn(name);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer != nullptr ? issuer->cert() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
    const std::string alt_names(san);
    const std::pair<int, const char*> extensions[] = {
        issuer != nullptr ? std::pair{NID_subject_alt_name, alt_names.c_str()}
                          : std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_basic_constraints, issuer != nullptr ? "critical,CA:FALSE" : "critical,CA:TRUE"},
    };
    for (auto [nid, value] : extensions) {
      if (nid == NID_subject_alt_name && *value == '\0') continue;
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer != nullptr ? issuer->key() : key_.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }

  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* c) const { X509_free(c); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::unique_ptr<X509, Free> cert_;
  std::string pem_;
};

void WriteFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// An HTTPS server on loopback answering "hello" with this certificate; with `client_ca`, it
// accepts only clients that show a certificate that CA issued.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& cert, const TestCertificate* client_ca = nullptr)
      : http_(client_ca == nullptr
                  ? std::make_unique<test::LoopbackHttpServer>(cert.cert(), cert.key())
                  : std::make_unique<test::LoopbackHttpServer>(cert.cert(), cert.key(),
                                                               StoreOf(*client_ca))) {
    http_->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    http_->server().set_keep_alive_timeout(1);  // so Stop() need not wait out idle connections
    http_->Start();
  }
  std::string Url() const { return http_->Url("/"); }
  // The same server by the name "localhost", which resolves to its address.
  std::string LocalhostUrl() const {
    return "https://localhost:" + std::to_string(http_->port()) + "/";
  }
  int port() const { return http_->port(); }

 private:
  static X509_STORE* StoreOf(const TestCertificate& ca) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.cert());
    return store;
  }
  std::unique_ptr<test::LoopbackHttpServer> http_;
};

HttpRequest Get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

Kind KindOf(const util::Error& e) {
  const TransportError* t = util::As<TransportError>(e);
  EXPECT_NE(t, nullptr) << e.message();
  return t != nullptr ? t->kind : Kind::kOther;
}

// What OpenSSL reports when the peer's certificate chain ends at a CA it does not trust.
constexpr std::string_view kUnknownIssuer =
    "certificate verification failed: unable to get local issuer certificate";

// The CAs and servers of these tests: one CA the clients are configured with, and one that
// stands for a publicly trusted CA (found in the system store, never configured).
class OpenSslHttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
    WriteFile(configured_ca_file_, configured_ca_.pem());
  }
  void TearDown() override {
    for (const char* v : {"https_proxy", "HTTPS_PROXY"}) unsetenv(v);
  }

  static OpenSslHttpClient::Options TrustingConfiguredCa(const TestCertificate& ca) {
    OpenSslHttpClient::Options options;
    options.ca_pem = ca.pem();
    return options;
  }

  // A client of each way a CA can be configured, all trusting `configured_ca_`.
  std::vector<std::pair<const char*, std::unique_ptr<OpenSslHttpClient>>> ConfiguredClients() {
    std::vector<std::pair<const char*, std::unique_ptr<OpenSslHttpClient>>> clients;
    clients.emplace_back("CA as PEM text",
                         std::make_unique<OpenSslHttpClient>(TrustingConfiguredCa(configured_ca_)));
    OpenSslHttpClient::Options file;
    file.ca_file = configured_ca_file_;
    clients.emplace_back("CA file", std::make_unique<OpenSslHttpClient>(file));
    setenv("AWS_CA_BUNDLE", configured_ca_file_.c_str(), 1);
    OpenSslHttpClient::Options env;
    env.use_env_ca_bundle = true;
    clients.emplace_back("AWS_CA_BUNDLE", std::make_unique<OpenSslHttpClient>(env));
    unsetenv("AWS_CA_BUNDLE");
    return clients;
  }

  test::TempDir dir_;
  const TestCertificate configured_ca_ = TestCertificate::Ca("vellomir configured CA");
  const TestCertificate public_ca_ = TestCertificate::Ca("vellomir stand-in public CA");
  const std::string configured_ca_file_ = dir_.File("configured-ca.pem");
  TlsServer configured_server_{configured_ca_.Issue("configured server")};
  TlsServer public_server_{public_ca_.Issue("public server")};
};

// Verifies that the server's certificate is always checked: an issuer the client does not
// trust and a name that does not match are refused by the verification itself, and a
// configured CA, in each of its forms, is trusted.
TEST_F(OpenSslHttpClientTlsTest, VerifiesPeers) {
  OpenSslHttpClient system_store;
  auto res = system_store.Send(util::Context::Background(), Get(configured_server_.Url()));
  ASSERT_FALSE(res.has_value()) << "a server of an unknown CA was trusted";
  EXPECT_EQ(KindOf(res.error()), Kind::kConnect);
  EXPECT_EQ(res.error().message(),
            fmt::format("GET {}: TLS handshake with 127.0.0.1:{} failed: {}",
                        configured_server_.Url(), configured_server_.port(), kUnknownIssuer));

  for (auto& [name, client] : ConfiguredClients()) {
    res = client->Send(util::Context::Background(), Get(configured_server_.Url()));
    ASSERT_TRUE(res.has_value()) << name << ": " << res.error();
    EXPECT_EQ(res->body, "hello") << name;

    // The certificate names 127.0.0.1 only.
    res = client->Send(util::Context::Background(), Get(configured_server_.LocalhostUrl()));
    ASSERT_FALSE(res.has_value()) << name << ": a certificate for 127.0.0.1 passed for localhost";
    EXPECT_EQ(KindOf(res.error()), Kind::kConnect);
    EXPECT_NE(res.error().message().find("certificate verification failed: hostname mismatch"),
              std::string::npos)
        << name << ": " << res.error();
  }
}

// Verifies that an address is checked against the certificate's IP addresses and a name
// against its DNS names only: a certificate for "localhost" serves that name (sent as SNI) and
// not the address it resolves to, and a Common Name is never taken for a name.
TEST_F(OpenSslHttpClientTlsTest, MatchesNamesAndAddressesSeparately) {
  struct {
    const char* name;
    std::string common_name;
    std::string san;
    bool by_name;       // https://localhost, else https://127.0.0.1
    std::string error;  // empty: accepted
  } cases[] = {
      {"DNS name", "named server", "DNS:localhost", true, ""},
      {"DNS name for an address", "named server", "DNS:localhost", false, "IP address mismatch"},
      {"Common Name only", "localhost", "", true, "hostname mismatch"},
      {"Common Name beside other names", "localhost", "DNS:other.test", true, "hostname mismatch"},
  };
  OpenSslHttpClient client(TrustingConfiguredCa(configured_ca_));
  for (const auto& c : cases) {
    TlsServer server(configured_ca_.Issue(c.common_name, c.san));
    auto res = client.Send(util::Context::Background(),
                           Get(c.by_name ? server.LocalhostUrl() : server.Url()));
    if (c.error.empty()) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error();
      EXPECT_EQ(res->body, "hello") << c.name;
      continue;
    }
    ASSERT_FALSE(res.has_value()) << c.name << ": accepted";
    EXPECT_NE(res.error().message().find("certificate verification failed: " + c.error),
              std::string::npos)
        << c.name << ": " << res.error();
  }
}

// Verifies mutual TLS: the configured client certificate is shown, and a server that
// requires one refuses a client without it.
TEST_F(OpenSslHttpClientTlsTest, ShowsTheClientCertificate) {
  const TestCertificate client_ca = TestCertificate::Ca("vellomir client CA");
  const TestCertificate client_cert = client_ca.Issue("vellomir client", "DNS:client");
  TlsServer server(configured_ca_.Issue("mutual server"), &client_ca);

  OpenSslHttpClient::Options options = TrustingConfiguredCa(configured_ca_);
  options.client_cert_pem = client_cert.pem();
  options.client_key_pem = client_cert.KeyPem();
  OpenSslHttpClient with_cert(options);
  auto res = with_cert.Send(util::Context::Background(), Get(server.Url()));
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "hello");

  // Certificate and key in one PEM text, as some kubeconfig files hold them.
  options.client_cert_pem = client_cert.pem() + client_cert.KeyPem();
  options.client_key_pem.clear();
  OpenSslHttpClient combined(options);
  res = combined.Send(util::Context::Background(), Get(server.Url()));
  ASSERT_TRUE(res.has_value()) << res.error();

  OpenSslHttpClient without_cert(TrustingConfiguredCa(configured_ca_));
  res = without_cert.Send(util::Context::Background(), Get(server.Url()));
  ASSERT_FALSE(res.has_value()) << "the server accepted a client without a certificate";
  // A TLS 1.3 server checks the certificate after the handshake, so the refusal may come
  // while the request goes out: the connection is then lost rather than never made. Its
  // alert ("certificate required") is in the message when it could still be read.
  const Kind kind = KindOf(res.error());
  EXPECT_TRUE(kind == Kind::kConnect || kind == Kind::kConnectionLost) << res.error();
}

// Verifies that unusable TLS material is an error on the first https:// request that names
// the bad part, never shows the key, and sends nothing.
TEST_F(OpenSslHttpClientTlsTest, UnusableMaterialIsNamed) {
  const TestCertificate client_cert = configured_ca_.Issue("client", "DNS:client");
  const TestCertificate other_cert = configured_ca_.Issue("other", "DNS:other");
  // A key whose text must never appear: the base64 body of a real key, damaged.
  std::string damaged_key = client_cert.KeyPem();
  const size_t body = damaged_key.find('\n') + 1;
  damaged_key[body + 10] = '*';
  const std::string key_text = damaged_key.substr(body, 40);

  const struct {
    const char* name;
    std::function<void(OpenSslHttpClient::Options&)> set;
    std::string error;
  } cases[] = {
      {"CA data that is no PEM", [](auto& o) { o.ca_pem = "not a certificate"; },
       "invalid CA certificate data: no certificate found"},
      {"damaged CA data",
       [&](auto& o) {
         o.ca_pem = configured_ca_.pem();
         o.ca_pem[o.ca_pem.find('\n') + 5] = '*';
       },
       "invalid CA certificate data: "},
      {"missing CA file",
       [&](auto& o) {
         o.ca_pem.clear();
         o.ca_file = dir_.File("absent.pem");
       },
       "cannot load the CA file " + dir_.File("absent.pem") + ": "},
      {"CA file without a certificate",
       [&](auto& o) {
         WriteFile(dir_.File("empty.pem"), "nothing here\n");
         o.ca_pem.clear();
         o.ca_file = dir_.File("empty.pem");
       },
       "cannot load the CA file " + dir_.File("empty.pem") + ": "},
      {"client certificate that is no PEM",
       [&](auto& o) {
         o.client_cert_pem = "junk";
         o.client_key_pem = client_cert.KeyPem();
       },
       "invalid client certificate: no certificate found"},
      {"damaged client key",
       [&](auto& o) {
         o.client_cert_pem = client_cert.pem();
         o.client_key_pem = damaged_key;
       },
       "invalid client key: "},
      {"key of another certificate",
       [&](auto& o) {
         o.client_cert_pem = client_cert.pem();
         o.client_key_pem = other_cert.KeyPem();
       },
       "the client key does not belong to the client certificate"},
      {"certificate without a key", [&](auto& o) { o.client_cert_pem = client_cert.pem(); },
       "a client certificate is given without a key"},
      {"key without a certificate", [&](auto& o) { o.client_key_pem = client_cert.KeyPem(); },
       "a client key is given without a certificate"},
  };
  for (const auto& c : cases) {
    OpenSslHttpClient::Options options = TrustingConfiguredCa(configured_ca_);
    c.set(options);
    OpenSslHttpClient client(options);
    const std::string url = configured_server_.Url();
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second one gets the same error
      auto res = client.Send(util::Context::Background(), Get(url));
      ASSERT_FALSE(res.has_value()) << c.name;
      const std::string& text = res.error().message();
      EXPECT_TRUE(text.starts_with("GET " + url + ": " + c.error)) << c.name << ": " << text;
      EXPECT_EQ(text.find(key_text), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(KindOf(res.error()), Kind::kOther) << c.name;
    }
  }
}

// Verifies that https:// goes through the proxy's CONNECT tunnel with the proxy's
// credentials, that TLS inside it is verified against the origin, and that the tunnel is
// kept for the next request.
TEST_F(OpenSslHttpClientTlsTest, HttpsGoesThroughAConnectTunnel) {
  test::LoopbackConnectProxy proxy;
  std::string setting = proxy.Url();
  setting.insert(setting.find("//") + 2, "tunnel:s%40cret@");
  setenv("HTTPS_PROXY", setting.c_str(), 1);
  OpenSslHttpClient client(TrustingConfiguredCa(configured_ca_));
  for (int i = 0; i < 2; ++i) {
    auto res = client.Send(util::Context::Background(), Get(configured_server_.Url()));
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, "hello");
  }
  const std::string origin = fmt::format("127.0.0.1:{}", configured_server_.port());
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n"
                                                 "Proxy-Authorization: Basic dHVubmVsOnNAY3JldA==",
                                                 origin)});

  // The origin is verified through the tunnel too.
  OpenSslHttpClient untrusting;
  auto res = untrusting.Send(util::Context::Background(), Get(configured_server_.Url()));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(
      res.error().message().find(fmt::format("TLS handshake with {} via proxy 127.0.0.1:", origin)),
      std::string::npos)
      << res.error();
  EXPECT_NE(res.error().message().find(kUnknownIssuer), std::string::npos) << res.error();
}

// Verifies that a proxy that refuses the tunnel is a connect failure naming the status.
TEST_F(OpenSslHttpClientTlsTest, RefusedTunnelIsConnectError) {
  test::LoopbackConnectProxy proxy(/*status=*/403);
  setenv("https_proxy", proxy.Url().c_str(), 1);
  OpenSslHttpClient client(TrustingConfiguredCa(configured_ca_));
  auto res = client.Send(util::Context::Background(), Get(configured_server_.Url()));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(KindOf(res.error()), Kind::kConnect);
  EXPECT_EQ(
      res.error().message(),
      fmt::format("GET {}: proxy {} refused the tunnel to 127.0.0.1:{}: status 403",
                  configured_server_.Url(), proxy.Url().substr(7), configured_server_.port()));
}

// Runs `body` on a thread of its own that sees `stand_in` mounted over OpenSSL's default CA
// directory (the system store). The mount lives in a mount namespace private to that
// thread, so the rest of the machine never sees it and it goes when the thread ends.
// Returns why this could not be arranged, or "" once `body` ran.
std::string WithStandInSystemStore(const std::string& stand_in,
                                   const std::filesystem::path& system_dir,
                                   const std::function<void()>& body) {
  std::string problem;
  std::thread([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      problem = fmt::format("cannot make a mount namespace: {}", std::strerror(errno));
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem = fmt::format("cannot make mounts private: {}", std::strerror(errno));
      return;
    }
    if (mount(stand_in.c_str(), system_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem = fmt::format("cannot mount over {}: {}", system_dir.string(), std::strerror(errno));
      return;
    }
    body();
  }).join();
  return problem;
}

// Verifies that a configured CA is the only one trusted: a server whose certificate comes
// from a CA in the system store is refused, whether the store holds that CA in its hashed
// directory or in its bundle file.
//
// OpenSSL's defaults name a bundle file and a hashed CA directory (on Debian
// /usr/lib/ssl/cert.pem and /usr/lib/ssl/certs, links into /etc/ssl/certs). The test puts
// its "public" CA into a stand-in of that very directory, mounted over it for the test
// thread alone, and first shows that a client without a configured CA does trust that
// server, so the stand-in is really what OpenSSL consults.
TEST_F(OpenSslHttpClientTlsTest, ConfiguredCaIsTheOnlyTrustAnchor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a stand-in system trust store";
  // Where OpenSSL looks by default: the variables when set, else its built-in paths.
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const std::string default_dir = dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
  const std::string default_file = file_env != nullptr ? file_env : X509_get_default_cert_file();
  std::error_code ec;
  const std::filesystem::path system_dir = std::filesystem::canonical(default_dir, ec);
  const std::filesystem::path system_bundle = std::filesystem::canonical(default_file, ec);
  if (ec || default_dir.find(':') != std::string::npos ||
      system_bundle.parent_path() != system_dir) {
    GTEST_SKIP() << "expects one default CA directory with the CA bundle in it, as on Debian";
  }
  const TestCertificate unrelated_ca = TestCertificate::Ca("vellomir unrelated CA");

  const struct {
    const char* name;
    bool in_directory;  // else in the bundle file, and the directory holds no CA
  } layouts[] = {{"public CA in the hashed directory", true},
                 {"public CA in the bundle file", false}};
  for (const auto& layout : layouts) {
    test::TempDir stand_in;
    if (layout.in_directory) {
      WriteFile(stand_in.File(public_ca_.HashedFileName()), public_ca_.pem());
      WriteFile(stand_in.File(system_bundle.filename()), unrelated_ca.pem());
    } else {
      WriteFile(stand_in.File(system_bundle.filename()), public_ca_.pem());
    }

    std::string problem = WithStandInSystemStore(stand_in.path(), system_dir, [&] {
      OpenSslHttpClient system_store;
      auto res = system_store.Send(util::Context::Background(), Get(public_server_.Url()));
      ASSERT_TRUE(res.has_value())
          << layout.name << ": the stand-in store is not what OpenSSL consults: " << res.error();

      for (auto& [name, client] : ConfiguredClients()) {
        res = client->Send(util::Context::Background(), Get(public_server_.Url()));
        ASSERT_FALSE(res.has_value())
            << layout.name << ", " << name << ": the system store was trusted beside the CA";
        EXPECT_NE(res.error().message().find(kUnknownIssuer), std::string::npos)
            << layout.name << ", " << name << ": " << res.error();
        res = client->Send(util::Context::Background(), Get(configured_server_.Url()));
        EXPECT_TRUE(res.has_value()) << layout.name << ", " << name << ": " << res.error();
      }
    });
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
}

}  // namespace
}  // namespace vellomir::http
