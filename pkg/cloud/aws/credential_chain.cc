/*
 * Finds the AWS credentials the process acts with by asking a list of sources in order and then
 * staying with the first one that answers. DefaultCredentialSources builds that list from the
 * environment, and NewDefaultCredentialsProvider puts the chain behind a cache. The kind of error
 * a source returns steers the walk: one made by NotConfigured() lets the next source be asked,
 * while another error ends it, except at the last source. The index of the chosen source is the
 * only state that changes, and a mutex guards it.
 */
#include "pkg/cloud/aws/credential_chain.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/log/log.h"

namespace vellomir::aws {

CredentialChain::CredentialChain(std::vector<Source> sources) : sources_(std::move(sources)) {}

util::Result<Credentials> CredentialChain::Retrieve(const util::Context& ctx) {
  std::optional<size_t> chosen;
  {
    // Only the index is read under the lock. The sources are asked without it, so a slow request
    // does not block other callers.
    std::lock_guard lock(mu_);
    chosen = chosen_;
  }
  if (chosen) {
    const Source& source = sources_[*chosen];
    auto creds = source.provider->Retrieve(ctx);
    // No other source is tried here, not even when this one now reports that it is not configured.
    if (!creds) return util::Fail(util::Wrapf(creds.error(), "{}: {}", source.name, creds.error()));
    return creds;
  }

  std::string reasons;
  for (size_t i = 0; i < sources_.size(); ++i) {
    const Source& source = sources_[i];
    auto creds = source.provider->Retrieve(ctx);
    if (creds) {
      std::lock_guard lock(mu_);
      // Several first callers may walk the list at once. The first to get here fixes the choice
      // and logs it; the others still return the credentials they obtained.
      if (!chosen_) {
        chosen_ = i;
        LOG_INFO("Using AWS credentials from {} (access key {})", source.name,
                 creds->access_key_id);
      }
      return creds;
    }
    // The last source has nothing after it to fall through to, so its failure joins the collected
    // reasons whatever its kind.
    const bool last = i + 1 == sources_.size();
    if (!last && !util::Is(creds.error(), ErrCredentialSourceNotConfigured)) {
      // The environment asks for this source: falling through would quietly act as another
      // identity, perhaps for the life of the process.
      return util::Fail(util::Wrapf(creds.error(), "{} is configured but failed: {}", source.name,
                                    creds.error()));
    }
    VLOG(4, "No AWS credentials from {}: {}", source.name, creds.error());
    reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", source.name, creds.error());
    // Once the context has ended, the remaining sources are not asked, and the final error lists
    // only those tried so far.
    if (ctx.Done()) break;
  }
  return util::Failf("no valid AWS credentials found; tried, in order: {}", reasons);
}

util::Result<std::vector<CredentialChain::Source>> DefaultCredentialSources(
    const DefaultChainOptions& options) {
  const Environment& env = options.env;
  std::shared_ptr<StsClient> sts = options.sts;
  if (!sts) {
    auto made = NewStsClient(options.http, options.region);
    if (!made)
      return util::Fail(
          util::Wrapf(made.error(), "cannot set up the STS client: {}", made.error()));
    sts = *made;
  }
  std::vector<CredentialChain::Source> sources;
  sources.push_back({"environment variables", std::make_shared<EnvProvider>(env)});

  std::string token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
  std::string role_arn = env("AWS_ROLE_ARN");
  // As in the AWS SDKs, the token file is what configures web identity: a role ARN alone
  // may be meant for something else.
  std::shared_ptr<CredentialsProvider> web;
  if (!token_file.empty() && !role_arn.empty()) {
    web = std::make_shared<WebIdentityProvider>(sts, token_file, role_arn,
                                                env("AWS_ROLE_SESSION_NAME"));
  } else if (!token_file.empty()) {
    // A plain message, not NotConfigured(), so the chain stops here with this error. The opposite
    // case below, a role ARN without a token file, lets the chain go on.
    web = std::make_shared<UnavailableProvider>(
        "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
  } else if (!role_arn.empty()) {
    web = std::make_shared<UnavailableProvider>(
        NotConfigured("AWS_ROLE_ARN is set but AWS_WEB_IDENTITY_TOKEN_FILE is not"));
  } else {
    web = std::make_shared<UnavailableProvider>(
        NotConfigured("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not set"));
  }
  sources.push_back({"web identity", std::move(web)});

  std::string profile = ProfileNameFrom(env);
  // Tells a profile the user asked for from a default name, because only the former has to exist.
  const bool profile_named = !env("AWS_PROFILE").empty();
  sources.push_back(
      {fmt::format("shared config profile {:?}", profile),
       std::make_shared<ProfileProvider>(SharedConfigPathsFrom(env), profile, sts, profile_named)});

  auto container = ContainerEndpointFrom(env);
  if (container) {
    sources.push_back(
        {"container credentials", std::make_shared<ContainerProvider>(options.http, *container)});
  } else {
    // The error is handed over unchanged, so its kind still decides whether the chain moves on or
    // stops at this source.
    sources.push_back(
        {"container credentials", std::make_shared<UnavailableProvider>(container.error())});
  }

  std::shared_ptr<ImdsClient> imds = options.imds;
  if (!imds) imds = std::make_shared<ImdsClient>(options.http, ImdsOptionsFrom(env));
  sources.push_back({"EC2 instance role", std::make_shared<ImdsCredentialsProvider>(imds)});
  return sources;
}

util::Result<std::shared_ptr<CredentialsProvider>> NewDefaultCredentialsProvider(
    DefaultChainOptions options) {
  // Building the list asks no source for credentials; that first happens when Retrieve is called
  // on the result.
  auto sources = DefaultCredentialSources(options);
  if (!sources) return util::Fail(sources.error());
  auto chain = std::make_shared<CredentialChain>(std::move(*sources));
  return std::make_shared<CachingProvider>(std::move(chain));
}

}  // namespace vellomir::aws
