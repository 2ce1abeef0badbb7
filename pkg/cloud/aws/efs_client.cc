/*
 * Makes typed calls to the Amazon EFS REST API for access points, file systems and mount targets.
 * Each client method builds a URL and, for creation, a JSON body, passes the request through Send
 * to the shared ApiCaller, and turns the response body into a result struct; deletion ignores the
 * body. Parsing goes through ParseAnswer, which gives one Reader to the nested Read functions;
 * they keep running after a bad member, and the Reader's first recorded problem turns the whole
 * answer into an error. The ToString overloads are separate from the wire format and build
 * one-line text for the inputs and outputs through Fields.
 */
#include "pkg/cloud/aws/efs_client.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/util/error.h"

namespace vellomir::aws {
namespace {

using nlohmann::json;

// Joined directly between endpoint_ and the resource path, so the leading slash is needed here;
// the constructor strips trailing slashes from the endpoint so that the join never doubles them.
constexpr std::string_view kApiVersion = "/2015-02-01";
// Appears in error text and is the caller's service id; it is not the name used for signing.
constexpr char kServiceId[] = "EFS";
// AWS request signatures cover the service name, so this has to match the name the service signs
// under, which differs from kServiceId.
constexpr char kSigningName[] = "elasticfilesystem";

// ---------------------------------------------------------------------------------------
// Reading answers. The service's answers are trusted to be JSON but not to be complete or
// well-typed; every member is checked before use and the first problem names its path.

class Reader {
 public:
  // Fail always stores non-empty text, so an empty problem_ is the whole success state and no
  // separate flag is needed.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Keeps only the first problem. The Read functions carry on after a failure, and whatever they
  // report later must not hide the original cause.
  void Fail(std::string_view path, std::string_view what) {
    if (problem_.empty()) problem_ = fmt::format("member {}: {}", path, what);
  }

  // The member `name` of `obj`, or nullptr when absent or null.
  static const json* Find(const json& obj, std::string_view name) {
    // On a JSON value that is not an object, find() gives end(), so this reports absence instead
    // of throwing.
    auto it = obj.find(name);
    // The pointer refers into the parsed document and is valid only while that document lives and
    // is not modified.
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }

  // An absent or null member leaves `out` as it was and is no failure; only a value of another
  // type fails.
  void String(const json& obj, std::string_view path, std::string_view name,
              std::optional<std::string>& out) {
    const json* v = Find(obj, name);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(Join(path, name), "expected a string");
    out = v->get<std::string>();
  }
  void RequiredString(const json& obj, std::string_view path, std::string_view name,
                      std::string& out) {
    std::optional<std::string> v;
    String(obj, path, name, v);
    // This is also reached when the member has the wrong type. Missing then adds nothing, because
    // String has already recorded the more exact problem.
    if (!v) return Missing(obj, path, name);
    out = std::move(*v);
  }

  void Int(const json& obj, std::string_view path, std::string_view name,
           std::optional<int64_t>& out) {
    const json* v = Find(obj, name);
    // A present member of the wrong type sets `out` to nullopt, whereas String and Bool leave it
    // untouched in that case.
    if (v != nullptr) out = IntValue(*v, Join(path, name));
  }
  // `v` as a signed 64-bit integer, or nullopt after failing with `at`.
  std::optional<int64_t> IntValue(const json& v, std::string_view at) {
    // The unsigned test must come first: the parser stores non-negative integers as unsigned, and
    // is_number_integer() is true for those as well. So 1000 takes this branch, -1 takes the one
    // below, and 9223372036854775808, one above INT64_MAX, fails here instead of wrapping to a
    // negative number.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        Fail(at, "integer out of range");
        return std::nullopt;
      }
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    // Floating-point values end up here even when they are whole, so 1.0 and 1e3 are both refused.
    Fail(at, "expected an integer");
    return std::nullopt;
  }
  // On failure `out` keeps its earlier value; callers rely on the Reader's state, not on the
  // number, to know whether it was read.
  void RequiredInt(const json& obj, std::string_view path, std::string_view name, int64_t& out) {
    std::optional<int64_t> v;
    Int(obj, path, name, v);
    if (!v) return Missing(obj, path, name);
    out = *v;
  }

  void Bool(const json& obj, std::string_view path, std::string_view name,
            std::optional<bool>& out) {
    const json* v = Find(obj, name);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(Join(path, name), "expected a boolean");
    out = v->get<bool>();
  }

  // Calls `each(element, element_path)` for every element of the array member `name`.
  template <class F>
  void Array(const json& obj, std::string_view path, std::string_view name, F each) {
    const json* v = Find(obj, name);
    if (v == nullptr) return;
    const std::string at = Join(path, name);
    if (!v->is_array()) return Fail(at, "expected a list");
    // The loop stops at the first problem, and an earlier problem anywhere in the document means
    // no element is visited. Element paths carry the index, as in AccessPoints[2].Tags[0].
    for (size_t i = 0; i < v->size() && ok(); ++i) each((*v)[i], fmt::format("{}[{}]", at, i));
  }

  // The object member `name`, or nullptr when absent (or not an object, which fails).
  const json* Object(const json& obj, std::string_view path, std::string_view name) {
    // A null return can mean either absent or of the wrong type. Callers treat both as "no value",
    // and the recorded problem tells them apart in the end.
    const json* v = Find(obj, name);
    if (v != nullptr && !v->is_object()) {
      Fail(Join(path, name), "expected an object");
      return nullptr;
    }
    return v;
  }
  // Whether an array element is an object (failing when not).
  bool IsObject(const json& v, std::string_view path) {
    if (!v.is_object()) Fail(path, "expected an object");
    // Returns the state of the whole Reader, not just of this check. Inside an Array callback the
    // two agree, since Array calls it only while ok() holds.
    return ok();
  }

  // An empty path stands for the document root: "" and "Tags" give "Tags", while "AccessPoints[0]"
  // and "Tags" give "AccessPoints[0].Tags".
  static std::string Join(std::string_view path, std::string_view name) {
    return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
  }

 private:
  // Called whenever a required value was not obtained, but reports only a member that is really
  // absent or null; a wrong type has been reported by then.
  void Missing(const json& obj, std::string_view path, std::string_view name) {
    if (ok() && Find(obj, name) == nullptr) Fail(Join(path, name), "missing");
  }

  // Text of the first failure, including the member's path. It is never cleared, so a Reader
  // serves a single document.
  std::string problem_;
};

// Gives an empty list when "Tags" is absent or null. A tag lacking its key or value is still
// appended, but the recorded problem makes ParseAnswer drop the entire result.
std::vector<Tag> ReadTags(Reader& r, const json& obj, std::string_view path) {
  std::vector<Tag> tags;
  r.Array(obj, path, "Tags", [&](const json& e, const std::string& at) {
    if (!r.IsObject(e, at)) return;
    Tag t;
    r.RequiredString(e, at, "Key", t.key);
    r.RequiredString(e, at, "Value", t.value);
    tags.push_back(std::move(t));
  });
  return tags;
}

// The user as a whole is optional, but once the object is present both Uid and Gid are required,
// so a half-filled identity is an error and not a default.
std::optional<PosixUser> ReadPosixUser(Reader& r, const json& obj, std::string_view path) {
  const json* u = r.Object(obj, path, "PosixUser");
  if (u == nullptr) return std::nullopt;
  const std::string at = Reader::Join(path, "PosixUser");
  PosixUser user;
  r.RequiredInt(*u, at, "Uid", user.uid);
  r.RequiredInt(*u, at, "Gid", user.gid);
  r.Array(*u, at, "SecondaryGids", [&](const json& e, const std::string& eat) {
    // The if tests whether a number was read, not its value, so group 0 is kept. A null element
    // fails as "expected an integer", because IntValue does not go through Find.
    if (auto gid = r.IntValue(e, eat)) user.secondary_gids.push_back(*gid);
  });
  return user;
}

// Path and CreationInfo may each be absent on their own; if CreationInfo is present, all three of
// its members are required.
std::optional<RootDirectory> ReadRootDirectory(Reader& r, const json& obj, std::string_view path) {
  const json* d = r.Object(obj, path, "RootDirectory");
  if (d == nullptr) return std::nullopt;
  const std::string at = Reader::Join(path, "RootDirectory");
  RootDirectory dir;
  r.String(*d, at, "Path", dir.path);
  if (const json* c = r.Object(*d, at, "CreationInfo")) {
    const std::string cat = Reader::Join(at, "CreationInfo");
    CreationInfo info;
    r.RequiredInt(*c, cat, "OwnerUid", info.owner_uid);
    r.RequiredInt(*c, cat, "OwnerGid", info.owner_gid);
    r.RequiredString(*c, cat, "Permissions", info.permissions);
    dir.creation_info = std::move(info);
  }
  return dir;
}

// No direct member is required here, so a missing one becomes nullopt or an empty tag list.
// Failures come only from wrong types or from incomplete nested objects. `path` is empty for a
// creation answer and an indexed element for a listing.
AccessPointDescription ReadAccessPoint(Reader& r, const json& obj, std::string_view path) {
  AccessPointDescription ap;
  r.String(obj, path, "ClientToken", ap.client_token);
  r.String(obj, path, "Name", ap.name);
  ap.tags = ReadTags(r, obj, path);
  r.String(obj, path, "AccessPointId", ap.access_point_id);
  r.String(obj, path, "AccessPointArn", ap.access_point_arn);
  r.String(obj, path, "FileSystemId", ap.file_system_id);
  ap.posix_user = ReadPosixUser(r, obj, path);
  ap.root_directory = ReadRootDirectory(r, obj, path);
  r.String(obj, path, "OwnerId", ap.owner_id);
  r.String(obj, path, "LifeCycleState", ap.life_cycle_state);
  return ap;
}

// Every scalar is optional, so callers must be ready for nullopt even in fields such as the file
// system id.
FileSystemDescription ReadFileSystem(Reader& r, const json& obj, std::string_view path) {
  FileSystemDescription fs;
  r.String(obj, path, "OwnerId", fs.owner_id);
  r.String(obj, path, "CreationToken", fs.creation_token);
  r.String(obj, path, "FileSystemId", fs.file_system_id);
  r.String(obj, path, "FileSystemArn", fs.file_system_arn);
  r.String(obj, path, "LifeCycleState", fs.life_cycle_state);
  r.String(obj, path, "Name", fs.name);
  r.Int(obj, path, "NumberOfMountTargets", fs.number_of_mount_targets);
  r.String(obj, path, "PerformanceMode", fs.performance_mode);
  r.String(obj, path, "ThroughputMode", fs.throughput_mode);
  r.Bool(obj, path, "Encrypted", fs.encrypted);
  r.String(obj, path, "AvailabilityZoneName", fs.availability_zone_name);
  r.String(obj, path, "AvailabilityZoneId", fs.availability_zone_id);
  fs.tags = ReadTags(r, obj, path);
  return fs;
}

// As with the other descriptions, an absent member stays nullopt and only a wrongly typed one
// fails the answer.
MountTargetDescription ReadMountTarget(Reader& r, const json& obj, std::string_view path) {
  MountTargetDescription mt;
  r.String(obj, path, "OwnerId", mt.owner_id);
  r.String(obj, path, "MountTargetId", mt.mount_target_id);
  r.String(obj, path, "FileSystemId", mt.file_system_id);
  r.String(obj, path, "SubnetId", mt.subnet_id);
  r.String(obj, path, "LifeCycleState", mt.life_cycle_state);
  r.String(obj, path, "IpAddress", mt.ip_address);
  r.String(obj, path, "NetworkInterfaceId", mt.network_interface_id);
  r.String(obj, path, "AvailabilityZoneId", mt.availability_zone_id);
  r.String(obj, path, "AvailabilityZoneName", mt.availability_zone_name);
  r.String(obj, path, "VpcId", mt.vpc_id);
  return mt;
}

// Parses a 2xx answer's body as a JSON object and hands it to `read`.
template <class T, class F>
util::Result<T> ParseAnswer(std::string_view operation, std::string_view body, F read) {
  // With exceptions turned off, malformed input, including an empty body, yields a discarded value
  // that has to be checked before anything else.
  auto doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    // The error quotes at most 80 bytes of the body. Bytes outside printable ASCII become spaces,
    // so line breaks or a cut multi-byte character cannot garble the message; the reported size is
    // still that of the full body.
    std::string start(body.substr(0, 80));
    for (char& c : start) {
      // Where char is signed, a byte such as 0xC3 is negative; the cast gives both comparisons its
      // value from 0 to 255.
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f) c = ' ';
    }
    return util::Failf("could not read the {} answer: {} ({} bytes starting {:?})", operation,
                       doc.is_discarded() ? "not valid JSON" : "not a JSON object", body.size(),
                       start);
  }
  Reader r;
  T out = read(r, doc);
  // `out` may be partly filled at this point, so the Reader must be checked before it is returned.
  if (!r.ok()) return util::Failf("could not read the {} answer: {}", operation, r.problem());
  return out;
}

// ---------------------------------------------------------------------------------------
// Requests.

void AddQuery(std::string& url, std::string_view name, const std::optional<std::string>& v) {
  // nullopt leaves the parameter out, while an empty string is still sent as "name=".
  if (!v) return;
  // The first parameter added gets '?' and later ones '&', giving for example
  // /access-points?FileSystemId=fs-1&MaxResults=10. Encoded values cannot contain a raw '?', so
  // they do not disturb this test.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += name;
  url += '=';
  url += efs_wire::PercentEncode(*v);
}
void AddQuery(std::string& url, std::string_view name, const std::optional<int32_t>& v) {
  // The explicit optional<std::string> selects the overload above, which then does the joining and
  // encoding.
  if (v) AddQuery(url, name, std::optional<std::string>(std::to_string(*v)));
}

http::HttpRequest GetRequest(std::string url) {
  http::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  return req;
}

// Used for checks made before any request is sent. For a creation without a token the text is
// "operation error EFS: CreateAccessPoint, missing required field
// CreateAccessPointInput.ClientToken".
util::Error MissingField(std::string_view operation, std::string_view field) {
  return util::Errorf("operation error {}: {}, missing required field {}Input.{}", kServiceId,
                      operation, operation, field);
}

// ---------------------------------------------------------------------------------------
// One-line record text.

class Fields {
 public:
  template <class T>
  Fields& Add(std::string_view name, const T& v) {
    // out_ starts as "{", so a size above 1 means a field has already been written and a space is
    // due.
    out_ += out_.size() > 1 ? " " : "";
    out_ += name;
    out_ += ':';
    Append(v);
    return *this;
  }
  // The closing brace goes on the returned copy, not on out_.
  std::string Done() { return out_ + "}"; }

 private:
  template <class T>
  void Append(const T& v) {
    // The order of the branches matters: bool is also an arithmetic type and would print as 1 or 0
    // if it reached std::to_string. Types that match none of these need a ToString overload, which
    // is how records nest.
    if constexpr (std::is_same_v<T, std::string>) {
      out_ += v;
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
      out_ += std::to_string(v);
    } else {
      out_ += ToString(v);
    }
  }
  // Unwraps and dispatches again, so an optional record prints like a plain one. "<nil>" keeps an
  // unset value distinct from an empty string, which prints nothing after the colon.
  template <class T>
  void Append(const std::optional<T>& v) {
    if (v) {
      Append(*v);
    } else {
      out_ += "<nil>";
    }
  }
  // Elements are separated by single spaces: 10 and 20 give [10 20], and an empty list gives [].
  template <class T>
  void Append(const std::vector<T>& v) {
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ' ';
      Append(v[i]);
    }
    out_ += ']';
  }

  std::string out_ = "{";
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Wire format

namespace efs_wire {

// Leaves only letters, digits and - . _ ~ as they are and encodes all else byte by byte, so "a/b
// c" becomes "a%2Fb%20c". Since '/' is encoded too, the result can serve as a single path segment
// as well as a query value.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Without the cast, a byte above 0x7F could be negative where char is signed, and the shift
    // below would index outside kHex.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      // High half first: '/' is 0x2F, which gives '2' and then 'F'.
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

std::string CreateAccessPointBody(const CreateAccessPointInput& in) {
  json j = json::object();
  // EfsClient::CreateAccessPoint refuses an empty token before it gets here, so this omission
  // matters only when the function is called on its own.
  if (!in.client_token.empty()) j["ClientToken"] = in.client_token;
  j["FileSystemId"] = in.file_system_id;
  if (in.posix_user) {
    // A braced list of pairs that start with a string becomes a JSON object, not an array of
    // arrays.
    json u = {{"Uid", in.posix_user->uid}, {"Gid", in.posix_user->gid}};
    if (!in.posix_user->secondary_gids.empty()) u["SecondaryGids"] = in.posix_user->secondary_gids;
    j["PosixUser"] = std::move(u);
  }
  if (in.root_directory) {
    // Starts as an object, not the default null, so a root directory with neither path nor
    // creation info is sent as {} instead of null.
    json d = json::object();
    if (in.root_directory->path) d["Path"] = *in.root_directory->path;
    if (const auto& c = in.root_directory->creation_info) {
      d["CreationInfo"] = {
          {"OwnerUid", c->owner_uid}, {"OwnerGid", c->owner_gid}, {"Permissions", c->permissions}};
    }
    j["RootDirectory"] = std::move(d);
  }
  if (!in.tags.empty()) {
    json tags = json::array();
    // Each tag becomes its own object with a Key and a Value member, the same shape that ReadTags
    // expects in answers.
    for (const auto& t : in.tags) tags.push_back({{"Key", t.key}, {"Value", t.value}});
    j["Tags"] = std::move(tags);
  }
  // Invalid UTF-8 in a value (a tag from the command line) is replaced rather than thrown.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The answer is itself the access point, with no wrapper, so it is read from the root and problems
// name members without a prefix.
util::Result<CreateAccessPointOutput> ParseCreateAccessPoint(std::string_view body) {
  return ParseAnswer<CreateAccessPointOutput>(
      "CreateAccessPoint", body,
      [](Reader& r, const json& doc) { return ReadAccessPoint(r, doc, ""); });
}

// Reads one page. An absent "AccessPoints" member gives an empty list, not an error, and the token
// is handed to the caller, since nothing here fetches further pages.
util::Result<DescribeAccessPointsOutput> ParseDescribeAccessPoints(std::string_view body) {
  return ParseAnswer<DescribeAccessPointsOutput>(
      "DescribeAccessPoints", body, [](Reader& r, const json& doc) {
        DescribeAccessPointsOutput out;
        r.Array(doc, "", "AccessPoints", [&](const json& e, const std::string& at) {
          if (r.IsObject(e, at)) out.access_points.push_back(ReadAccessPoint(r, e, at));
        });
        r.String(doc, "", "NextToken", out.next_token);
        return out;
      });
}

// Marker and NextMarker are kept as separate members; to continue a listing, the caller passes a
// marker in the next input.
util::Result<DescribeFileSystemsOutput> ParseDescribeFileSystems(std::string_view body) {
  return ParseAnswer<DescribeFileSystemsOutput>(
      "DescribeFileSystems", body, [](Reader& r, const json& doc) {
        DescribeFileSystemsOutput out;
        r.Array(doc, "", "FileSystems", [&](const json& e, const std::string& at) {
          if (r.IsObject(e, at)) out.file_systems.push_back(ReadFileSystem(r, e, at));
        });
        r.String(doc, "", "Marker", out.marker);
        r.String(doc, "", "NextMarker", out.next_marker);
        return out;
      });
}

// Follows the same pattern as the file system listing: the first bad element ends the loop and
// fails the whole page.
util::Result<DescribeMountTargetsOutput> ParseDescribeMountTargets(std::string_view body) {
  return ParseAnswer<DescribeMountTargetsOutput>(
      "DescribeMountTargets", body, [](Reader& r, const json& doc) {
        DescribeMountTargetsOutput out;
        r.Array(doc, "", "MountTargets", [&](const json& e, const std::string& at) {
          if (r.IsObject(e, at)) out.mount_targets.push_back(ReadMountTarget(r, e, at));
        });
        r.String(doc, "", "Marker", out.marker);
        r.String(doc, "", "NextMarker", out.next_marker);
        return out;
      });
}

}  // namespace efs_wire

// ---------------------------------------------------------------------------------------
// EfsClient

EfsClient::EfsClient(std::shared_ptr<http::HttpClient> http,
                     std::shared_ptr<CredentialsProvider> credentials, std::string region,
                     std::string endpoint, SleepFunc sleep)
    : caller_(std::move(http), std::move(credentials),
              ApiCaller::Service{
                  .id = kServiceId, .signing_name = kSigningName, .region = std::move(region)},
              std::move(sleep)),
      endpoint_(std::move(endpoint)),
      default_retryer_(std::make_shared<StandardRetryer>()) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// The common path of all operations. Options run in the order given, so a later one overrides an
// earlier one, and empty ones are skipped.
util::Result<http::HttpResponse> EfsClient::Send(const util::Context& ctx,
                                                 std::string_view operation,
                                                 http::HttpRequest request,
                                                 const std::vector<CallOption>& opts) {
  CallOptions options{.retryer = default_retryer_};
  for (const auto& opt : opts) {
    if (opt) opt(options);
  }
  // An option may have reset the retryer to null; falling back to the default keeps the
  // dereference below valid.
  std::shared_ptr<Retryer> retryer = options.retryer ? options.retryer : default_retryer_;
  request.SetHeader("User-Agent", "vellomir");
  return caller_.Call(ctx, operation, request, *retryer, options.answer_codes);
}

util::Result<CreateAccessPointOutput> EfsClient::CreateAccessPoint(
    const util::Context& ctx, const CreateAccessPointInput& in,
    const std::vector<CallOption>& opts) {
  // Required fields are checked before any network traffic, token first, so with both empty the
  // error names ClientToken. EFS uses the token to recognise a repeated creation, which matters
  // because the call goes out with a retryer.
  if (in.client_token.empty()) return util::Fail(MissingField("CreateAccessPoint", "ClientToken"));
  if (in.file_system_id.empty()) {
    return util::Fail(MissingField("CreateAccessPoint", "FileSystemId"));
  }
  http::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}{}/access-points", endpoint_, kApiVersion);
  req.body = efs_wire::CreateAccessPointBody(in);
  req.SetHeader("Content-Type", "application/json");
  auto resp = Send(ctx, "CreateAccessPoint", std::move(req), opts);
  if (!resp) return util::Fail(resp.error());
  return efs_wire::ParseCreateAccessPoint(resp->body);
}

util::Result<DeleteAccessPointOutput> EfsClient::DeleteAccessPoint(
    const util::Context& ctx, const DeleteAccessPointInput& in,
    const std::vector<CallOption>& opts) {
  // With an empty id the URL would end in "/access-points/" and name no particular access point,
  // so it is refused here.
  if (in.access_point_id.empty()) {
    return util::Fail(MissingField("DeleteAccessPoint", "AccessPointId"));
  }
  http::HttpRequest req;
  req.method = "DELETE";
  // Encoding the id keeps a '/' or '?' inside it from changing which resource the URL names.
  req.url = fmt::format("{}{}/access-points/{}", endpoint_, kApiVersion,
                        efs_wire::PercentEncode(in.access_point_id));
  auto resp = Send(ctx, "DeleteAccessPoint", std::move(req), opts);
  if (!resp) return util::Fail(resp.error());
  // Success carries no data, so the response body is not looked at.
  return DeleteAccessPointOutput{};
}

util::Result<DescribeAccessPointsOutput> EfsClient::DescribeAccessPoints(
    const util::Context& ctx, const DescribeAccessPointsInput& in,
    const std::vector<CallOption>& opts) {
  // Filters are all optional and go out only when set; with none set the URL has no query at all.
  // One call makes one request for one page.
  std::string url = fmt::format("{}{}/access-points", endpoint_, kApiVersion);
  AddQuery(url, "AccessPointId", in.access_point_id);
  AddQuery(url, "FileSystemId", in.file_system_id);
  AddQuery(url, "MaxResults", in.max_results);
  AddQuery(url, "NextToken", in.next_token);
  auto resp = Send(ctx, "DescribeAccessPoints", GetRequest(url), opts);
  if (!resp) return util::Fail(resp.error());
  return efs_wire::ParseDescribeAccessPoints(resp->body);
}

util::Result<DescribeFileSystemsOutput> EfsClient::DescribeFileSystems(
    const util::Context& ctx, const DescribeFileSystemsInput& in,
    const std::vector<CallOption>& opts) {
  // This listing pages with Marker and MaxItems, not with the NextToken and MaxResults of access
  // points.
  std::string url = fmt::format("{}{}/file-systems", endpoint_, kApiVersion);
  AddQuery(url, "CreationToken", in.creation_token);
  AddQuery(url, "FileSystemId", in.file_system_id);
  AddQuery(url, "Marker", in.marker);
  AddQuery(url, "MaxItems", in.max_items);
  auto resp = Send(ctx, "DescribeFileSystems", GetRequest(url), opts);
  if (!resp) return util::Fail(resp.error());
  return efs_wire::ParseDescribeFileSystems(resp->body);
}

util::Result<DescribeMountTargetsOutput> EfsClient::DescribeMountTargets(
    const util::Context& ctx, const DescribeMountTargetsInput& in,
    const std::vector<CallOption>& opts) {
  // No check is made here that a filter is set; an error from Send is returned unchanged.
  std::string url = fmt::format("{}{}/mount-targets", endpoint_, kApiVersion);
  AddQuery(url, "AccessPointId", in.access_point_id);
  AddQuery(url, "FileSystemId", in.file_system_id);
  AddQuery(url, "Marker", in.marker);
  AddQuery(url, "MaxItems", in.max_items);
  AddQuery(url, "MountTargetId", in.mount_target_id);
  auto resp = Send(ctx, "DescribeMountTargets", GetRequest(url), opts);
  if (!resp) return util::Fail(resp.error());
  return efs_wire::ParseDescribeMountTargets(resp->body);
}

// ---------------------------------------------------------------------------------------
// Record text

std::string ToString(const Tag& v) {
  // A tag with key "env" and value "dev" gives {Key:env Value:dev}.
  return Fields().Add("Key", v.key).Add("Value", v.value).Done();
}

std::string ToString(const PosixUser& v) {
  // Gid comes before Uid here, unlike the order in the request body. With no secondary groups the
  // text ends in SecondaryGids:[].
  return Fields().Add("Gid", v.gid).Add("Uid", v.uid).Add("SecondaryGids", v.secondary_gids).Done();
}

std::string ToString(const CreationInfo& v) {
  return Fields()
      .Add("OwnerGid", v.owner_gid)
      .Add("OwnerUid", v.owner_uid)
      .Add("Permissions", v.permissions)
      .Done();
}

std::string ToString(const RootDirectory& v) {
  // Shows nesting through optionals: with only a path of /data the text is {CreationInfo:<nil>
  // Path:/data}.
  return Fields().Add("CreationInfo", v.creation_info).Add("Path", v.path).Done();
}

std::string ToString(const AccessPointDescription& v) {
  // Fields are listed by name in alphabetical order, not in the order ReadAccessPoint reads them.
  return Fields()
      .Add("AccessPointArn", v.access_point_arn)
      .Add("AccessPointId", v.access_point_id)
      .Add("ClientToken", v.client_token)
      .Add("FileSystemId", v.file_system_id)
      .Add("LifeCycleState", v.life_cycle_state)
      .Add("Name", v.name)
      .Add("OwnerId", v.owner_id)
      .Add("PosixUser", v.posix_user)
      .Add("RootDirectory", v.root_directory)
      .Add("Tags", v.tags)
      .Done();
}

std::string ToString(const FileSystemDescription& v) {
  return Fields()
      .Add("AvailabilityZoneId", v.availability_zone_id)
      .Add("AvailabilityZoneName", v.availability_zone_name)
      .Add("CreationToken", v.creation_token)
      .Add("Encrypted", v.encrypted)
      .Add("FileSystemArn", v.file_system_arn)
      .Add("FileSystemId", v.file_system_id)
      .Add("LifeCycleState", v.life_cycle_state)
      .Add("Name", v.name)
      .Add("NumberOfMountTargets", v.number_of_mount_targets)
      .Add("OwnerId", v.owner_id)
      .Add("PerformanceMode", v.performance_mode)
      .Add("Tags", v.tags)
      .Add("ThroughputMode", v.throughput_mode)
      .Done();
}

std::string ToString(const MountTargetDescription& v) {
  return Fields()
      .Add("AvailabilityZoneId", v.availability_zone_id)
      .Add("AvailabilityZoneName", v.availability_zone_name)
      .Add("FileSystemId", v.file_system_id)
      .Add("IpAddress", v.ip_address)
      .Add("LifeCycleState", v.life_cycle_state)
      .Add("MountTargetId", v.mount_target_id)
      .Add("NetworkInterfaceId", v.network_interface_id)
      .Add("OwnerId", v.owner_id)
      .Add("SubnetId", v.subnet_id)
      .Add("VpcId", v.vpc_id)
      .Done();
}

std::string ToString(const CreateAccessPointInput& v) {
  // ClientToken is a plain string in the input, so an empty one prints as nothing after the colon,
  // whereas the description's optional token prints <nil>.
  return Fields()
      .Add("ClientToken", v.client_token)
      .Add("FileSystemId", v.file_system_id)
      .Add("PosixUser", v.posix_user)
      .Add("RootDirectory", v.root_directory)
      .Add("Tags", v.tags)
      .Done();
}

std::string ToString(const DeleteAccessPointInput& v) {
  return Fields().Add("AccessPointId", v.access_point_id).Done();
}

// Matches what Fields would give for a record without fields.
std::string ToString(const DeleteAccessPointOutput&) { return "{}"; }

std::string ToString(const DescribeAccessPointsInput& v) {
  // Unset filters are printed too: a query for fs-1 alone gives {AccessPointId:<nil>
  // FileSystemId:fs-1 MaxResults:<nil> NextToken:<nil>}.
  return Fields()
      .Add("AccessPointId", v.access_point_id)
      .Add("FileSystemId", v.file_system_id)
      .Add("MaxResults", v.max_results)
      .Add("NextToken", v.next_token)
      .Done();
}

std::string ToString(const DescribeAccessPointsOutput& v) {
  // Each access point is printed in full inside the brackets, so the line grows with the size of
  // the page.
  return Fields().Add("AccessPoints", v.access_points).Add("NextToken", v.next_token).Done();
}

std::string ToString(const DescribeFileSystemsInput& v) {
  return Fields()
      .Add("CreationToken", v.creation_token)
      .Add("FileSystemId", v.file_system_id)
      .Add("Marker", v.marker)
      .Add("MaxItems", v.max_items)
      .Done();
}

std::string ToString(const DescribeFileSystemsOutput& v) {
  return Fields()
      .Add("FileSystems", v.file_systems)
      .Add("Marker", v.marker)
      .Add("NextMarker", v.next_marker)
      .Done();
}

std::string ToString(const DescribeMountTargetsInput& v) {
  return Fields()
      .Add("AccessPointId", v.access_point_id)
      .Add("FileSystemId", v.file_system_id)
      .Add("Marker", v.marker)
      .Add("MaxItems", v.max_items)
      .Add("MountTargetId", v.mount_target_id)
      .Done();
}

std::string ToString(const DescribeMountTargetsOutput& v) {
  return Fields()
      .Add("Marker", v.marker)
      .Add("MountTargets", v.mount_targets)
      .Add("NextMarker", v.next_marker)
      .Done();
}

}  // namespace vellomir::aws
