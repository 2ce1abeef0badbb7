/*
 * Checks request signing and SHA-256 hex digests against known answers, with a fixed time and
 * example keys so that a signature comes out the same on every run. A test builds an
 * http::HttpRequest, SignRequest changes it in place, and the test reads the headers back from
 * that same request; nothing is sent. Some tests sign one request twice, because the second
 * signing then starts from the headers the first one left behind. The OpenSSL failure test swaps
 * the default library context of its thread within one block and signs again afterwards.
 */
#include "pkg/cloud/aws/sigv4_signer.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vellomir::aws {
namespace {

using namespace std::chrono_literals;

// The published test suite signs everything at 20150830T123600Z in us-east-1.
const std::chrono::system_clock::time_point kSuiteTime =
    std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;

// Leaves session_token alone, so signing with these keys adds no X-Amz-Security-Token header; the
// session token test fills it in on its own copy.
Credentials SuiteCredentials() {
  Credentials c;
  c.access_key_id = "AKIDEXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  return c;
}

// The scope is fixed to 20150830/us-east-1/service, so this fits just the tests that sign with
// kSuiteTime, that region and the service name "service"; the IAM test spells out its own header.
// Comparing the full header also pins the order and separators of its parts.
std::string SuiteAuthorization(std::string_view signed_headers, std::string_view signature) {
  return std::string(
             "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
             "aws4_request, SignedHeaders=") +
         std::string(signed_headers) + ", Signature=" + std::string(signature);
}

constexpr char kVanillaSignature[] =
    "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31";

// An absent body is "" and not null, because a std::string or string_view cannot be built from a
// null pointer. The headers are a list of pairs rather than a map, so that a name can occur
// several times in a chosen order: get-header-value-order sends My-Header1 four times.
struct Vector {
  const char* name;
  const char* method;
  const char* url;  // Host comes from the URL unless a case sets it
  std::vector<std::pair<std::string, std::string>> headers;
  const char* body;
  const char* signed_headers;
  const char* signature;
};

// Known answers from the AWS SigV4 test suite: each case is the suite's request and the
// Authorization header the suite expects for it.
const std::vector<Vector>& SuiteVectors() {
  // Built once, on the first call, and shared by reference afterwards. Inputs are raw where the
  // signer has work to do: get-utf8 holds the three bytes E1 88 B4 unescaped, get-space a literal
  // space, and get-vanilla-query-order-key-case lists Param2 before Param1. Cases without headers
  // still expect "host;x-amz-date", since the signer supplies both.
  static const std::vector<Vector> vectors = {
      {"get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "",
       "host;x-amz-date",
       kVanillaSignature},
      {"get-vanilla-query-order-key-case",
       "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       {},
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-header-value-trim",
       "GET",
       "https://example.amazonaws.com/",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-utf8",
       "GET",
       "https://example.amazonaws.com/\xe1\x88\xb4",
       {},
       "",
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space",
       "GET",
       "https://example.amazonaws.com/example space/",
       {},
       "",
       "host;x-amz-date",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"post-vanilla",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       "POST",
       "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-vanilla-query-order-key",
       "GET",
       "https://example.amazonaws.com/?Param1=value2&Param1=Value1",
       {},
       "",
       "host;x-amz-date",
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"get-vanilla-query-order-value",
       "GET",
       "https://example.amazonaws.com/?Param1=value2&Param1=value1",
       {},
       "",
       "host;x-amz-date",
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-vanilla-empty-query-key",
       "GET",
       "https://example.amazonaws.com/?Param1=value1",
       {},
       "",
       "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-unreserved",
       "GET",
       "https://example.amazonaws.com/"
       "?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~"
       "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       "",
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-header-key-duplicate",
       "GET",
       "https://example.amazonaws.com/",
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       "",
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       "GET",
       "https://example.amazonaws.com/",
       {{"My-Header1", "value4"},
        {"My-Header1", "value1"},
        {"My-Header1", "value3"},
        {"My-Header1", "value2"}},
       "",
       "host;my-header1;x-amz-date",
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"post-vanilla-query",
       "POST",
       "https://example.amazonaws.com/?Param1=value1",
       {},
       "",
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-x-www-form-urlencoded-parameters",
       "POST",
       "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
      // Path normalisation: dot segments and repeated slashes do not change what is signed.
      {"normalize-path/get-slash",
       "GET",
       "https://example.amazonaws.com//",
       {},
       "",
       "host;x-amz-date",
       kVanillaSignature},
      {"normalize-path/get-slash-dot-slash",
       "GET",
       "https://example.amazonaws.com/./",
       {},
       "",
       "host;x-amz-date",
       kVanillaSignature},
      {"normalize-path/get-relative",
       "GET",
       "https://example.amazonaws.com/example/..",
       {},
       "",
       "host;x-amz-date",
       kVanillaSignature},
      {"normalize-path/get-relative-relative",
       "GET",
       "https://example.amazonaws.com/example1/example2/../..",
       {},
       "",
       "host;x-amz-date",
       kVanillaSignature},
      {"normalize-path/get-slash-pointless-dot",
       "GET",
       "https://example.amazonaws.com/./example",
       {},
       "",
       "host;x-amz-date",
       "ef75d96142cf21edca26f06005da7988e4f8dc83a165a80865db7089db637ec5"},
      {"normalize-path/get-slashes",
       "GET",
       "https://example.amazonaws.com//example//",
       {},
       "",
       "host;x-amz-date",
       "9a624bd73a37c9a373b5312afbebe7a714a789de108f0bdfe846570885f57e84"},
  };
  return vectors;
}

// A fresh request per case keeps the headers of one signing out of the next. A failed ASSERT ends
// the loop and so hides later cases, while a failed EXPECT lets them run; the streamed name tells
// which case it was.
TEST(SignRequestTest, PublishedSuite) {
  for (const Vector& v : SuiteVectors()) {
    http::HttpRequest req;
    req.method = v.method;
    req.url = v.url;
    req.headers = v.headers;
    req.body = v.body;
    ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}))
        << v.name;
    const std::string* auth = req.Header("Authorization");
    ASSERT_NE(auth, nullptr) << v.name;
    EXPECT_EQ(*auth, SuiteAuthorization(v.signed_headers, v.signature)) << v.name;
    ASSERT_NE(req.Header("X-Amz-Date"), nullptr) << v.name;
    // kSuiteTime is midnight UTC of 30 August 2015 plus 12 h 36 min, which in the compact form
    // reads 20150830T123600Z.
    EXPECT_EQ(*req.Header("X-Amz-Date"), "20150830T123600Z") << v.name;
  }
}

// The suite's post-sts-header-after case: temporary credentials add a signed
// X-Amz-Security-Token header.
TEST(SignRequestTest, SessionTokenIsSentAndSigned) {
  Credentials creds = SuiteCredentials();
  creds.session_token =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxf"
      "pSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0K"
      "PkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZ"
      "bqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";
  http::HttpRequest req;
  req.method = "POST";
  req.url = "https://example.amazonaws.com/";
  ASSERT_TRUE(SignRequest(req, creds, {"us-east-1", "service", kSuiteTime}));
  ASSERT_NE(req.Header("X-Amz-Security-Token"), nullptr);
  // The token contains '/', '+' and '=', so this comparison also shows that the header carries it
  // unescaped.
  EXPECT_EQ(*req.Header("X-Amz-Security-Token"), creds.session_token);
  EXPECT_EQ(*req.Header("Authorization"),
            SuiteAuthorization("host;x-amz-date;x-amz-security-token",
                               "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"));

  // Signing the same request again with long-term keys (a retry after a credential
  // change) must not keep the old token.
  ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}));
  EXPECT_EQ(req.Header("X-Amz-Security-Token"), nullptr);
  // The signature is that of post-vanilla: the second signing drops the token from the signed list
  // as well, and replaces the Authorization value of the first.
  EXPECT_EQ(*req.Header("Authorization"),
            SuiteAuthorization("host;x-amz-date",
                               "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"));
}

// The worked example of the AWS documentation: IAM ListUsers.
TEST(SignRequestTest, IamListUsersExample) {
  http::HttpRequest req;
  req.method = "GET";
  req.url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "iam", kSuiteTime}));
  // The request never sets Host. The signer takes it from the URL and adds it, so the host that is
  // signed is also in the request.
  EXPECT_EQ(*req.Header("Host"), "iam.amazonaws.com");
  EXPECT_EQ(*req.Header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// Headers that proxies and clients rewrite stay out of the signature, and signing twice
// (as a retry does) gives the same answer.
TEST(SignRequestTest, VolatileHeadersAreNotSignedAndResigningIsStable) {
  http::HttpRequest req;
  req.method = "GET";
  req.url = "https://example.amazonaws.com/";
  req.headers = {{"User-Agent", "vellomir/1.0"}, {"X-Amzn-Trace-Id", "Root=1-abc"}};
  ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}));
  // Held as a copy, because the next SignRequest rewrites the headers and a reference to the old
  // value would not do for comparing.
  const std::string first = *req.Header("Authorization");
  EXPECT_EQ(first, SuiteAuthorization("host;x-amz-date", kVanillaSignature));
  ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}));
  // On this second pass the request already holds Host, X-Amz-Date and Authorization. Had the old
  // Authorization been counted among the headers to sign, the value would change here.
  EXPECT_EQ(*req.Header("Authorization"), first);
}

TEST(SignRequestTest, HostHeaderDropsOnlyTheDefaultPort) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://elasticfilesystem.us-east-1.amazonaws.com/2015-02-01/file-systems",
       "elasticfilesystem.us-east-1.amazonaws.com"},
      {"https://Example.com:443/", "example.com"},
      {"http://127.0.0.1:80/x", "127.0.0.1"},
      {"http://127.0.0.1:8080/x?y=1", "127.0.0.1:8080"},
      {"https://127.0.0.1:80/", "127.0.0.1:80"},
      {"http://[::1]:9000/", "[::1]:9000"},
      {"http://[::1]/", "[::1]"},
  };
  for (const auto& c : cases) {
    http::HttpRequest req;
    req.url = c.url;
    ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}))
        << c.url;
    ASSERT_NE(req.Header("Host"), nullptr) << c.url;
    EXPECT_EQ(*req.Header("Host"), c.host) << c.url;
  }
}

// value_or("") turns a failed digest into an empty string, which cannot equal 64 hex digits, so a
// failure shows as a mismatch instead of access to a missing value. The first case is the digest
// of zero bytes.
TEST(Sha256HexTest, KnownDigests) {
  EXPECT_EQ(Sha256Hex("").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Makes OpenSSL on the calling thread use a library context whose only provider ("null")
// offers no algorithms, so every digest and HMAC fails as under a configuration that lacks
// SHA-256. Other threads keep the normal context.
class NoDigestsOnThisThread {
 public:
  // The initialisers run in the order the members are declared. The provider goes into ctx_ before
  // that context becomes the default; loading one explicitly also keeps OpenSSL from loading its
  // built-in default provider there on first use, which would bring SHA-256 back.
  NoDigestsOnThisThread()
      : ctx_(OSSL_LIB_CTX_new()),
        null_provider_(OSSL_PROVIDER_load(ctx_, "null")),
        previous_(OSSL_LIB_CTX_set0_default(ctx_)) {}
  // Undoes the constructor in an order that matters: the thread gets its former context back
  // first, because it must not be left with one that is about to be freed, and the provider is
  // unloaded while its context still exists.
  ~NoDigestsOnThisThread() {
    OSSL_LIB_CTX_set0_default(previous_);
    OSSL_PROVIDER_unload(null_provider_);
    OSSL_LIB_CTX_free(ctx_);
  }
  NoDigestsOnThisThread(const NoDigestsOnThisThread&) = delete;
  NoDigestsOnThisThread& operator=(const NoDigestsOnThisThread&) = delete;

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* null_provider_;
  // The thread's earlier default context. It is put back but not freed, as this object did not
  // create it.
  OSSL_LIB_CTX* previous_;
};

// Verifies that a request OpenSSL cannot sign is an error, and that it is left without an
// Authorization header (not an all-zero signature, nor the one of an earlier attempt).
TEST(SignRequestTest, OpenSslFailureIsAnError) {
  http::HttpRequest req;
  req.method = "GET";
  req.url = "https://example.amazonaws.com/";
  // Puts an Authorization header on the request, so that the check after the failure proves its
  // removal and not just that none was added.
  ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}));
  ASSERT_NE(req.Header("Authorization"), nullptr);

  // Declared outside the block so that the outcomes survive it. The assertions then run with the
  // normal context, and just the two calls under test run without digests.
  util::Result<void> signed_request;
  util::Result<std::string> digest;
  {
    NoDigestsOnThisThread no_digests;
    // SHA-256 worked on this thread a moment ago, so the failure expected here also requires that
    // the digest is looked up anew and not kept from the earlier signing.
    signed_request = SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime});
    digest = Sha256Hex("abc");
  }
  ASSERT_FALSE(signed_request.has_value());
  EXPECT_EQ(signed_request.error().message(),
            "signing the request: SHA-256 digest failed in OpenSSL");
  EXPECT_EQ(req.Header("Authorization"), nullptr);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().message(), "SHA-256 digest failed in OpenSSL");

  // The thread's context is back: signing works again.
  ASSERT_TRUE(SignRequest(req, SuiteCredentials(), {"us-east-1", "service", kSuiteTime}));
  EXPECT_EQ(*req.Header("Authorization"), SuiteAuthorization("host;x-amz-date", kVanillaSignature));
}

}  // namespace
}  // namespace vellomir::aws
