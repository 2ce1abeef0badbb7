// STS in its query form: POST / with a form body, XML answers, temporary credentials that
// the rest of the fake then accepts.
#include <fmt/format.h>

#include <charconv>

#include "test/fakes/fake_aws_server_impl.h"

namespace vellomir::fakes {
namespace {

// Answers role assumption requests posted as a form and picks the path by the Action field. Both
// supported actions check the version, then the shared parameters, then that the role is in
// roles_, and end in one lambda that gets credentials from Issue and writes the XML. They differ
// in how the caller is identified: Serve verifies a signature for AssumeRole, while the web
// identity action looks its token up in web_identity_tokens_. Any other action bypasses Serve and
// takes mu_ itself.
constexpr std::string_view kVersion = "2011-06-15";

Failure ValidationError(std::string message) {
  return {400, "ValidationError", std::move(message)};
}

// Keeps what follows the last slash, so a role path is dropped:
// "arn:aws:iam::123456789012:role/team/reader" gives "reader". Without a slash the whole string is
// returned.
std::string RoleName(std::string_view arn) {
  size_t slash = arn.rfind('/');
  return std::string(slash == std::string_view::npos ? arn : arn.substr(slash + 1));
}

// Checks the parameters both actions share; DurationSeconds lands in `duration`.
std::optional<Failure> CheckRoleParams(const std::map<std::string, std::string>& form,
                                       std::optional<std::chrono::seconds>& duration) {
  // The first missing name is the one reported, so RoleArn wins when both are absent. Later
  // form.at() calls for these two names rely on this loop, as at() throws on a missing key.
  for (const char* name : {"RoleArn", "RoleSessionName"}) {
    if (!form.contains(name)) {
      return ValidationError(fmt::format(
          "1 validation error detected: Value null at '{}' failed to satisfy constraint: Member "
          "must not be null",
          name));
    }
  }
  const std::string& session = form.at("RoleSessionName");
  if (session.size() < 2 || session.size() > 64) {
    return ValidationError(
        "1 validation error detected: Value at 'roleSessionName' failed to satisfy constraint: "
        "Member must have length between 2 and 64");
  }
  // When the field is absent `duration` stays unset, which lets the fallback lifetime given to
  // Issue apply.
  if (auto it = form.find("DurationSeconds"); it != form.end()) {
    int secs = 0;
    const std::string& v = it->second;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // "900" and "43200" pass. "899", "3600s" (p stops at the "s") and a number too large for int
    // all get the same answer, which quotes the text as sent.
    if (ec != std::errc() || p != v.data() + v.size() || secs < 900 || secs > 43200) {
      return ValidationError(fmt::format(
          "1 validation error detected: Value '{}' at 'durationSeconds' failed to satisfy "
          "constraint: Member must have value between 900 and 43200",
          v));
    }
    duration = std::chrono::seconds(secs);
  }
  // An empty result means the parameters are valid; a value is the error to send.
  return std::nullopt;
}

}  // namespace

void FakeAwsServer::Impl::RouteSts() {
  // Answers a successful AssumeRole* with the role user and fresh credentials.
  auto assumed = [this](httplib::Response& res, std::string_view action,
                        const std::map<std::string, std::string>& form,
                        std::optional<std::chrono::seconds> duration, std::string_view extra) {
    // Needs mu_ held, since Issue, NewRequestId and RandomString all draw on guarded state. Call
    // it only after CheckRoleParams has passed, because the form is read with at().
    IssuedCredentials c = Issue(duration, std::chrono::hours(1));
    const std::string& session = form.at("RoleSessionName");
    // Drawn once so that the header and the XML body carry the same ID.
    std::string request_id = NewRequestId();
    res.status = 200;
    res.set_header("x-amzn-RequestId", request_id);
    // Role name and session come from the client and are escaped, but `extra` goes in as it is and
    // must already be well-formed XML. Role "role/team/reader" with session "s1" in account
    // 123456789012 gives "arn:aws:sts::123456789012:assumed-role/reader/s1".
    res.set_content(
        fmt::format("<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
                    "  <{0}Result>\n{1}"
                    "    <AssumedRoleUser>\n"
                    "      <Arn>arn:aws:sts::{2}:assumed-role/{3}/{4}</Arn>\n"
                    "      <AssumedRoleId>AROA{5}:{4}</AssumedRoleId>\n"
                    "    </AssumedRoleUser>\n"
                    "    <Credentials>\n"
                    "      <AccessKeyId>{6}</AccessKeyId>\n"
                    "      <SecretAccessKey>{7}</SecretAccessKey>\n"
                    "      <SessionToken>{8}</SessionToken>\n"
                    "      <Expiration>{9}</Expiration>\n"
                    "    </Credentials>\n"
                    "  </{0}Result>\n"
                    "  <ResponseMetadata>\n    <RequestId>{10}</RequestId>\n  </ResponseMetadata>\n"
                    "</{0}Response>\n",
                    action, extra, account_id_, XmlEscape(RoleName(form.at("RoleArn"))),
                    XmlEscape(session), RandomString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 17),
                    c.access_key_id, c.secret_access_key, c.session_token,
                    FormatIso8601(c.expiration), request_id),
        "text/xml");
  };

  // `assumed` is captured by copy because this handler runs after RouteSts has returned; a
  // reference to the local lambda would dangle.
  server_.Post("/", [=, this](const httplib::Request& req, httplib::Response& res) {
    auto form = ParseForm(req.body);
    // A missing Action becomes an empty string, matches neither branch and ends in the
    // InvalidAction answer at the bottom.
    std::string action = form.contains("Action") ? form.at("Action") : "";
    // Only AssumeRoleWithWebIdentity goes unsigned: the token is its proof of identity.
    if (action == "AssumeRoleWithWebIdentity") {
      return Serve(kAssumeRoleWithWebIdentity, Shape::kSts, "", req, res, [&](const std::string&) {
        // Stored before any check in this handler, so a token is remembered even when the request
        // is then refused. A fault or throttle applied by Serve skips the handler and leaves the
        // previous value.
        if (form.contains("WebIdentityToken"))
          last_web_identity_token_ = form.at("WebIdentityToken");
        std::optional<std::chrono::seconds> duration;
        // operator[] adds an empty entry when Version is missing, so that case fails the
        // comparison too.
        if (form["Version"] != kVersion) {
          return WriteError(Shape::kSts, {400, "InvalidAction", "Unsupported Version"}, res);
        }
        if (auto bad = CheckRoleParams(form, duration)) return WriteError(Shape::kSts, *bad, res);
        // Tested before the role, so a bad token for an unknown role is reported as
        // InvalidIdentityToken and not as AccessDenied.
        if (!form.contains("WebIdentityToken") ||
            !web_identity_tokens_.contains(form.at("WebIdentityToken"))) {
          return WriteError(Shape::kSts,
                            {400, "InvalidIdentityToken",
                             "The web identity token that was passed could not be validated "
                             "by AWS. Get a new identity token from the identity provider and "
                             "then retry the request."},
                            res);
        }
        if (!roles_.contains(form.at("RoleArn"))) {
          return WriteError(
              Shape::kSts,
              {403, "AccessDenied", "Not authorized to perform sts:AssumeRoleWithWebIdentity"},
              res);
        }
        // These identity fields are fixed text and do not depend on the token that was sent.
        assumed(res, action, form, duration,
                "    <SubjectFromWebIdentityToken>system:serviceaccount:kube-system:"
                "vellomir-controller</SubjectFromWebIdentityToken>\n"
                "    <Audience>sts.amazonaws.com</Audience>\n"
                "    <Provider>oidc.eks.amazonaws.com</Provider>\n");
      });
    }
    if (action == "AssumeRole") {
      // Serve verifies the signature before this runs, so a badly signed request gets that error
      // even if its parameters are wrong as well. `key` is the access key ID that signed.
      return Serve(kAssumeRole, Shape::kSts, "sts", req, res, [&](const std::string& key) {
        std::optional<std::chrono::seconds> duration;
        if (form["Version"] != kVersion) {
          return WriteError(Shape::kSts, {400, "InvalidAction", "Unsupported Version"}, res);
        }
        if (auto bad = CheckRoleParams(form, duration)) return WriteError(Shape::kSts, *bad, res);
        if (!roles_.contains(form.at("RoleArn"))) {
          // The access key ID stands in the user name's place in this message.
          return WriteError(Shape::kSts,
                            {403, "AccessDenied",
                             fmt::format("User: arn:aws:iam::{}:user/{} is not authorized to "
                                         "perform: sts:AssumeRole on resource: {}",
                                         account_id_, key, form.at("RoleArn"))},
                            res);
        }
        assumed(res, action, form, duration, "");
      });
    }
    // WriteError draws a request ID and requests_ is guarded, so the lock must cover both. Since
    // Serve is not involved, such requests are not counted in calls_ and meet no latency or
    // injected fault.
    std::lock_guard lock(mu_);
    WriteError(Shape::kSts,
               {400, "InvalidAction",
                fmt::format("Could not find operation {} for version {}", action, form["Version"])},
               res);
    // The op is left empty because no known operation matched, yet the request still shows up in
    // the record.
    requests_.push_back({"", req.method, req.target, "", res.status});
  });
}

}  // namespace vellomir::fakes
