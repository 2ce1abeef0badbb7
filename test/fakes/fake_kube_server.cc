/*
 * Serves a small part of the Kubernetes API over TLS on a loopback port: reads of nodes, config
 * maps and secrets, and JSON patches of nodes. The public methods fill the maps in Impl, and the
 * server's threads answer from those same maps through Serve and Answer, with one mutex guarding
 * both sides. Each request is recorded with the status it got. A client needs the URL, the CA
 * certificate and the token, which can be read one by one or written out as a kubeconfig or an
 * in-cluster directory. The constructor returns once the server is running, and the destructor
 * stops it and joins its thread.
 */
#include "test/fakes/fake_kube_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace vellomir::fakes {
namespace {

using Json = nlohmann::ordered_json;

// Ends the whole test process, as there is no caller to which a half-built fake would be of use.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "FakeKubeServer: %s\n", what);
  std::abort();
}

// These two deleters let unique_ptr release the OpenSSL objects with their own free functions.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The certificate is passed as both issuer and subject because it signs itself. The "hash" value
// is computed from its public key, so the key must be set before that extension is added.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Position -1 appends the extension. The certificate keeps its own copy, so ext is still freed
  // here.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("cannot add a certificate extension");
  X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for 127.0.0.1 that is its own CA, valid for a day.
void MakeCertificate(std::unique_ptr<X509, X509Free>* cert_out,
                     std::unique_ptr<EVP_PKEY, PkeyFree>* key_out) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) Die("cannot generate a key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the first version that allows
  // extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, for example 0xff becomes 0x7f, so that the number is encoded as a positive
  // integer without an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a clock that runs slightly behind does not find the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // This points into the certificate, so adding an entry changes the subject directly and there is
  // nothing to free. The same name is then set as the issuer, which makes the certificate
  // self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-kube-apiserver"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  // Clients compare the host they connect to with these entries. Url() uses the numeric address,
  // so the IP entry is the one it needs.
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers every field set above, so signing has to come last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Die("cannot sign the certificate");
  *cert_out = std::move(cert);
  *key_out = std::move(key);
}

// The text belongs to the memory BIO and goes away with BIO_free, so it is copied into the string
// first.
std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string Base64(std::string_view bytes) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// 24 random bytes give 48 hex digits, two for each byte: 0xa7 becomes "a7".
std::string RandomToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A file that could not be opened is caught here too, since the stream has already failed by
  // then.
  if (!out) Die("cannot write a file");
}

// A Status object as the API server sends it.
Json StatusJson(int code, std::string_view reason, std::string_view message,
                Json details = nullptr) {
  // ordered_json keeps keys in the order they are added, so code comes last, after the details if
  // there are any.
  Json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason}};
  if (!details.is_null()) s["details"] = std::move(details);
  s["code"] = code;
  return s;
}

// Empty segments are dropped, so "/api//v1/" gives "api" and "v1", and leading or trailing slashes
// do not change the number of parts.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// Handlers run on the HTTP server's threads while the test calls the public methods, which is why
// the state they share sits behind mu_.
class FakeKubeServer::Impl {
 public:
  Impl() {
    MakeCertificate(&cert_, &key_);
    ca_pem_ = ToPem(cert_.get());
    token_ = RandomToken();
    server_ = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
    if (!server_->is_valid()) Die("cannot set up TLS");
    // One handler takes every path and method, so routing and the refusal of methods are all
    // decided in Answer.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    server_->Get(".*", handler);
    server_->Patch(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // The system picks a free port, so several fakes can run at once. The port is known before the
    // thread starts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Die("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib ignores a stop() that comes before its accept loop runs, and the destructor
    // would then wait forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // stop() makes the accept loop return, and only then can join() finish. Destroying the thread
  // unjoined would end the process.
  ~Impl() {
    server_->stop();
    thread_.join();
  }

  // The lock is held for the whole request, so requests are answered one at a time and recorded in
  // the order they were answered.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Request record{.method = req.method,
                   .path = req.path,
                   .content_type = req.get_header_value("Content-Type"),
                   .accept = req.get_header_value("Accept"),
                   .bearer_token = "",
                   .body = req.body,
                   .status = 0};
    if (std::string auth = req.get_header_value("Authorization"); auth.starts_with("Bearer ")) {
      // Skips the seven characters of "Bearer ". Without that prefix the recorded token stays
      // empty.
      record.bearer_token = auth.substr(7);
    }
    Answer(req, record.bearer_token, res);
    record.status = res.status;
    requests_.push_back(std::move(record));
  }

  // Requires mu_.
  void Answer(const httplib::Request& req, const std::string& token, httplib::Response& res) {
    auto send = [&res](int code, const Json& body) {
      res.status = code;
      res.set_content(body.dump(), "application/json");
    };
    auto fail = [&send](int code, std::string_view reason, std::string_view message,
                        Json details = nullptr) {
      send(code, StatusJson(code, reason, message, std::move(details)));
    };

    // A proxy in front of the server answers before any authentication.
    if (auto raw = raw_.find(req.path); raw != raw_.end()) {
      res.status = raw->second.status;
      res.set_content(raw->second.body, raw->second.content_type);
      return;
    }
    // Checked before the path is looked at, so a wrong token gets 401 even for a path that does
    // not exist.
    if (token != token_) return fail(401, "Unauthorized", "Unauthorized");

    // /api/v1/nodes/{name} or /api/v1/namespaces/{ns}/{configmaps|secrets}/{name}
    std::vector<std::string> parts = Split(req.path);
    std::string resource, ns, name;
    // "/api/v1/nodes/n1" splits into four parts and a namespaced object into six. A list such as
    // "/api/v1/nodes" has three and gets the 404 below.
    if (parts.size() == 4 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "nodes") {
      resource = "nodes";
      name = parts[3];
    } else if (parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" &&
               parts[2] == "namespaces" && (parts[4] == "configmaps" || parts[4] == "secrets")) {
      ns = parts[3];
      resource = parts[4];
      name = parts[5];
    } else {
      return fail(404, "NotFound", "the server could not find the requested resource");
    }

    // Used only in the text of the Forbidden message; every method other than PATCH is named "get"
    // there.
    const std::string verb = req.method == "PATCH" ? "patch" : "get";
    // Comes before the lookup, so an object can be forbidden without existing, and the answer does
    // not tell whether it does.
    if (forbidden_.contains(Key(resource, ns, name))) {
      std::string scope = ns.empty() ? "at the cluster scope" : "in the namespace \"" + ns + "\"";
      return fail(403, "Forbidden",
                  resource + " \"" + name + "\" is forbidden: User \"" + kUser + "\" cannot " +
                      verb + " resource \"" + resource + "\" in API group \"\" " + scope,
                  {{"name", name}, {"kind", resource}});
    }
    if (req.method != "GET" && !(req.method == "PATCH" && resource == "nodes")) {
      return fail(405, "MethodNotAllowed",
                  "the server does not allow this method on the requested resource");
    }

    auto it = objects_.find(Key(resource, ns, name));
    if (it == objects_.end()) {
      return fail(404, "NotFound", resource + " \"" + name + "\" not found",
                  {{"name", name}, {"kind", resource}});
    }
    if (req.method == "GET") return send(200, it->second);

    // PATCH of a node: only JSON patches, which is all the driver sends.
    if (req.get_header_value("Content-Type") != "application/json-patch+json") {
      return fail(415, "UnsupportedMediaType",
                  "the body of the request was in an unknown format - accepted media types "
                  "include: application/json-patch+json");
    }
    // With exceptions off, malformed text gives a discarded value. That is not an array either, so
    // bad JSON and a patch of the wrong shape both get 400.
    Json patch = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!patch.is_array()) return fail(400, "BadRequest", "invalid JSON patch document");
    Json patched;
    try {
      // patch() works on a copy and throws if an operation fails, so the stored node is either
      // changed by the whole patch or not at all.
      patched = it->second.patch(patch);
    } catch (const nlohmann::json::exception& e) {
      // The real server reports a patch that cannot be applied, a failed "test" included,
      // with this generic text and the reason in the details.
      return fail(422, "Invalid", "the server rejected our request due to an error in our request",
                  {{"causes", Json::array({{{"message", e.what()}}})}});
    }
    // Set after the patch is applied: a "test" on resourceVersion sees the old value, and the
    // patch cannot choose the new one. A node stored as 1001 becomes 1002 if nothing else changed
    // in between.
    patched["metadata"]["resourceVersion"] = std::to_string(++version_);
    it->second = patched;
    send(200, patched);
  }

  // Nodes have no namespace and leave the middle part empty: "nodes//n1", against
  // "configmaps/default/cfg". Lookups, Forbid and the Put methods must all build their keys here
  // to match.
  static std::string Key(std::string_view resource, std::string_view ns, std::string_view name) {
    return std::string(resource) + "/" + std::string(ns) + "/" + std::string(name);
  }

  // Appears only in the Forbidden message; it is not tied to the token.
  static constexpr const char* kUser = "system:serviceaccount:kube-system:vellomir";

  struct Raw {
    int status;
    std::string content_type;
    std::string body;
  };

  std::unique_ptr<X509, X509Free> cert_;
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  // Set in the constructor and not changed afterwards, as is port_, so CaPem() and Url() read them
  // without the lock.
  std::string ca_pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::string token_;
  std::map<std::string, Json> objects_;  // by Key()
  std::set<std::string> forbidden_;
  std::map<std::string, Raw> raw_;
  std::vector<Request> requests_;
  // One counter for all nodes, raised by each PutNode and each applied patch. The first node
  // stored gets 1001.
  int version_ = 1000;
};

FakeKubeServer::FakeKubeServer() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
FakeKubeServer::~FakeKubeServer() = default;

std::string FakeKubeServer::Url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port_);
}
std::string FakeKubeServer::CaPem() const { return impl_->ca_pem_; }

std::string FakeKubeServer::Token() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->token_;
}
// Requests handled after this must carry the new token; the old one gets 401.
void FakeKubeServer::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu_);
  impl_->token_ = std::move(token);
}

void FakeKubeServer::PutNode(std::string_view node_json) {
  // Bad JSON throws here, before the lock is taken and before anything is stored. A node with the
  // same name is replaced.
  Json node = Json::parse(node_json);
  node["kind"] = "Node";
  node["apiVersion"] = "v1";
  std::lock_guard lock(impl_->mu_);
  node["metadata"]["resourceVersion"] = std::to_string(++impl_->version_);
  impl_->objects_[Impl::Key("nodes", "", node["metadata"]["name"].get<std::string>())] = node;
}

std::optional<std::string> FakeKubeServer::NodeJson(std::string_view name) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->objects_.find(Impl::Key("nodes", "", name));
  if (it == impl_->objects_.end()) return std::nullopt;
  return it->second.dump();
}

void FakeKubeServer::PutConfigMap(std::string_view ns, std::string_view name,
                                  const std::map<std::string, std::string>& data) {
  Json cm = {{"kind", "ConfigMap"},
             {"apiVersion", "v1"},
             {"metadata", {{"name", name}, {"namespace", ns}}},
             {"data", data}};
  std::lock_guard lock(impl_->mu_);
  impl_->objects_[Impl::Key("configmaps", ns, name)] = cm;
}

void FakeKubeServer::PutSecret(std::string_view ns, std::string_view name,
                               const std::map<std::string, std::string>& data) {
  Json encoded = Json::object();
  // The API carries secret data as base64, so callers pass plain values. Starting from an empty
  // object keeps the data as {} and not null when the map is empty.
  for (const auto& [k, v] : data) encoded[k] = Base64(v);
  Json secret = {{"kind", "Secret"},
                 {"apiVersion", "v1"},
                 {"metadata", {{"name", name}, {"namespace", ns}}},
                 {"data", encoded},
                 {"type", "Opaque"}};
  std::lock_guard lock(impl_->mu_);
  impl_->objects_[Impl::Key("secrets", ns, name)] = secret;
}

// The resource is the plural from the URL, such as "secrets", and the namespace is empty for
// nodes; otherwise the key never matches.
void FakeKubeServer::Forbid(std::string_view resource, std::string_view ns, std::string_view name) {
  std::lock_guard lock(impl_->mu_);
  impl_->forbidden_.insert(Impl::Key(resource, ns, name));
}

// The path must equal the request's path exactly. The answer is given for any method and without a
// token, even where a stored object has the same path.
void FakeKubeServer::SetRawAnswer(std::string_view path, int status, std::string_view content_type,
                                  std::string_view body) {
  std::lock_guard lock(impl_->mu_);
  impl_->raw_[std::string(path)] = Impl::Raw{status, std::string(content_type), std::string(body)};
}

std::vector<FakeKubeServer::Request> FakeKubeServer::Requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

// Must not be called with mu_ held, since Token() locks it and the mutex is not recursive. The
// file keeps the token of this moment, so a later SetToken leaves it out of date.
void FakeKubeServer::WriteKubeconfig(const std::string& path) const {
  Json config = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"clusters",
       {{{"name", "fake"},
         {"cluster", {{"server", Url()}, {"certificate-authority-data", Base64(CaPem())}}}}}},
      {"users", {{{"name", "fake"}, {"user", {{"token", Token()}}}}}},
      {"contexts",
       {{{"name", "fake"},
         {"context", {{"cluster", "fake"}, {"user", "fake"}, {"namespace", "default"}}}}}},
      {"current-context", "fake"}};
  // JSON is also valid YAML, so kubeconfig readers accept it.
  WriteFile(path, config.dump(2));
}

// Writes the three files that a pod finds in its service account directory.
void FakeKubeServer::WriteInClusterDir(const std::string& dir, std::string_view ns) const {
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/token", Token());
  WriteFile(dir + "/ca.crt", CaPem());
  WriteFile(dir + "/namespace", ns);
}

void FakeKubeServer::RotateInClusterToken(const std::string& dir) {
  std::string token = RandomToken();
  // The token is written beside the old file and renamed over it, so a client reading at that
  // moment sees the old token or the new one, never part of one. The directory must already exist.
  WriteFile(dir + "/token.new", token);
  std::filesystem::rename(dir + "/token.new", dir + "/token");
  // Comes last, so until this line runs the server still accepts only the old token.
  SetToken(std::move(token));
}

}  // namespace vellomir::fakes
