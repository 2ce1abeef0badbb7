// AWS credentials and the seam through which every signer obtains them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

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
  // A source that the environment does not set up at all fails with an error made by
  // NotConfigured(). Thread-safe; implementations cache and refresh before expiry.
  virtual util::Result<Credentials> Retrieve(const util::Context& ctx) = 0;
};

// The cause of every error made by NotConfigured(); test for it with util::Is().
inline const util::Error ErrCredentialSourceNotConfigured =
    util::Error("the credential source is not configured");

// The error of a source that nothing in the environment asks for ("AWS_ROLE_ARN is not set").
// A credential chain passes over such a source; any other failure is the chain's answer.
inline util::Error NotConfigured(std::string reason) {
  return util::Error::Wrapping(std::move(reason), ErrCredentialSourceNotConfigured);
}

}  // namespace vellomir::aws
