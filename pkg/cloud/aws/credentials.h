// AWS credentials and the seam through which every signer obtains them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::string session_token;      // never logged; empty for long-term keys
  // When the credentials stop working; empty for credentials that do not expire.
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string source;  // which provider gave them, for messages ("EnvProvider", ...)
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Valid credentials, or an Error that says which sources were tried and why they failed.
  // Thread-safe; implementations cache and refresh before expiry.
  virtual util::Result<Credentials> Retrieve(const util::Context& ctx) = 0;
};

}  // namespace vellomir::aws
