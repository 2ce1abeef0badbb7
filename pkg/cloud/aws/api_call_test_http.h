// Test-only HTTP pieces: a loopback server that records what it was sent, and an
// HttpClient over cpp-httplib to reach it. Not for the driver binary.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/cloud/aws/credentials.h"
#include "pkg/http/http_client.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::aws::testing {

class RecordingServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // raw path and query, as sent
    std::string body;
    httplib::Headers headers;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.body, req.headers});
      }
      handler_(req, res);
    };
    http_.server().Get(".*", record);
    http_.server().Post(".*", record);
    http_.server().Delete(".*", record);
    http_.Start();
  }
  // Handlers use the members below; no call may still run when they go.
  ~RecordingServer() { http_.Stop(); }

  std::string url() const { return http_.Url(); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  test::LoopbackHttpServer http_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// Speaks plain HTTP to loopback servers; enough for tests.
class HttplibClient : public http::HttpClient {
 public:
  util::Result<http::HttpResponse> Send(const util::Context&,
                                        const http::HttpRequest& req) override {
    const auto scheme_end = req.url.find("://");
    const auto path_start = req.url.find('/', scheme_end + 3);
    httplib::Client client(req.url.substr(0, path_start));
    client.set_url_encode(false);
    httplib::Request out;
    out.method = req.method;
    out.path = path_start == std::string::npos ? "/" : req.url.substr(path_start);
    for (const auto& [k, v] : req.headers) out.headers.emplace(k, v);
    out.body = req.body;
    auto res = client.send(out);
    if (!res) {
      auto kind = res.error() == httplib::Error::Connection ? http::TransportError::Kind::kConnect
                                                            : http::TransportError::Kind::kOther;
      return util::Fail(util::Error::WithDetail("http: " + httplib::to_string(res.error()),
                                                http::TransportError{kind}));
    }
    http::HttpResponse resp{.status = res->status, .headers = {}, .body = res->body};
    for (const auto& [k, v] : res->headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      resp.headers.emplace(lower, v);
    }
    return resp;
  }
};

// Hands out fixed credentials and counts how often it was asked.
class StaticCredentials : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials creds) : creds_(std::move(creds)) {}
  util::Result<Credentials> Retrieve(const util::Context&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    return creds_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Credentials creds_;
  mutable std::mutex mu_;
  int calls_ = 0;  // guarded by mu_
};

}  // namespace vellomir::aws::testing
