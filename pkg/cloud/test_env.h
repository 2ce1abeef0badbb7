// Test helpers: scoped environment variables, a captured log, a server that never answers.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/http_client.h"
#include "pkg/log/log.h"
#include "pkg/util/context.h"

namespace vellomir::cloud::testing {

// Sets or unsets variables for one test and puts every one back as it was.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

  // Clears what could reach a real cloud, cluster or the developer's own AWS files.
  void Isolate() {
    for (const char* name : {"AWS_ACCESS_KEY_ID",
                             "AWS_ACCESS_KEY",
                             "AWS_SECRET_ACCESS_KEY",
                             "AWS_SECRET_KEY",
                             "AWS_SESSION_TOKEN",
                             "AWS_PROFILE",
                             "AWS_REGION",
                             "AWS_DEFAULT_REGION",
                             "AWS_ROLE_ARN",
                             "AWS_ROLE_SESSION_NAME",
                             "AWS_WEB_IDENTITY_TOKEN_FILE",
                             "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                             "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                             "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                             "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                             "AWS_ENDPOINT_URL",
                             "AWS_ENDPOINT_URL_EFS",
                             "AWS_ENDPOINT_URL_STS",
                             "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
                             "AWS_USE_FIPS_ENDPOINT",
                             "AWS_EC2_METADATA_DISABLED",
                             "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                             "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                             "AWS_MAX_ATTEMPTS",
                             "AWS_CA_BUNDLE",
                             "ECS_CONTAINER_METADATA_URI_V4",
                             "KUBECONFIG",
                             "KUBERNETES_SERVICE_HOST",
                             "KUBERNETES_SERVICE_PORT",
                             "CSI_NODE_NAME"}) {
      Unset(name);
    }
    Set("AWS_CONFIG_FILE", "/nonexistent/vellomir-test/config");
    Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/vellomir-test/credentials");
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects log lines at verbosity `v` for the life of the object.
class CapturedLog {
 public:
  explicit CapturedLog(int v = 0)
      : previous_v_(log::SetVerbosityForTesting(v)),
        guard_(log::SetSinkForTesting([this](log::Severity severity, std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(severity, line);
        })) {}
  ~CapturedLog() { log::SetVerbosityForTesting(previous_v_); }

  // Whether some line contains `text`.
  bool Contains(std::string_view text) const { return Contains(std::nullopt, text); }

  // Whether some line of `severity` contains `text`.
  bool Contains(std::optional<log::Severity> severity, std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& [sev, line] : lines_) {
      if ((!severity || sev == *severity) && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int previous_v_;
  mutable std::mutex mu_;
  std::vector<std::pair<log::Severity, std::string>> lines_;
  log::SinkGuard guard_;
};

// Stands for a service that takes connections and never answers: every request waits until
// its context ends, whatever time-outs the request itself names, and the deadline it was
// given is noted.
class HangingHttp final : public http::HttpClient {
 public:
  util::Result<http::HttpResponse> Send(const util::Context& ctx,
                                        const http::HttpRequest&) override {
    {
      std::lock_guard lock(mu_);
      deadlines_.push_back(ctx.deadline());
    }
    ctx.SleepFor(std::chrono::minutes(10));
    return util::Fail(ctx.Err());
  }

  // The deadlines of the requests so far (time_point::max() for none).
  std::vector<util::Context::Clock::time_point> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<util::Context::Clock::time_point> deadlines_;
};

}  // namespace vellomir::cloud::testing
