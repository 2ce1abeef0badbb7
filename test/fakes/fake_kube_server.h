// A loopback stand-in for the Kubernetes API server, for tests.
//
// Serves HTTPS on 127.0.0.1 (ephemeral port) with a self-signed certificate made at start,
// so clients must trust CaPem() and send "Authorization: Bearer <Token()>". It stores Node,
// ConfigMap and Secret objects as JSON and answers:
//   GET   /api/v1/nodes/{name}
//   PATCH /api/v1/nodes/{name}            (application/json-patch+json, RFC 6902)
//   GET   /api/v1/namespaces/{ns}/configmaps/{name}
//   GET   /api/v1/namespaces/{ns}/secrets/{name}
// Failures are Status objects as the real server sends them: 401 Unauthorized for a wrong
// token, 403 Forbidden for objects the test forbids, 404 NotFound, 400 BadRequest for a
// patch document that cannot be decoded, and 422 Invalid (message "the server rejected our
// request due to an error in our request", the cause in details.causes) for a patch that
// cannot be applied, a failed "test" operation included. Thread-safe.
//
// Example:
//   FakeKubeServer kube;
//   kube.PutNode(R"({"metadata":{"name":"n1"},"spec":{"providerID":"aws:///a/i-1"}})");
//   kube.WriteKubeconfig(dir + "/kubeconfig");
//   ... point KUBECONFIG at it and run the code under test ...
//   EXPECT_EQ(kube.Requests().back().method, "PATCH");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomir::fakes {

class FakeKubeServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string accept;
    std::string bearer_token;  // as sent (this is a test server)
    std::string body;
    int status = 0;  // what the fake answered
  };

  // Starts serving; aborts the test program if it cannot.
  FakeKubeServer();
  ~FakeKubeServer();
  FakeKubeServer(const FakeKubeServer&) = delete;
  FakeKubeServer& operator=(const FakeKubeServer&) = delete;

  std::string Url() const;    // "https://127.0.0.1:<port>"
  std::string CaPem() const;  // the server certificate, which is its own CA

  std::string Token() const;
  // Replaces the token the server accepts (the old one is refused from now on).
  void SetToken(std::string token);

  // Objects, as JSON text of the API's form. PutNode takes the name from metadata.name.
  void PutNode(std::string_view node_json);
  std::optional<std::string> NodeJson(std::string_view name) const;
  void PutConfigMap(std::string_view ns, std::string_view name,
                    const std::map<std::string, std::string>& data);
  // `data` holds raw bytes; the fake stores them base64-encoded as the API does.
  void PutSecret(std::string_view ns, std::string_view name,
                 const std::map<std::string, std::string>& data);

  // Answers 403 Forbidden for an object ("nodes", "configmaps" or "secrets"; `ns` empty for
  // nodes), as when the caller's role lacks the right.
  void Forbid(std::string_view resource, std::string_view ns, std::string_view name);
  // Answers every request for `path` with this raw answer (an HTML page from a proxy, ...).
  void SetRawAnswer(std::string_view path, int status, std::string_view content_type,
                    std::string_view body);

  std::vector<Request> Requests() const;

  // Writes a kubeconfig (JSON, which is valid YAML) whose current context reaches this
  // server with the token and the CA inline.
  void WriteKubeconfig(const std::string& path) const;
  // Fills `dir` as the kubelet fills a pod's service account directory: token, ca.crt and
  // namespace. Rewrite the token with RotateInClusterToken.
  void WriteInClusterDir(const std::string& dir, std::string_view ns = "kube-system") const;
  // Issues a new token, makes the server accept only it, and replaces dir/token atomically
  // (a new file renamed over the old one, as the kubelet does).
  void RotateInClusterToken(const std::string& dir);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellomir::fakes
