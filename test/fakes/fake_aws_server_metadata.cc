// Machine-side endpoints: IMDSv2, the task metadata document and container credentials.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>

#include "test/fakes/fake_aws_server_impl.h"

namespace vellomir::fakes {
namespace {

using nlohmann::json;

// Answers the endpoints a program on a cloud machine asks about itself: instance data, a task
// document and temporary credentials. Each route hands its work to Serve with no signing service,
// so no request signature is checked and the handler runs with mu_ held. Paths under /latest/ need
// two steps: a PUT stores a token with its expiry in imds_tokens_, and later GETs must present it.
// The task and container routes ignore those tokens. Both credential routes get their keys from
// Issue.
constexpr std::string_view kTokenTtlHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";

// The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both buffers. For
// equal sizes the time taken does not depend on where the strings differ.
bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends headers that promise a body, then drops the connection: what a client sees from
// an endpoint that goes away mid-answer.
void BreakConnection(httplib::Response& res) {
  res.status = 200;
  // The length promises 64 bytes, but the provider returns false on its first call, so httplib
  // gives up before any body byte is written.
  res.set_content_provider(64, "text/plain",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

json CredentialsJson(const IssuedCredentials& c) {
  return {{"AccessKeyId", c.access_key_id},
          {"SecretAccessKey", c.secret_access_key},
          {"Token", c.session_token},
          {"Expiration", FormatIso8601(c.expiration)}};
}

}  // namespace

void FakeAwsServer::Impl::RouteMetadata() {
  server_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    Serve(kImdsToken, Shape::kPlain, "", req, res, [&](const std::string&) {
      if (imds_mode_ == ImdsMode::kNotFound) return void(res.status = 404);
      if (imds_mode_ == ImdsMode::kBrokenConnection) return BreakConnection(res);
      std::string ttl_text = req.get_header_value(std::string(kTokenTtlHeader));
      int ttl = 0;
      // from_chars stops at the first character that is not part of the number, so the end pointer
      // has to be compared too: "60s" parses as 60 but leaves p at the "s" and gets 400. "21600"
      // is accepted, "21601" is not.
      auto [p, ec] = std::from_chars(ttl_text.data(), ttl_text.data() + ttl_text.size(), ttl);
      if (ttl_text.empty() || ec != std::errc() || p != ttl_text.data() + ttl_text.size() ||
          ttl < 1 || ttl > 21600) {
        return void(res.status = 400);
      }
      std::string token = "AQAEA" + RandomString(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_",
                                        51);
      // Now() includes clock_skew_ here and in the check on GET, so changing the skew ages tokens
      // already handed out: with a ttl of 60, moving the clock 61 seconds ahead expires the token
      // at once.
      imds_tokens_[token] = Now() + std::chrono::seconds(ttl);
      res.status = 200;
      res.set_header(std::string(kTokenTtlHeader), std::to_string(ttl));
      res.set_content(token, "text/plain");
    });
  });

  // One pattern takes every GET below /latest/, so they share a single op for counts, faults and
  // latency, whatever the path.
  server_.Get(R"(/latest/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Serve(kImdsGet, Shape::kPlain, "", req, res, [&](const std::string&) {
      if (imds_mode_ == ImdsMode::kNotFound) return void(res.status = 404);
      if (imds_mode_ == ImdsMode::kBrokenConnection) return BreakConnection(res);
      auto token = imds_tokens_.find(req.get_header_value(std::string(kTokenHeader)));
      // A request without the header looks up an empty string, which is never a stored token, and
      // gets 401 like an unknown one. A token is already refused at its exact expiry time.
      if (token == imds_tokens_.end() || token->second <= Now()) return void(res.status = 401);

      const FakeInstanceIdentity& id = identity_;
      const std::string creds_dir = "/latest/meta-data/iam/security-credentials/";
      // Stays unset for an unknown path, which ends in 404. A known path whose value is empty
      // still answers 200.
      std::optional<std::string> text;
      std::string type = "text/plain";
      if (req.path == "/latest/dynamic/instance-identity/document") {
        text = json{{"accountId", id.account_id},
                    {"architecture", "x86_64"},
                    {"availabilityZone", id.availability_zone},
                    {"imageId", "ami-0123456789abcdef0"},
                    {"instanceId", id.instance_id},
                    {"instanceType", id.instance_type},
                    {"pendingTime", "2024-01-01T00:00:00Z"},
                    {"privateIp", id.private_ip},
                    {"region", id.region},
                    {"version", "2017-09-30"}}
                   .dump(2);
        type = "application/json";
      } else if (req.path == "/latest/meta-data/instance-id") {
        text = id.instance_id;
      } else if (req.path == "/latest/meta-data/placement/availability-zone") {
        text = id.availability_zone;
      } else if (req.path == "/latest/meta-data/placement/availability-zone-id") {
        text = id.availability_zone_id;
      } else if (req.path == "/latest/meta-data/placement/region") {
        text = id.region;
      } else if (req.path == "/latest/meta-data/local-ipv4") {
        text = id.private_ip;
      } else if (req.path == "/latest/meta-data/instance-type") {
        text = id.instance_type;
      } else if (req.path == creds_dir && !instance_role_.empty()) {
        // The client appends this name to the directory path to reach the credentials below. With
        // no role set, both paths give 404.
        text = instance_role_;
      } else if (!instance_role_.empty() && req.path == creds_dir + instance_role_) {
        // Every read calls Issue again, asking for no particular lifetime and giving six hours as
        // the fallback.
        json body = CredentialsJson(Issue(std::nullopt, std::chrono::hours(6)));
        body["Code"] = "Success";
        body["LastUpdated"] = FormatIso8601(Now());
        body["Type"] = "AWS-HMAC";
        text = body.dump(2);
      }
      if (!text) return void(res.status = 404);
      res.status = 200;
      res.set_content(*text, type);
    });
  });

  server_.Get("/task-metadata/task", [this](const httplib::Request& req, httplib::Response& res) {
    Serve(kTaskMetadata, Shape::kPlain, "", req, res, [&](const std::string&) {
      if (!task_metadata_) return void(res.status = 404);
      // The stored pair is body and status, so an error status can be served together with a body.
      res.status = task_metadata_->second;
      res.set_content(task_metadata_->first, "application/json");
    });
  });

  server_.Get(
      "/container-credentials", [this](const httplib::Request& req, httplib::Response& res) {
        Serve(kContainerCredentials, Shape::kPlain, "", req, res, [&](const std::string&) {
          if (!container_token_) return void(res.status = 404);
          // The whole header value is compared and no scheme is stripped, so a configured "Bearer
          // abc" must arrive exactly like that.
          if (!SecretEquals(req.get_header_value("Authorization"), *container_token_)) {
            return WriteError(Shape::kPlain,
                              {401, "AccessDeniedException", "invalid authorization token"}, res);
          }
          json body = CredentialsJson(Issue(std::nullopt, std::chrono::hours(6)));
          // Taken from account_id_, while the identity document uses identity_.account_id, so the
          // two can differ.
          body["AccountId"] = account_id_;
          res.status = 200;
          res.set_content(body.dump(), "application/json");
        });
      });
}

}  // namespace vellomir::fakes
