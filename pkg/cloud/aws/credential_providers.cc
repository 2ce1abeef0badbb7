/*
 * Turns the places that AWS credentials come from (environment, web identity, shared config
 * profiles, container endpoint, instance role) into providers with one Retrieve call each. A
 * NotConfigured error says that a source is not set up, while other errors say that it was set up
 * and failed; the chain's fall-through depends on keeping the two apart. Container and instance
 * role answers are read by ParseCredentialsDocument, and roles are assumed through a shared
 * StsClient. These sources keep no credentials themselves: CachingProvider wraps one, shares its
 * answer between callers and lets one caller at a time refresh it, with the lock released during
 * the fetch. AssumeRoleProvider is such a cache around AssumeRoleFetch.
 */
#include "pkg/cloud/aws/credential_providers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "pkg/log/log.h"

namespace vellomir::aws {
namespace {

using Clock = std::chrono::system_clock;

// Reads the file anew at each call, so a token rotated in place is picked up. Trailing white space
// goes ("abc\n" gives "abc"), leading white space stays, and a file with nothing else in it is an
// error. `what` serves the messages, which name the path and not the content.
util::Result<std::string> ReadTokenFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Failf("cannot read the {} file {}", what, path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = std::move(text).str();
  // The cast matters: isspace is undefined for the negative values a plain char can have.
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
    token.pop_back();
  }
  if (token.empty()) return util::Failf("the {} file {} is empty", what, path);
  return token;
}

// The text member `name` of a JSON object that came from outside: empty when absent or null,
// an error naming the member when it holds anything else. Errors never quote the value.
util::Result<std::optional<std::string>> TextMember(const nlohmann::json& object,
                                                    std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return util::Failf("field {:?} is not a string", name);
  return it->get<std::string>();
}

util::Result<std::string> RequiredTextMember(const nlohmann::json& object, std::string_view name) {
  auto text = TextMember(object, name);
  if (!text) return util::Fail(text.error());
  // The text is an optional inside a Result: the check before asks whether the member could be
  // read, this one whether it was there at all.
  if (!*text) return util::Failf("field {:?} is missing", name);
  if ((*text)->empty()) return util::Failf("field {:?} is empty", name);
  return std::move(**text);
}

// What a container endpoint's error document says (": code message"), or why it cannot be
// read when it looks like one. Anything that is not a JSON object (an HTML page) adds nothing.
std::string ContainerErrorDetail(std::string_view body) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an object
  // and so ends at the next line.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return "";
  auto code = TextMember(json, "code");
  auto message = TextMember(json, "message");
  // A document {"code":5} adds: ; its error document's field "code" is not a string.
  if (!code) return fmt::format("; its error document's {}", code.error());
  if (!message) return fmt::format("; its error document's {}", message.error());
  return fmt::format(": {} {}", code->value_or(""), message->value_or(""));
}

// The profile settings that make a profile a source of credentials. A profile without any
// (one that only sets a region, say) leaves credentials to the sources after it.
bool HoldsCredentialSettings(const Profile& profile) {
  // Settings that Resolve refuses, such as credential_process and the sso_ ones, are listed on
  // purpose: a profile that has them then fails with the reason instead of being passed over as
  // empty.
  static constexpr std::string_view kSettings[] = {
      "aws_access_key_id", "aws_secret_access_key", "aws_session_token",  "role_arn",
      "source_profile",    "credential_source",     "credential_process", "web_identity_token_file",
      "sso_session",       "sso_start_url",         "sso_account_id",     "sso_role_name"};
  return std::ranges::any_of(kSettings,
                             [&](std::string_view key) { return !profile.Get(key).empty(); });
}

// The source's answer, never an exception: a throwing source (a library that throws on a
// malformed answer) must not leave a refresh marked as running. The exception's text is
// left out, since it may quote the document it choked on, which can hold a secret.
util::Result<Credentials> RetrieveWithoutThrowing(CredentialsProvider& source,
                                                  const util::Context& ctx) {
  try {
    return source.Retrieve(ctx);
  } catch (...) {
    return util::Failf("the credential source failed with an unexpected exception");
  }
}

// Just the parts that the plain http check needs. SplitUrl lowercases both, so they can be
// compared exactly.
struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 addresses keep their brackets
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  for (char c : url.substr(0, sep)) {
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user info let through, "localhost:1@other" would be cut at its first colon and pass for
  // localhost, although the request goes to "other".
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user info
  // An IPv6 address has colons of its own, so its end is the bracket and not the first colon:
  // "[::1]:80" gives "[::1]".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(0, close + 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// Plain http is allowed only to addresses that cannot leave the machine or the task: the
// loopback, the ECS agent and the EKS pod identity agent.
bool IsAllowedHttpHost(const std::string& host) {
  // Compared as text, so another spelling of the same address, such as the long form of ::1, is
  // refused.
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "[fd00:ec2::23]") {
    return true;
  }
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

// Runs `inner` and keeps what it yields, renewing it before it expires.
class AssumeRoleFetch : public CredentialsProvider {
 public:
  // Keeps no credentials between calls: each Retrieve asks the base and then STS. The caching is
  // added by AssumeRoleProvider. An empty session name means that the default one is worked out at
  // each call.
  AssumeRoleFetch(std::string role_arn, std::shared_ptr<CredentialsProvider> base,
                  std::shared_ptr<StsClient> sts, std::string session_name)
      : role_arn_(std::move(role_arn)),
        base_(std::move(base)),
        sts_(std::move(sts)),
        session_name_(std::move(session_name)) {}

  util::Result<Credentials> Retrieve(const util::Context& ctx) override {
    // The base is asked again for each assumption, so keys that it has renewed in the meantime are
    // the ones that sign the call.
    auto base = base_->Retrieve(ctx);
    if (!base) {
      return util::Fail(util::Wrapf(base.error(), "cannot assume role {}: no base credentials: {}",
                                    role_arn_, base.error()));
    }
    std::string session = session_name_.empty() ? DefaultRoleSessionName() : session_name_;
    auto creds = sts_->AssumeRole(ctx, *base, role_arn_, session);
    if (!creds) {
      return util::Fail(
          util::Wrapf(creds.error(), "cannot assume role {}: {}", role_arn_, creds.error()));
    }
    creds->source = "AssumeRoleProvider";
    // Logs the key ID, which is no secret; the secret key and the session token stay out.
    VLOG(4, "Assumed role {} (access key {})", role_arn_, creds->access_key_id);
    return creds;
  }

 private:
  std::string role_arn_;
  std::shared_ptr<CredentialsProvider> base_;
  std::shared_ptr<StsClient> sts_;
  std::string session_name_;
};

}  // namespace

// Reads the JSON that the container endpoint and the instance metadata service answer with.
// `source` becomes the label on the result. AccessKeyId and SecretAccessKey must be non-empty
// text, the other members may be absent, and a member of the wrong type is an error even when it
// is optional.
util::Result<Credentials> ParseCredentialsDocument(std::string_view body, std::string source) {
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return util::Failf("the credentials document is not JSON");
  if (!json.is_object()) {
    return util::Failf("the credentials document is not a JSON object but {}", json.type_name());
  }
  auto code = TextMember(json, "Code");
  if (!code) return util::Fail(code.error());
  // A missing Code is fine. When there is one, it is looked at before the keys, so a reported
  // failure is not mistaken for a document with missing fields.
  if (*code && **code != "Success") {
    auto message = TextMember(json, "Message");
    if (!message) return util::Fail(message.error());
    return util::Failf("the credentials document reports {:?}: {}", **code, message->value_or(""));
  }
  auto id = RequiredTextMember(json, "AccessKeyId");
  if (!id) return util::Fail(id.error());
  auto secret = RequiredTextMember(json, "SecretAccessKey");
  if (!secret) return util::Fail(secret.error());
  auto token = TextMember(json, "Token");
  if (!token) return util::Fail(token.error());
  auto expiration = TextMember(json, "Expiration");
  if (!expiration) return util::Fail(expiration.error());

  Credentials creds{std::move(*id), std::move(*secret), token->value_or(""), std::nullopt,
                    std::move(source)};
  // Without an Expiration the credentials count as lasting, and CachingProvider will not renew
  // them. A date that cannot be read therefore fails the document instead of being ignored.
  if (*expiration && !(*expiration)->empty()) {
    auto t = ParseIso8601(**expiration);
    if (!t) return util::Fail(util::Wrapf(t.error(), "field \"Expiration\": {}", t.error()));
    creds.expiration = *t;
  }
  return creds;
}

// The environment is read at each call. The two halves fall back to their alternative names
// separately, so AWS_ACCESS_KEY_ID may pair with AWS_SECRET_KEY.
util::Result<Credentials> EnvProvider::Retrieve(const util::Context&) {
  std::string id = env_("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = env_("AWS_ACCESS_KEY");
  std::string secret = env_("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = env_("AWS_SECRET_KEY");
  // Half a pair is reported as NotConfigured just like none at all, so a stray variable leaves the
  // question to the sources after this one.
  if (id.empty() && secret.empty()) {
    return util::Fail(NotConfigured("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set"));
  }
  if (id.empty()) {
    return util::Fail(NotConfigured("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"));
  }
  if (secret.empty()) {
    return util::Fail(NotConfigured("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
  }
  return Credentials{std::move(id), std::move(secret), env_("AWS_SESSION_TOKEN"), std::nullopt,
                     "EnvProvider"};
}

WebIdentityProvider::WebIdentityProvider(std::shared_ptr<StsClient> sts, std::string token_file,
                                         std::string role_arn, std::string session_name)
    : sts_(std::move(sts)),
      token_file_(std::move(token_file)),
      role_arn_(std::move(role_arn)),
      session_name_(std::move(session_name)) {}

// The token file is read for each exchange, since the token is replaced in place while the process
// runs. The token itself proves the identity, so no base credentials are needed.
util::Result<Credentials> WebIdentityProvider::Retrieve(const util::Context& ctx) {
  auto token = ReadTokenFile(token_file_, "web identity token");
  if (!token) return util::Fail(token.error());
  std::string session = session_name_.empty() ? DefaultRoleSessionName() : session_name_;
  auto creds = sts_->AssumeRoleWithWebIdentity(ctx, role_arn_, session, *token);
  if (!creds) {
    return util::Fail(util::Wrapf(creds.error(),
                                  "cannot assume role {} with the web identity token {}: {}",
                                  role_arn_, token_file_, creds.error()));
  }
  creds->source = "WebIdentityProvider";
  VLOG(4, "Assumed role {} with a web identity (access key {})", role_arn_, creds->access_key_id);
  return creds;
}

ProfileProvider::ProfileProvider(SharedConfigPaths paths, std::string profile,
                                 std::shared_ptr<StsClient> sts, bool must_exist)
    : paths_(std::move(paths)),
      profile_(std::move(profile)),
      sts_(std::move(sts)),
      must_exist_(must_exist) {}

util::Result<Credentials> ProfileProvider::Retrieve(const util::Context& ctx) {
  // Whether the profile is a source at all is decided here, on the files as they are now;
  // Resolve reads them again, which is cheap next to the calls it may make.
  auto profile = LoadProfile(paths_, profile_);
  if (!profile) return util::Fail(profile.error());
  // An optional profile that is absent leaves the question to other sources. With must_exist_ the
  // code goes on to Resolve, whose error for the same absence is a plain failure and not
  // NotConfigured.
  if (!profile->found && !must_exist_) {
    return util::Fail(NotConfigured(fmt::format("profile {:?} is in neither {} nor {}", profile_,
                                                paths_.config_file, paths_.credentials_file)));
  }
  // Applies with must_exist_ too: a profile that was asked for by name may be there just to set a
  // region.
  if (profile->found && !HoldsCredentialSettings(*profile)) {
    return util::Fail(NotConfigured(fmt::format("profile {:?} holds no credentials", profile_)));
  }
  std::vector<std::string> visited;
  auto creds = Resolve(ctx, profile_, visited);
  // One label for whatever way Resolve took: static keys come back with an empty source, a web
  // identity with its own provider's label.
  if (creds) creds->source = "SharedConfigProvider";
  return creds;
}

// Finds the credentials of one profile, calling itself for a source_profile. For app -> middle ->
// base it goes down to base's static keys, assumes middle's role with them and then app's role
// with the result. The order of the checks below is the order of precedence. `visited` holds the
// names met so far in one Retrieve.
util::Result<Credentials> ProfileProvider::Resolve(const util::Context& ctx,
                                                   const std::string& name,
                                                   std::vector<std::string>& visited) {
  // For loop-a -> loop-b -> loop-a the third call finds its name here; without this the recursion
  // would not end.
  if (std::ranges::find(visited, name) != visited.end()) {
    return util::Failf("profile {:?}: source_profile chain loops back to it", name);
  }
  visited.push_back(name);
  auto profile = LoadProfile(paths_, name);
  if (!profile) return util::Fail(profile.error());
  // Someone refers to this profile, by name or as a source_profile, so its absence is a plain
  // failure.
  if (!profile->found) {
    return util::Failf("profile {:?} is in neither {} nor {}", name, paths_.config_file,
                       paths_.credentials_file);
  }
  const Profile& p = *profile;
  // Used both as the answer and as the base of a profile that is its own source. One key without
  // the other is an error.
  auto static_keys = [&]() -> util::Result<Credentials> {
    std::string id = p.Get("aws_access_key_id"), secret = p.Get("aws_secret_access_key");
    if (id.empty() || secret.empty()) {
      return util::Failf("profile {:?}: aws_access_key_id or aws_secret_access_key is missing",
                         name);
    }
    return Credentials{id, secret, p.Get("aws_session_token"), std::nullopt, ""};
  };
  std::string role_arn = p.Get("role_arn");
  std::string session = p.Get("role_session_name");
  if (session.empty()) session = DefaultRoleSessionName();

  // Comes before the static keys: a profile that has a role with a source and keys of its own
  // yields the role's credentials.
  if (!role_arn.empty() && !p.Get("source_profile").empty()) {
    // The profile's own name is already in `visited`, so sending it through Resolve would report a
    // loop.
    std::string source = p.Get("source_profile");
    // A profile may name itself as its source: its own keys then assume its role.
    auto base = source == name ? static_keys() : Resolve(ctx, source, visited);
    if (!base) return util::Fail(base.error());
    auto creds = sts_->AssumeRole(ctx, *base, role_arn, session);
    if (!creds) {
      return util::Fail(util::Wrapf(creds.error(), "profile {:?}: cannot assume role {}: {}", name,
                                    role_arn, creds.error()));
    }
    return creds;
  }
  // One key is enough to enter, so half a pair is reported as such instead of falling through to
  // the later settings.
  if (!p.Get("aws_access_key_id").empty() || !p.Get("aws_secret_access_key").empty()) {
    return static_keys();
  }
  // The refusals from here on come after the static keys, so a profile with usable keys is not
  // turned down for an unsupported setting next to them.
  if (!p.Get("credential_source").empty()) {
    return util::Failf(
        "profile {:?}: credential_source is not supported; use source_profile, or leave the "
        "profile out so that the environment, container or instance role is used",
        name);
  }
  if (!p.Get("web_identity_token_file").empty()) {
    if (role_arn.empty()) {
      return util::Failf("profile {:?}: web_identity_token_file needs role_arn", name);
    }
    // Lives for this one call. The token file is read inside it, and caching is left to whoever
    // wraps this provider.
    WebIdentityProvider web(sts_, p.Get("web_identity_token_file"), role_arn, session);
    return web.Retrieve(ctx);
  }
  if (!p.Get("sso_session").empty() || !p.Get("sso_start_url").empty()) {
    return util::Failf("profile {:?}: AWS IAM Identity Center (SSO) profiles are not supported",
                       name);
  }
  if (!p.Get("credential_process").empty()) {
    return util::Failf(
        "profile {:?}: credential_process is not supported; give static keys, role_arn with "
        "source_profile, or role_arn with web_identity_token_file",
        name);
  }
  if (!role_arn.empty()) {
    return util::Failf("profile {:?}: role_arn needs source_profile or web_identity_token_file",
                       name);
  }
  // Reached, for example, when a source_profile names a profile with only a region: Retrieve
  // checks just the first profile for credential settings.
  return util::Failf("profile {:?} holds no credentials", name);
}

// Works out where to ask and with which token. The relative variable wins over the full URL. With
// neither set the source is NotConfigured, but a full URL that is unusable is a plain failure, so
// the mistake is not hidden by a later source.
util::Result<ContainerEndpoint> ContainerEndpointFrom(const Environment& env) {
  ContainerEndpoint endpoint{"", env("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                             env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")};
  if (std::string relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !relative.empty()) {
    // Without the slash the path would run on from the address and become part of the host:
    // "creds" has to become "/creds".
    if (!relative.starts_with('/')) relative.insert(0, "/");
    endpoint.url = "http://169.254.170.2" + relative;
    return endpoint;
  }
  std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) {
    return util::Fail(NotConfigured(
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI are not "
        "set"));
  }
  auto parts = SplitUrl(full);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return util::Failf("AWS_CONTAINER_CREDENTIALS_FULL_URI {:?} is not an http or https URL", full);
  }
  // https may go to any host; plain http would carry the token and the credentials in clear text.
  if (parts->scheme == "http" && !IsAllowedHttpHost(parts->host)) {
    return util::Failf(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI {:?}: plain http is allowed only to a loopback "
        "address, 169.254.170.2 or the EKS pod identity agent (169.254.170.23, fd00:ec2::23)",
        full);
  }
  endpoint.url = full;
  return endpoint;
}

ContainerProvider::ContainerProvider(std::shared_ptr<http::HttpClient> http,
                                     ContainerEndpoint endpoint)
    : http_(std::move(http)), endpoint_(std::move(endpoint)) {}

util::Result<Credentials> ContainerProvider::Retrieve(const util::Context& ctx) {
  http::HttpRequest req;
  req.url = endpoint_.url;
  req.timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(2);
  // The answer holds credentials and the request the authorization token: no proxy sees them.
  req.direct = true;
  // Settled anew at each call. If a token file is named but is unreadable or empty, the call fails
  // instead of falling back to the variable.
  std::string token = endpoint_.token;
  // The file wins over the variable: the pod identity agent rotates the file's token.
  if (!endpoint_.token_file.empty()) {
    auto from_file = ReadTokenFile(endpoint_.token_file, "container authorization token");
    if (!from_file) return util::Fail(from_file.error());
    token = std::move(*from_file);
  }
  // A trailing line break in a file is already trimmed, so this catches one in the middle, or
  // anywhere in the variable. In a header value it would make the rest read as a further header
  // line.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return util::Failf("the container authorization token holds a line break");
  }
  if (!token.empty()) req.SetHeader("Authorization", token);

  // Only a starting value: the loop runs at least once and replaces it.
  util::Result<http::HttpResponse> response = util::Fail(util::Error("no attempt made"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    response = http_->Send(ctx, req);
    // No response, a 5xx and a 429 are worth another try. Other answers, such as a 401 for a wrong
    // token, would come back the same.
    bool transient = !response || response->status >= 500 || response->status == 429;
    // Pauses 100 ms after the first attempt and 200 ms after the second. When SleepFor returns
    // false the loop ends, and the last outcome is the one reported.
    if (!transient || attempt == 3 || !ctx.SleepFor(std::chrono::milliseconds(100 * attempt))) {
      break;
    }
  }
  if (!response) {
    return util::Fail(util::Wrapf(response.error(), "container credentials endpoint {}: {}",
                                  endpoint_.url, response.error()));
  }
  if (response->status != 200) {
    // The endpoint's error document carries a code and message but never credentials.
    return util::Failf("container credentials endpoint {}: status code {}{}", endpoint_.url,
                       response->status, ContainerErrorDetail(response->body));
  }
  auto creds = ParseCredentialsDocument(response->body, "ContainerProvider");
  if (!creds) {
    return util::Fail(util::Wrapf(creds.error(), "container credentials endpoint {}: {}",
                                  endpoint_.url, creds.error()));
  }
  return creds;
}

// Two steps, because the credentials are filed under the role's name. The name is asked for again
// at each call instead of being kept here.
util::Result<Credentials> ImdsCredentialsProvider::Retrieve(const util::Context& ctx) {
  auto role = imds_->GetIamRoleName(ctx);
  if (!role) return util::Fail(role.error());
  auto document = imds_->GetIamCredentialsDocument(ctx, *role);
  if (!document) return util::Fail(document.error());
  auto creds = ParseCredentialsDocument(*document, "EC2RoleProvider");
  if (!creds) {
    return util::Fail(
        util::Wrapf(creds.error(), "EC2 IMDS: credentials of role {}: {}", *role, creds.error()));
  }
  return creds;
}

CachingProvider::CachingProvider(std::shared_ptr<CredentialsProvider> inner)
    : CachingProvider(std::move(inner), Options()) {}

CachingProvider::CachingProvider(std::shared_ptr<CredentialsProvider> inner, Options options)
    : inner_(std::move(inner)), options_(std::move(options)) {}

// Whether the cached answer can be handed out without a refresh. Needs mu_ held, as does Valid.
bool CachingProvider::Fresh(Clock::time_point now) const {
  if (!cached_) return false;
  // Credentials without an expiration, such as static keys, are fetched once and kept.
  if (!cached_->expiration) return true;
  // After a failed refresh the old answer passes as fresh until retry_after_, so callers do not
  // each try again at once. It stops passing at its expiry, even if the pause is longer.
  if (retry_after_ && now < *retry_after_ && Valid(now)) return true;
  // With a window of 5 minutes and an expiry at 12:00 this holds until just before 11:55; from
  // then on a refresh is due while the old credentials still work.
  return now + options_.refresh_window < *cached_->expiration;
}

// The weaker test: inside the refresh window the credentials are no longer fresh but still usable,
// which is what a failed refresh falls back on.
bool CachingProvider::Valid(Clock::time_point now) const {
  return cached_ && (!cached_->expiration || now < *cached_->expiration);
}

// Marks a refresh as running for as long as it lives, and ends it on every way out of
// Retrieve, an exception included: the flag is cleared and the waiters are woken, so no
// caller ever waits for a refresh that nobody runs any more. Lives under `lock`, which it
// takes back if the refresh left it released.
class CachingProvider::RefreshInProgress {
 public:
  // Built with the lock held, so the flag is set before another caller can look at it. The
  // exception count is noted so that the destructor can tell an exception thrown since then from
  // one already in flight.
  RefreshInProgress(CachingProvider& cache, std::unique_lock<std::mutex>& lock)
      : cache_(cache), lock_(lock), exceptions_(std::uncaught_exceptions()) {
    cache_.refreshing_ = true;
  }
  RefreshInProgress(const RefreshInProgress&) = delete;
  RefreshInProgress& operator=(const RefreshInProgress&) = delete;
  ~RefreshInProgress() {
    if (!lock_.owns_lock()) lock_.lock();
    if (std::uncaught_exceptions() > exceptions_) {
      // The waiters must not take an older refresh's outcome for this one's.
      cache_.last_error_ = util::Error("refreshing AWS credentials failed unexpectedly");
      cache_.last_failure_was_leaders_context_ = false;
    }
    cache_.refreshing_ = false;
    // Waiters watch this number and not the flag: by the time one wakes up, the next refresh may
    // already have set the flag again.
    ++cache_.generation_;
    cache_.refreshed_.notify_all();
  }

 private:
  CachingProvider& cache_;
  std::unique_lock<std::mutex>& lock_;
  const int exceptions_;
};

// Callers share one refresh. Whoever finds the cache stale and nobody refreshing leaves the loop
// and fetches; the others wait and then take the new credentials, take over the error, or try
// themselves. The clock comes from the options, so a test can move it.
util::Result<Credentials> CachingProvider::Retrieve(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (Fresh(options_.now())) return *cached_;
    if (!refreshing_) break;
    uint64_t seen = generation_;
    auto done = [&] { return generation_ != seen; };
    // Ends when the generation moves on, when the caller's context is stopped or when its deadline
    // passes; false means that the refresh was still running.
    bool finished = ctx.HasDeadline()
                        ? refreshed_.wait_until(lock, ctx.stop_token(), ctx.deadline(), done)
                        : refreshed_.wait(lock, ctx.stop_token(), done);
    if (!finished) {
      // A caller out of time is still served if the current credentials have not expired.
      if (Valid(options_.now())) return *cached_;
      return util::Fail(util::Wrapf(ctx.Err(), "waiting for AWS credentials: {}", ctx.Err()));
    }
    // Holds after a successful refresh, and also after a failed one that kept valid credentials,
    // since that one set retry_after_.
    if (Fresh(options_.now())) return *cached_;
    // The refresh we waited for failed. If only because its caller gave up, try ourselves;
    // otherwise its error is ours too, rather than one more attempt per waiting caller.
    if (last_error_ && !last_failure_was_leaders_context_) return util::Fail(*last_error_);
  }

  // Declared after `lock` and so destroyed before it: the destructor still has a live lock to work
  // with, and return values that copy cached_ are built while the lock is held.
  RefreshInProgress refresh(*this, lock);
  lock.unlock();
  // Slow network calls run without the lock; other callers wait on refreshed_.
  auto fresh = RetrieveWithoutThrowing(*inner_, ctx);
  lock.lock();
  // Read after the fetch, which may have taken long enough for the old credentials to expire.
  auto now = options_.now();
  if (fresh) {
    // The old error and the retry pause go together with the old credentials, so that nobody is
    // handed a failure that is over.
    cached_ = *fresh;
    retry_after_.reset();
    last_error_.reset();
    return *fresh;
  }
  last_error_ = fresh.error();
  // If this caller's own context had ended, the failure says little about the source. A waiter
  // then goes round the loop, and the first one back becomes the next to refresh.
  last_failure_was_leaders_context_ = ctx.Done();
  // With the context ended no pause is set either, so the next caller may try at once. This caller
  // gets the error even though valid credentials remain.
  if (Valid(now) && !ctx.Done()) {
    retry_after_ = now + options_.retry_pause;
    LOG_WARNING("Could not refresh AWS credentials, using the current ones until they expire: {}",
                fresh.error());
    return *cached_;
  }
  return util::Fail(fresh.error());
}

// The cache owns the fetcher and runs with the default options. An error from the base or from STS
// is thus shared by the waiting callers like that of other cached sources.
AssumeRoleProvider::AssumeRoleProvider(std::string role_arn,
                                       std::shared_ptr<CredentialsProvider> base,
                                       std::shared_ptr<StsClient> sts, std::string session_name)
    : cache_(std::make_shared<AssumeRoleFetch>(std::move(role_arn), std::move(base), std::move(sts),
                                               std::move(session_name))) {}

util::Result<Credentials> AssumeRoleProvider::Retrieve(const util::Context& ctx) {
  return cache_.Retrieve(ctx);
}

}  // namespace vellomir::aws
