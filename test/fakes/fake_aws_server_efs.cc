// The EFS REST API (2015-02-01) over the fake's in-memory file systems and access points.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "test/fakes/fake_aws_server_impl.h"

namespace vellomir::fakes {
namespace {

using nlohmann::json;

// Answers EFS calls from the lists held in Impl and mirrors access point changes to the data plane
// directory. RouteEfs registers one handler per route, and each hands its work to Serve as a
// lambda that fills in the response. A creation passes through ParseCreate and then the access,
// file system, client token and limit checks, and is stored only after all of them. Create and
// describe both build their answer with AccessPointJson, so they show the same fields. The data
// plane helpers do nothing while no directory is set.
constexpr std::string_view kService = "elasticfilesystem";

Failure BadRequest(std::string message) { return {400, "BadRequest", std::move(message)}; }
Failure Validation(std::string message) { return {400, "ValidationException", std::move(message)}; }
Failure FileSystemNotFound(std::string_view id) {
  return {404, "FileSystemNotFound", fmt::format("File system '{}' does not exist.", id)};
}
Failure AccessPointNotFound(std::string_view id) {
  return {404, "AccessPointNotFound", fmt::format("Access point '{}' does not exist.", id)};
}

// SecondaryGids is left out when there are none, so a client sees a missing key and not an empty
// array.
json PosixUserJson(const FakePosixUser& u) {
  json j{{"Uid", u.uid}, {"Gid", u.gid}};
  if (!u.secondary_gids.empty()) j["SecondaryGids"] = u.secondary_gids;
  return j;
}

// The top-level Name is not stored: it is taken from the "Name" tag, the last one if there are
// several, and left out when empty.
json AccessPointJson(const FakeAccessPoint& ap, std::string_view owner) {
  // Has to start as an array; a default json value is null, and an access point without tags would
  // then report null.
  json tags = json::array();
  std::string name;
  for (const auto& [k, v] : ap.tags) {
    tags.push_back({{"Key", k}, {"Value", v}});
    if (k == "Name") name = v;
  }
  json j{{"AccessPointArn", ap.access_point_arn},
         {"AccessPointId", ap.access_point_id},
         {"ClientToken", ap.client_token},
         {"FileSystemId", ap.file_system_id},
         {"LifeCycleState", ap.life_cycle_state},
         {"OwnerId", owner},
         {"Tags", tags}};
  if (!name.empty()) j["Name"] = name;
  if (ap.posix_user) j["PosixUser"] = PosixUserJson(*ap.posix_user);
  if (ap.root_directory) {
    json root{{"Path", ap.root_directory->path}};
    if (const auto& ci = ap.root_directory->creation_info) {
      root["CreationInfo"] = {{"OwnerUid", ci->owner_uid},
                              {"OwnerGid", ci->owner_gid},
                              {"Permissions", ci->permissions}};
    }
    j["RootDirectory"] = root;
  }
  return j;
}

// The bounds are those of an unsigned 32-bit ID (4294967295 is 2^32 - 1). The parameter is a
// signed 64-bit value so that -1 or 4294967296 can be seen and refused, not wrapped.
bool ValidId(int64_t id) { return id >= 0 && id <= 4294967295LL; }

// Reads the CreateAccessPoint body the way the service validates it.
std::expected<FakeAccessPoint, Failure> ParseCreate(const std::string& body) {
  // Without exceptions, malformed text gives a discarded value, which is not an object. One check
  // thus covers bad JSON and valid JSON of another kind, such as an array.
  json in = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!in.is_object())
    return std::unexpected(Failure{400, "SerializationException", "Malformed JSON body"});
  FakeAccessPoint ap;
  // A missing required field (at) and a field of the wrong type (get, value) both throw a
  // json::exception. For example, a PosixUser with Uid but no Gid ends in the catch below as a
  // SerializationException.
  try {
    // A missing token or file system ID becomes an empty string here and is refused by the checks
    // after the try block.
    ap.client_token = in.value("ClientToken", "");
    ap.file_system_id = in.value("FileSystemId", "");
    if (in.contains("PosixUser")) {
      const json& u = in.at("PosixUser");
      FakePosixUser pu{.uid = u.at("Uid").get<int64_t>(), .gid = u.at("Gid").get<int64_t>()};
      if (u.contains("SecondaryGids"))
        pu.secondary_gids = u.at("SecondaryGids").get<std::vector<int64_t>>();
      ap.posix_user = pu;
    }
    if (in.contains("RootDirectory")) {
      const json& r = in.at("RootDirectory");
      // A missing Path means "/", while an explicit empty Path stays empty and is refused below.
      FakeRootDirectory root{.path = r.value("Path", "/")};
      if (r.contains("CreationInfo")) {
        const json& c = r.at("CreationInfo");
        root.creation_info =
            FakeCreationInfo{.owner_uid = c.at("OwnerUid").get<int64_t>(),
                             .owner_gid = c.at("OwnerGid").get<int64_t>(),
                             .permissions = c.at("Permissions").get<std::string>()};
      }
      ap.root_directory = root;
    }
    for (const json& t : in.value("Tags", json::array())) {
      ap.tags.emplace_back(t.at("Key").get<std::string>(), t.at("Value").get<std::string>());
    }
  } catch (const json::exception& e) {
    return std::unexpected(Failure{400, "SerializationException", e.what()});
  }

  // Lengths are in bytes: 64 passes, 65 fails.
  if (ap.client_token.empty() || ap.client_token.size() > 64) {
    return std::unexpected(Validation(
        "1 validation error detected: Value at 'clientToken' failed to satisfy constraint: "
        "Member must have length between 1 and 64"));
  }
  if (ap.file_system_id.empty()) {
    return std::unexpected(BadRequest("FileSystemId is required."));
  }
  if (ap.posix_user && (!ValidId(ap.posix_user->uid) || !ValidId(ap.posix_user->gid))) {
    return std::unexpected(Validation("PosixUser Uid and Gid must be between 0 and 4294967295."));
  }
  if (ap.root_directory) {
    const std::string& path = ap.root_directory->path;
    // The empty test has to come first, because front() on an empty string is undefined.
    if (path.empty() || path.front() != '/' || path.size() > 100) {
      return std::unexpected(Validation(fmt::format(
          "1 validation error detected: Value '{}' at 'rootDirectory.path' failed to satisfy "
          "constraint: Member must be an absolute path of at most 100 characters",
          path)));
    }
    if (const auto& ci = ap.root_directory->creation_info) {
      // Static, so the pattern is compiled once and then shared by later calls. "755" and "0755"
      // match; "0855" and "07555" do not.
      static const std::regex kPerms("^[0-7]{3,4}$");
      if (!std::regex_match(ci->permissions, kPerms)) {
        // The doubled braces in the pattern are fmt escapes; the message shows {3,4}.
        return std::unexpected(Validation(fmt::format(
            "1 validation error detected: Value '{}' at 'rootDirectory.creationInfo.permissions' "
            "failed to satisfy constraint: Member must satisfy regular expression pattern: "
            "^[0-7]{{3,4}}$",
            ci->permissions)));
      }
      if (!ValidId(ci->owner_uid) || !ValidId(ci->owner_gid)) {
        return std::unexpected(
            Validation("CreationInfo OwnerUid and OwnerGid must be between 0 and 4294967295."));
      }
    }
  }
  if (ap.tags.size() > 50) return std::unexpected(Validation("At most 50 tags are allowed."));
  for (const auto& [k, v] : ap.tags) {
    // Keys need 1 to 128 bytes and values at most 256, so an empty value is accepted.
    if (k.empty() || k.size() > 128 || v.size() > 256) {
      return std::unexpected(
          Validation(fmt::format("Tag '{}' has an invalid key or value length.", k)));
    }
  }
  return ap;
}

// Data plane file names come from IDs; only plain IDs are safe to use as names.
bool PlainId(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range. "/" and "." do not pass,
  // so an ID like "../x" cannot lead to a path outside the directory.
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The access point file holds one key=value per line, so a value may not start a new line.
bool FitsOnOneLine(std::string_view value) {
  // The length 2 is given because the literal holds a NUL; without it the view would end there and
  // look for "\n" alone.
  return value.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

// Writes `content` to `path` through a temporary file and a rename, so the mount helper
// never reads a half-written file.
bool WriteFileAtomically(const std::string& path, std::string_view content) {
  // The temporary file sits beside its target, since rename replaces a file in one step only
  // within a file system. Its name contains a ".", so it cannot clash with the file of a plain ID.
  // mkstemp fills in the X's in place.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  // mkstemp creates the file readable by its owner alone; 0644 lets a helper running as another
  // user read it.
  bool ok = ::fchmod(fd, 0644) == 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`. A result of 0 or -1
  // ends it as a failure.
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close stands on the left so that it runs even after a failed write; the other way round, &&
  // would skip it and leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  // Covers a failure at any step after mkstemp, so no temporary file is left behind. After a
  // successful rename the name no longer exists.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

// May be called again for the same file system, since an existing directory is not an error to
// create_directories. A failure is only printed; the caller is not told.
void FakeAwsServer::Impl::SyncFileSystemDir(const FakeFileSystem& fs) {
  if (data_plane_dir_.empty() || !PlainId(fs.file_system_id)) return;
  std::string dir = data_plane_dir_ + "/fs/" + fs.file_system_id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    std::fprintf(stderr, "fake AWS server: cannot create %s: %s\n", dir.c_str(),
                 ec.message().c_str());
}

// Writes the record the mount helper looks up by ID. Problems are printed and not returned, so the
// access point can exist in the API while having no file.
void FakeAwsServer::Impl::WriteAccessPointFile(const FakeAccessPoint& ap) {
  if (data_plane_dir_.empty() || !PlainId(ap.access_point_id)) return;
  // The two arms have different types, so the result is a temporary string, kept alive by the
  // reference until the method returns. The same goes for `creation` below.
  const std::string& path = ap.root_directory ? ap.root_directory->path : "/";
  const auto& creation = ap.root_directory ? ap.root_directory->creation_info : std::nullopt;
  if (!FitsOnOneLine(ap.file_system_id) || !FitsOnOneLine(path) ||
      (creation && !FitsOnOneLine(creation->permissions))) {
    std::fprintf(stderr,
                 "fake AWS server: access point %s has a value with a line break; "
                 "the mount helper will not find it\n",
                 ap.access_point_id.c_str());
    return;
  }
  // An access point on fs-1234 with path /data gives the lines file_system_id=fs-1234 and
  // path=/data. The uid, gid and permissions lines follow only when there is creation info, so
  // their absence tells a reader that there is none.
  std::string content = fmt::format("file_system_id={}\npath={}\n", ap.file_system_id, path);
  if (creation) {
    content += fmt::format("uid={}\ngid={}\npermissions={}\n", creation->owner_uid,
                           creation->owner_gid, creation->permissions);
  }
  std::string dir = data_plane_dir_ + "/access-points";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // When the directory could not be made, the || skips the write and goes straight to the message.
  if (ec || !WriteFileAtomically(dir + "/" + ap.access_point_id, content)) {
    std::fprintf(stderr, "fake AWS server: cannot write %s/%s\n", dir.c_str(),
                 ap.access_point_id.c_str());
  }
}

// A file that is already gone is not an error, and other failures are ignored through `ec`.
void FakeAwsServer::Impl::RemoveAccessPointFile(std::string_view access_point_id) {
  if (data_plane_dir_.empty() || !PlainId(access_point_id)) return;
  std::error_code ec;
  std::filesystem::remove(fmt::format("{}/access-points/{}", data_plane_dir_, access_point_id), ec);
}

// The handlers run long after this method has returned, so they copy the local helper lambdas
// (`=`); capturing those by reference would leave them dangling. The inner lambdas do capture by
// reference, including `req` and `res`, so Serve has to run them before it returns.
void FakeAwsServer::Impl::RouteEfs() {
  // Gives a pointer into file_systems_, or null for an unknown ID. Use it only within the call,
  // before that list changes.
  auto file_system = [this](std::string_view id) -> const FakeFileSystem* {
    for (const auto& fs : file_systems_) {
      if (fs.file_system_id == id) return &fs;
    }
    return nullptr;
  };
  // Returns access_points_.end() for an unknown ID, so callers must compare before they
  // dereference.
  auto access_point = [this](std::string_view id) {
    return std::ranges::find(access_points_, id, &FakeAccessPoint::access_point_id);
  };
  // One denied ID is enough. Empty IDs are skipped, which lets callers pass "" as the file system
  // of an access point that does not exist.
  auto denied = [this](std::string_view a, std::string_view b = {}) {
    return (!a.empty() && denied_.contains(std::string(a))) ||
           (!b.empty() && denied_.contains(std::string(b)));
  };
  auto access_denied = [](std::string_view id) {
    return Failure{403, "AccessDeniedException",
                   fmt::format("User is not authorized to perform this action on {}", id)};
  };
  // Every answer, error or not, carries a request ID as the service's do.
  auto reply = [this](httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("x-amzn-RequestId", NewRequestId());
    res.set_content(body.dump(), "application/json");
  };

  server_.Post("/2015-02-01/access-points", [=, this](const httplib::Request& req,
                                                      httplib::Response& res) {
    Serve(FakeAwsServer::kCreateAccessPoint, Shape::kEfs, kService, req, res,
          [&](const std::string&) {
            auto ap = ParseCreate(req.body);
            if (!ap) return WriteError(Shape::kEfs, ap.error(), res);
            // Comes before the existence check, so a denied file system answers 403 even if it was
            // never added.
            if (denied(ap->file_system_id))
              return WriteError(Shape::kEfs, access_denied(ap->file_system_id), res);
            if (!file_system(ap->file_system_id)) {
              return WriteError(Shape::kEfs, FileSystemNotFound(ap->file_system_id), res);
            }
            // The service answers any reuse of a client token within the file system with the
            // existing access point's ID, whether or not the parameters match.
            size_t count = 0;
            // One pass both counts this file system's access points and looks for the client
            // token. The token is checked before the limit, so repeating an earlier creation on a
            // full file system still answers 409 with the existing ID and not a limit error.
            for (const auto& existing : access_points_) {
              if (existing.file_system_id != ap->file_system_id) continue;
              ++count;
              if (existing.client_token == ap->client_token) {
                // Written by hand, because this answer carries the AccessPointId, which a client
                // needs to carry on with the existing access point; a Failure is built from a
                // status, a code and a message alone.
                res.status = 409;
                std::string id = NewRequestId();
                res.set_header("x-amzn-RequestId", id);
                // The error code is followed by a colon and a URL, so a client that takes the code
                // from this header has to cut it at the colon.
                res.set_header("x-amzn-ErrorType",
                               "AccessPointAlreadyExists:http://internal.amazon.com/coral/"
                               "com.amazonaws.magnolia/");
                res.set_content(json{{"ErrorCode", "AccessPointAlreadyExists"},
                                     {"Message", fmt::format("Access point with client token '{}' "
                                                             "already exists.",
                                                             ap->client_token)},
                                     {"AccessPointId", existing.access_point_id}}
                                    .dump(),
                                "application/json");
                return;
              }
            }
            // `count` covers this file system only. With a limit of 2, the third creation is
            // refused; with 0, the first one is.
            if (count >= access_point_limit_) {
              return WriteError(Shape::kEfs,
                                {403, "AccessPointLimitExceeded",
                                 fmt::format("You have reached the maximum number of access points "
                                             "({}) for file system {}.",
                                             access_point_limit_, ap->file_system_id)},
                                res);
            }
            ap->access_point_id = "fsap-" + RandomString("0123456789abcdef", 17);
            ap->access_point_arn = fmt::format("arn:aws:elasticfilesystem:{}:{}:access-point/{}",
                                               region_, account_id_, ap->access_point_id);
            ap->life_cycle_state = "available";
            // The ID, ARN and state must be set by now, since this stores the finished record.
            StoreAccessPoint(*ap);
            // Noted only while a lag is set, so access points created without one stay listed if a
            // lag is set later. Uses the real clock and not Now(), the one the signature checks
            // use.
            if (listing_lag_.count() > 0) created_at_[ap->access_point_id] = Clock::now();
            reply(res, 200, AccessPointJson(*ap, account_id_));
          });
  });

  server_.Delete(R"(/2015-02-01/access-points/([^/]+))",
                 [=, this](const httplib::Request& req, httplib::Response& res) {
                   Serve(FakeAwsServer::kDeleteAccessPoint, Shape::kEfs, kService, req, res,
                         [&](const std::string&) {
                           // A copy, not a view into the stored record, so it is still valid after
                           // the record is erased below.
                           std::string id = req.matches[1];
                           auto it = access_point(id);
                           // The lookup comes first because denying a file system also denies its
                           // access points. For an unknown ID only the ID itself is checked, and
                           // 403 wins over 404.
                           if (denied(id, it != access_points_.end() ? it->file_system_id : "")) {
                             return WriteError(Shape::kEfs, access_denied(id), res);
                           }
                           if (it == access_points_.end())
                             return WriteError(Shape::kEfs, AccessPointNotFound(id), res);
                           // The listing position and creation time are keyed by ID and have to go
                           // together with the record, or they would pile up for access points
                           // that no longer exist.
                           listing_position_.erase(id);
                           created_at_.erase(id);
                           access_points_.erase(it);
                           RemoveAccessPointFile(id);
                           // A 204 has no body, so `reply` does not fit and the request ID is set
                           // here.
                           res.status = 204;
                           res.set_header("x-amzn-RequestId", NewRequestId());
                         });
                 });

  server_.Get("/2015-02-01/access-points", [=, this](const httplib::Request& req,
                                                     httplib::Response& res) {
    Serve(
        FakeAwsServer::kDescribeAccessPoints, Shape::kEfs, kService, req, res,
        [&](const std::string&) {
          // A parameter that is absent and one that is empty both read as "", so both count as not
          // given.
          std::string ap_id = req.get_param_value("AccessPointId");
          std::string fs_id = req.get_param_value("FileSystemId");
          if (!ap_id.empty() && !fs_id.empty()) {
            return WriteError(Shape::kEfs,
                              BadRequest("You can specify either AccessPointId or FileSystemId, "
                                         "not both."),
                              res);
          }
          // NextToken is the listing position of the next page's first access point.
          uint64_t max_results = 100, start = 0;
          // Parses each parameter into its own variable; one that is absent keeps its default. The
          // whole text must be an unsigned number: "-1", "10x" and values beyond 64 bits are
          // refused. A zero is refused for MaxResults but is a valid NextToken.
          for (auto [name, out] : {std::pair{"MaxResults", &max_results}, {"NextToken", &start}}) {
            if (!req.has_param(name)) continue;
            std::string v = req.get_param_value(name);
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
            if (ec != std::errc() || p != v.data() + v.size() ||
                (out == &max_results && *out == 0)) {
              return WriteError(Shape::kEfs, BadRequest(fmt::format("Invalid {}: '{}'", name, v)),
                                res);
            }
          }
          std::vector<const FakeAccessPoint*> matched;
          // A lookup by ID does not consult the listing lag, so a new access point is found at
          // once.
          if (!ap_id.empty()) {
            auto it = access_point(ap_id);
            if (denied(ap_id, it != access_points_.end() ? it->file_system_id : "")) {
              return WriteError(Shape::kEfs, access_denied(ap_id), res);
            }
            if (it == access_points_.end())
              return WriteError(Shape::kEfs, AccessPointNotFound(ap_id), res);
            matched.push_back(&*it);
          } else {
            // With neither ID given, the access points of every file system are listed.
            if (!fs_id.empty()) {
              if (denied(fs_id)) return WriteError(Shape::kEfs, access_denied(fs_id), res);
              if (!file_system(fs_id))
                return WriteError(Shape::kEfs, FileSystemNotFound(fs_id), res);
            }
            for (const auto& ap : access_points_) {
              if (!fs_id.empty() && ap.file_system_id != fs_id) continue;
              // Compares with the lag as it is now, so setting it back to zero shows hidden access
              // points at once.
              if (auto created = created_at_.find(ap.access_point_id);
                  created != created_at_.end() && Clock::now() - created->second < listing_lag_) {
                continue;  // the listing has not caught up with this creation yet
              }
              matched.push_back(&ap);
            }
          }
          // The service gives at most 1000 per page, whatever is asked for.
          max_results = std::min<uint64_t>(max_results, 1000);
          // at() throws for a missing entry, so every stored access point must have a listing
          // position.
          auto position = [&](const FakeAccessPoint* ap) {
            return listing_position_.at(ap->access_point_id);
          };
          auto first = matched.begin();
          // The binary search needs `matched` in rising order of position, so access_points_ must
          // keep that order. Because the token is a position and not an index, deletions do not
          // shift the pages: with positions 1 to 5 and two per page, the first page returns token
          // "3"; if 3 is then deleted, the next page starts at 4.
          if (req.has_param("NextToken")) {
            first = std::ranges::partition_point(
                matched, [&](const FakeAccessPoint* ap) { return position(ap) < start; });
          }
          json list = json::array();
          // Takes the smaller of the page size and what is left, so `end` cannot pass the last
          // match. A token beyond the last position gives an empty page.
          auto end =
              first + std::min(static_cast<std::ptrdiff_t>(max_results), matched.end() - first);
          for (auto it = first; it != end; ++it) list.push_back(AccessPointJson(**it, account_id_));
          json out{{"AccessPoints", list}};
          // Names the first access point not shown, and is left out on the last page. 250 matches
          // at the default size give pages of 100, 100 and 50, the last without a token.
          if (end != matched.end()) out["NextToken"] = std::to_string(position(*end));
          reply(res, 200, out);
        });
  });

  server_.Get("/2015-02-01/file-systems", [=, this](const httplib::Request& req,
                                                    httplib::Response& res) {
    Serve(FakeAwsServer::kDescribeFileSystems, Shape::kEfs, kService, req, res,
          [&](const std::string&) {
            std::string fs_id = req.get_param_value("FileSystemId");
            json list = json::array();
            for (const auto& fs : file_systems_) {
              if (!fs_id.empty() && fs.file_system_id != fs_id) continue;
              // Runs after the filter, so a call for one file system is not affected by others
              // being denied. A call without an ID answers 403 as soon as it meets a denied one.
              if (denied(fs.file_system_id))
                return WriteError(Shape::kEfs, access_denied(fs.file_system_id), res);
              // Only the ID, the ARN, the creation token (which repeats the ID) and the mount
              // target count differ between file systems; the rest is the same for the whole
              // account.
              list.push_back(
                  {{"CreationTime", 1700000000},
                   {"CreationToken", fs.file_system_id},
                   {"Encrypted", true},
                   {"FileSystemArn", fmt::format("arn:aws:elasticfilesystem:{}:{}:file-system/{}",
                                                 region_, account_id_, fs.file_system_id)},
                   {"FileSystemId", fs.file_system_id},
                   {"LifeCycleState", "available"},
                   {"NumberOfMountTargets", fs.mount_targets.size()},
                   {"OwnerId", account_id_},
                   {"PerformanceMode", "generalPurpose"},
                   {"SizeInBytes", {{"Value", 6144}}},
                   {"Tags", json::array()},
                   {"ThroughputMode", "bursting"}});
            }
            // An empty result is an error only when an ID was asked for; a listing without one
            // answers 200 with an empty array.
            if (!fs_id.empty() && list.empty())
              return WriteError(Shape::kEfs, FileSystemNotFound(fs_id), res);
            reply(res, 200, {{"FileSystems", list}});
          });
  });

  server_.Get("/2015-02-01/mount-targets", [=, this](const httplib::Request& req,
                                                     httplib::Response& res) {
    Serve(
        FakeAwsServer::kDescribeMountTargets, Shape::kEfs, kService, req, res,
        [&](const std::string&) {
          std::string fs_id = req.get_param_value("FileSystemId");
          if (fs_id.empty()) {
            return WriteError(Shape::kEfs,
                              BadRequest("One of FileSystemId, MountTargetId or AccessPointId must "
                                         "be specified."),
                              res);
          }
          // As for creation, a denied ID answers 403 whether or not the file system exists.
          if (denied(fs_id)) return WriteError(Shape::kEfs, access_denied(fs_id), res);
          const FakeFileSystem* fs = file_system(fs_id);
          if (!fs) return WriteError(Shape::kEfs, FileSystemNotFound(fs_id), res);
          json list = json::array();
          for (const auto& mt : fs->mount_targets) {
            // The network interface ID reuses what follows the first "-" of the mount target ID:
            // "fsmt-0123" gives "eni-0123". Without a "-", find returns npos, npos + 1 wraps to 0,
            // and the whole ID is used.
            list.push_back({{"AvailabilityZoneId", mt.az_id},
                            {"AvailabilityZoneName", mt.az_name},
                            {"FileSystemId", fs_id},
                            {"IpAddress", mt.ip_address},
                            {"LifeCycleState", mt.life_cycle_state},
                            {"MountTargetId", mt.mount_target_id},
                            {"NetworkInterfaceId",
                             "eni-" + mt.mount_target_id.substr(mt.mount_target_id.find('-') + 1)},
                            {"OwnerId", account_id_},
                            {"SubnetId", "subnet-01234567"},
                            {"VpcId", "vpc-01234567"}});
          }
          // A file system without mount targets is not an error: the array is simply empty.
          reply(res, 200, {{"MountTargets", list}});
        });
  });
}

}  // namespace vellomir::fakes
