// TLS peer verification of the libcurl transport: which certificates it accepts, and that a
// configured CA replaces the system's trust store instead of adding to it.
#include <curl/curl.h>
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

#include "pkg/util/curl_http_client.h"
#include "test/support/loopback_http_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::util {
namespace {

// A key and its certificate: a self-signed CA, or a server certificate for 127.0.0.1
// issued by one.
class TestCertificate {
 public:
  static TestCertificate Ca(std::string_view name) { return TestCertificate(name, nullptr); }
  TestCertificate IssueServerCertificate(std::string_view name) const {
    return TestCertificate(name, this);
  }

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::string& pem() const { return pem_; }
  // The name OpenSSL looks a CA up by in a hashed CA directory ("<hash>.0").
  std::string HashedFileName() const {
    return fmt::format("{:08x}.0", X509_subject_name_hash(cert_.get()));
  }

 private:
  TestCertificate(std::string_view name, const TestCertificate* issuer)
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
    const std::pair<int, const char*> extensions[] = {
        issuer != nullptr ? std::pair{NID_subject_alt_name, "IP:127.0.0.1"}
                          : std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_basic_constraints, issuer != nullptr ? "critical,CA:FALSE" : "critical,CA:TRUE"},
    };
    for (auto [nid, value] : extensions) {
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

// An HTTPS server on loopback answering "hello" with this certificate.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& cert) : http_(cert.cert(), cert.key()) {
    http_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    http_.server().set_keep_alive_timeout(1);  // so Stop() need not wait out idle connections
    http_.Start();
  }
  std::string Url() const { return http_.Url("/"); }

 private:
  test::LoopbackHttpServer http_;
};

HttpRequest Get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

// What libcurl reports when the peer's certificate chain ends at a CA it does not trust.
constexpr std::string_view kUnknownIssuer =
    "SSL certificate problem: unable to get local issuer certificate";

// The CAs and servers of these tests: one CA the clients are configured with, and one that
// stands for a publicly trusted CA (found in the system store, never configured).
class CurlHttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    WriteFile(configured_ca_file_, configured_ca_.pem());
  }

  // A client of each way a CA can be configured, all trusting `configured_ca_`.
  std::vector<std::pair<const char*, std::unique_ptr<CurlHttpClient>>> ConfiguredClients() {
    std::vector<std::pair<const char*, std::unique_ptr<CurlHttpClient>>> clients;
    CurlHttpClient::Options pem;
    pem.ca_pem = configured_ca_.pem();
    clients.emplace_back("CA as PEM text", std::make_unique<CurlHttpClient>(pem));
    CurlHttpClient::Options file;
    file.ca_file = configured_ca_file_;
    clients.emplace_back("CA file", std::make_unique<CurlHttpClient>(file));
    setenv("AWS_CA_BUNDLE", configured_ca_file_.c_str(), 1);
    CurlHttpClient::Options env;
    env.use_env_ca_bundle = true;
    clients.emplace_back("AWS_CA_BUNDLE", std::make_unique<CurlHttpClient>(env));
    unsetenv("AWS_CA_BUNDLE");
    return clients;
  }

  test::TempDir dir_;
  const TestCertificate configured_ca_ = TestCertificate::Ca("vellomir configured CA");
  const TestCertificate public_ca_ = TestCertificate::Ca("vellomir stand-in public CA");
  const std::string configured_ca_file_ = dir_.File("configured-ca.pem");
  TlsServer configured_server_{configured_ca_.IssueServerCertificate("configured server")};
  TlsServer public_server_{public_ca_.IssueServerCertificate("public server")};
};

// Verifies that the server's certificate is always checked: an issuer the client does not
// trust and a name that does not match are refused by the verification itself, and a
// configured CA, in each of its forms, is trusted.
TEST_F(CurlHttpClientTlsTest, VerifiesPeers) {
  CurlHttpClient system_store;
  auto res = system_store.Send(Context::Background(), Get(configured_server_.Url()));
  ASSERT_FALSE(res.has_value()) << "a server of an unknown CA was trusted";
  EXPECT_NE(res.error().message().find(kUnknownIssuer), std::string::npos) << res.error();

  for (auto& [name, client] : ConfiguredClients()) {
    res = client->Send(Context::Background(), Get(configured_server_.Url()));
    ASSERT_TRUE(res.has_value()) << name << ": " << res.error();
    EXPECT_EQ(res->body, "hello") << name;

    // The certificate names 127.0.0.1 only.
    std::string by_name = configured_server_.Url();
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    res = client->Send(Context::Background(), Get(by_name));
    ASSERT_FALSE(res.has_value()) << name << ": a certificate for 127.0.0.1 passed for localhost";
    EXPECT_NE(res.error().message().find(
                  "SSL: no alternative certificate subject name matches target host name "
                  "'localhost'"),
              std::string::npos)
        << name << ": " << res.error();
  }
}

// Runs `body` on a thread of its own that sees `stand_in` mounted over libcurl's built-in
// CA directory (the system store). The mount lives in a mount namespace private to that
// thread, so the rest of the machine never sees it and it goes when the thread ends.
// Returns why this could not be arranged, or "" once `body` ran.
std::string WithStandInSystemStore(const std::string& stand_in, const std::function<void()>& body) {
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
    CURL* easy = curl_easy_init();
    char* ca_path = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &ca_path);
    const std::string system_dir = ca_path != nullptr ? ca_path : "";
    curl_easy_cleanup(easy);
    if (system_dir.empty()) {
      problem = "this libcurl has no built-in CA directory";
      return;
    }
    if (mount(stand_in.c_str(), system_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem = fmt::format("cannot mount over {}: {}", system_dir, std::strerror(errno));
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
// libcurl's built-in defaults name a bundle file and the system's hashed CA directory
// (CURLINFO_CAINFO, CURLINFO_CAPATH: /etc/ssl/certs and a file in it on Debian). Setting a
// CA file replaces only the file; the directory stays trusted unless it is cleared. The test
// puts its "public" CA into a stand-in of that very directory, mounted over it for the test
// thread alone, and first shows that a client without a configured CA does trust that
// server, so the stand-in is really what libcurl consults.
TEST_F(CurlHttpClientTlsTest, ConfiguredCaIsTheOnlyTrustAnchor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a stand-in system trust store";
  CURL* easy = curl_easy_init();
  char* ca_path = nullptr;
  char* ca_info = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &ca_path);
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &ca_info);
  const std::filesystem::path system_dir = ca_path != nullptr ? ca_path : "";
  const std::filesystem::path system_bundle = ca_info != nullptr ? ca_info : "";
  curl_easy_cleanup(easy);
  if (system_dir.empty() || system_bundle.parent_path() != system_dir) {
    GTEST_SKIP() << "expects libcurl's default CA bundle inside its CA directory, as on Debian";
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

    std::string problem = WithStandInSystemStore(stand_in.path(), [&] {
      CurlHttpClient system_store;
      auto res = system_store.Send(Context::Background(), Get(public_server_.Url()));
      ASSERT_TRUE(res.has_value())
          << layout.name << ": the stand-in store is not what libcurl consults: " << res.error();

      for (auto& [name, client] : ConfiguredClients()) {
        res = client->Send(Context::Background(), Get(public_server_.Url()));
        ASSERT_FALSE(res.has_value())
            << layout.name << ", " << name << ": the system store was trusted beside the CA";
        EXPECT_NE(res.error().message().find(kUnknownIssuer), std::string::npos)
            << layout.name << ", " << name << ": " << res.error();
        res = client->Send(Context::Background(), Get(configured_server_.Url()));
        EXPECT_TRUE(res.has_value()) << layout.name << ", " << name << ": " << res.error();
      }
    });
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
}

}  // namespace
}  // namespace vellomir::util
