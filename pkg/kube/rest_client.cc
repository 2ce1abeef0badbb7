/*
 * Carries out the calls of Client as HTTP requests to the API server. Each call checks and escapes
 * the names it is given, builds a path from them, lets Do send the request and decodes the body
 * that comes back. Do is the one place where headers, the token and the status are handled. Errors
 * of each step are returned unchanged, and nothing is retried.
 */
#include "pkg/kube/rest_client.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "pkg/kube/decode.h"
#include "pkg/kube/status_error.h"
#include "pkg/kube/transport.h"
#include "pkg/log/log.h"
#include "pkg/util/quote.h"

namespace vellomir::kube {
namespace {

// Names come from outside (storage class parameters, the environment): one that is not a
// plain path segment could address another object, so it is refused, as the API's own
// clients refuse it.
util::Result<std::string> Segment(std::string_view what, std::string_view value) {
  // An empty segment would turn the path of one object into the path of its whole collection, such
  // as "/api/v1/nodes/".
  if (value.empty()) return util::Failf("{} may not be empty", what);
  // Problems are gathered so that one error lists them together: "a/b%c" is reported for both
  // characters. Dots are refused only as the whole value, so "a..b" passes.
  std::vector<std::string> problems;
  if (value == "." || value == "..") problems.push_back(fmt::format("may not be '{}'", value));
  for (std::string_view bad : {"/", "%"}) {
    if (value.find(bad) != std::string_view::npos) {
      problems.push_back(fmt::format("may not contain '{}'", bad));
    }
  }
  if (!problems.empty()) {
    return util::Failf("invalid {} {}: [{}]", what, util::Quote(value), fmt::join(problems, " "));
  }
  // Whatever else a segment holds is escaped so the URL stays well formed.
  std::string out;
  // Going through unsigned char keeps isalnum defined for bytes above 127 and gives two hex digits
  // per byte: "a b" becomes "a%20b", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::string_view("-._~:@!$&'()*+,;=").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

RestClient::RestClient(RestConfig config, std::shared_ptr<http::HttpClient> http)
    : config_(std::move(config)), http_(std::move(http)) {}

util::Result<std::string> RestClient::Do(const util::Context& ctx, std::string method,
                                         std::string path, std::string_view resource,
                                         std::string_view name, std::string_view content_type,
                                         std::string_view body) {
  http::HttpRequest req;
  req.method = std::move(method);
  // The path has to start with a slash, as a host from a kubeconfig has its trailing ones removed.
  req.url = config_.host + path;
  req.SetHeader("Accept", "application/json");
  req.SetHeader("User-Agent", "vellomir");
  if (!content_type.empty()) req.SetHeader("Content-Type", std::string(content_type));
  req.body = std::string(body);
  // The source is asked again for every request, so it can hand out a renewed token. If it fails,
  // nothing is sent.
  if (config_.token != nullptr) {
    auto token = config_.token->Token();
    if (!token) return util::Fail(token.error());
    req.SetHeader("Authorization", "Bearer " + *token);
  }
  auto resp = http_->Send(ctx, req);
  if (!resp) return util::Fail(resp.error());
  // Detail of every call at 5, the level of step-by-step work; the URL carries no secret.
  VLOG(5, "{} {} {}", req.method, req.url, resp->status);
  // Redirects count as failures too: a 302 becomes an error like a 404.
  if (resp->status < 200 || resp->status > 299) {
    return util::Fail(ErrorFromResponse(*resp, req.method, resource, name));
  }
  // The body is a member of `resp`, so without the move it would be copied.
  return std::move(resp->body);
}

util::Result<Node> RestClient::GetNode(const util::Context& ctx, std::string_view name) {
  auto seg = Segment("resource name", name);
  if (!seg) return util::Fail(seg.error());
  // The path takes the escaped segment, while errors and the decoder get the name as the caller
  // wrote it.
  auto body = Do(ctx, "GET", "/api/v1/nodes/" + *seg, "nodes", name);
  if (!body) return util::Fail(body.error());
  return DecodeNode(*body, name);
}

util::Result<Node> RestClient::PatchNode(const util::Context& ctx, std::string_view name,
                                         std::string_view patch_type, std::string_view body) {
  // Checked before anything is sent, because Do passes the type on as the Content-Type.
  if (patch_type != kJSONPatchType && patch_type != kMergePatchType &&
      patch_type != kStrategicMergePatchType) {
    return util::Failf("unsupported patch type {}", util::Quote(patch_type));
  }
  auto seg = Segment("resource name", name);
  if (!seg) return util::Fail(seg.error());
  auto answer = Do(ctx, "PATCH", "/api/v1/nodes/" + *seg, "nodes", name, patch_type, body);
  if (!answer) return util::Fail(answer.error());
  return DecodeNode(*answer, name);
}

util::Result<ConfigMap> RestClient::GetConfigMap(const util::Context& ctx, std::string_view ns,
                                                 std::string_view name) {
  // Both parts are checked the same way, the namespace first, so a bad namespace is the one
  // reported when both are wrong.
  auto ns_seg = Segment("namespace", ns);
  if (!ns_seg) return util::Fail(ns_seg.error());
  auto seg = Segment("resource name", name);
  if (!seg) return util::Fail(seg.error());
  auto body =
      Do(ctx, "GET", "/api/v1/namespaces/" + *ns_seg + "/configmaps/" + *seg, "configmaps", name);
  if (!body) return util::Fail(body.error());
  return DecodeConfigMap(*body, ns, name);
}

util::Result<Secret> RestClient::GetSecret(const util::Context& ctx, std::string_view ns,
                                           std::string_view name) {
  auto ns_seg = Segment("namespace", ns);
  if (!ns_seg) return util::Fail(ns_seg.error());
  auto seg = Segment("resource name", name);
  if (!seg) return util::Fail(seg.error());
  auto body = Do(ctx, "GET", "/api/v1/namespaces/" + *ns_seg + "/secrets/" + *seg, "secrets", name);
  if (!body) return util::Fail(body.error());
  return DecodeSecret(*body, ns, name);
}

util::Result<std::shared_ptr<Client>> NewClient(RestConfig config) {
  // The transport reads config.tls, so it has to be built before the config is moved into the
  // client.
  auto http = NewTransport(config.tls);
  if (!http) return util::Fail(http.error());
  return std::make_shared<RestClient>(std::move(config), std::move(*http));
}

}  // namespace vellomir::kube
