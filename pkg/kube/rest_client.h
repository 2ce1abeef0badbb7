// The Client that speaks JSON to a real API server over an HttpClient.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/http/http_client.h"
#include "pkg/kube/client.h"
#include "pkg/kube/rest_config.h"

namespace vellomir::kube {

class RestClient final : public Client {
 public:
  RestClient(RestConfig config, std::shared_ptr<http::HttpClient> http);

  // Client
  util::Result<Node> GetNode(const util::Context& ctx, std::string_view name) override;
  util::Result<Node> PatchNode(const util::Context& ctx, std::string_view name,
                               std::string_view patch_type, std::string_view body) override;
  util::Result<ConfigMap> GetConfigMap(const util::Context& ctx, std::string_view ns,
                                       std::string_view name) override;
  util::Result<Secret> GetSecret(const util::Context& ctx, std::string_view ns,
                                 std::string_view name) override;

 private:
  // Sends one request for `path` (already escaped) and returns the 2xx body; other answers
  // become a StatusError naming `resource` and `name`.
  util::Result<std::string> Do(const util::Context& ctx, std::string method, std::string path,
                               std::string_view resource, std::string_view name,
                               std::string_view content_type = {}, std::string_view body = {});

  const RestConfig config_;
  const std::shared_ptr<http::HttpClient> http_;
};

// A client over the transport that NewTransport builds for `config`.
util::Result<std::shared_ptr<Client>> NewClient(RestConfig config);

}  // namespace vellomir::kube
