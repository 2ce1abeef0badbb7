/*
 * Turns storage class parameters into one bare file system ID. findFileSystemId validates the
 * parameters first, then either takes the direct value or lets getFileSystemIdFromRef parse a
 * reference, build a client and read one key of a ConfigMap or Secret. Both routes end in
 * fileSystemIdOf, so a value gets the same format check wherever it came from. Nothing is kept
 * between calls, and a cluster client is built only once the parameters and the reference have
 * passed their checks.
 */
#include "pkg/provision/filesystem_id_finder.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pkg/kube/status_error.h"
#include "pkg/log/log.h"
#include "pkg/util/echo.h"
#include "pkg/util/strings.h"

namespace vellomir::provision {
namespace {

// These names serve both as map keys and as the resourceType that getFileSystemIdFromRef compares
// and prints; the messages in validateFileSystemIdRefs spell them out separately, so a rename has
// to touch both.
constexpr char kFileSystemId[] = "fileSystemId";
constexpr char kConfigRef[] = "fileSystemIdConfigRef";
constexpr char kSecretRef[] = "fileSystemIdSecretRef";

// Present and not blank.
bool IsSet(const StorageClassParams& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && !util::TrimSpace(it->second).empty();
}

// "fs-" and letters or digits: what the volume ID grammar and every listing key expect.
bool IsFileSystemId(std::string_view id) {
  // The size check refuses a bare "fs-": all_of is true for an empty range and would accept it.
  if (!id.starts_with("fs-") || id.size() == 3) return false;
  return std::ranges::all_of(id.substr(3), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

util::Result<std::string> fileSystemIdOf(std::string_view value, std::string_view source) {
  // The value must arrive trimmed, as both callers here ensure; a trailing line break would fail
  // the character check.
  if (IsFileSystemId(value)) return std::string(value);
  // arn:PARTITION:elasticfilesystem:REGION:ACCOUNT:file-system/ID
  std::vector<std::string_view> parts = util::Split(value, ':');
  constexpr std::string_view kResource = "file-system/";
  // For "arn:aws:elasticfilesystem:us-east-1:123456789012:file-system/fs-0123abcd" the split gives
  // six parts, and dropping the 12 characters of "file-system/" from the last leaves
  // "fs-0123abcd". An access point ARN also has six parts but fails the prefix test. Partition,
  // region and account are not checked.
  if (parts.size() == 6 && parts[0] == "arn" && parts[2] == "elasticfilesystem" &&
      parts[5].starts_with(kResource) && IsFileSystemId(parts[5].substr(kResource.size()))) {
    return std::string(parts[5].substr(kResource.size()));
  }
  return util::Failf(
      "{} {} is neither a file system ID (fs-...) nor a file system ARN "
      "(arn:...:elasticfilesystem:...:file-system/fs-...)",
      source, util::EchoQuoted(value));
}

util::Result<std::string> findFileSystemId(const util::Context& ctx,
                                           const StorageClassParams& params,
                                           const kube::ClientFactory& clients) {
  if (auto valid = validateFileSystemIdRefs(params); !valid) {
    LOG_ERROR("Failed to validate filesystemId references: {}", valid.error());
    return util::Fail(valid.error());
  }
  if (IsSet(params, kFileSystemId)) {
    return fileSystemIdOf(util::TrimSpace(params.at(kFileSystemId)), "parameter fileSystemId");
  }
  // Only the key's presence counts here: a blank config reference wins over a secret one and
  // then fails as an empty reference.
  if (auto it = params.find(kConfigRef); it != params.end()) {
    return getFileSystemIdFromRef(ctx, kConfigRef, it->second, clients);
  }
  // Validation makes this at() valid: one parameter is set, it is not fileSystemId, and the config
  // key is absent, so the secret key must be present.
  return getFileSystemIdFromRef(ctx, kSecretRef, params.at(kSecretRef), clients);
}

util::Result<void> validateFileSystemIdRefs(const StorageClassParams& params) {
  // Each bool adds 0 or 1, and blank values add 0: fileSystemId " " beside a filled config
  // reference counts as 1 and passes.
  int set = IsSet(params, kFileSystemId) + IsSet(params, kConfigRef) + IsSet(params, kSecretRef);
  if (set > 1) {
    return util::Failf(
        "only one of fileSystemId, fileSystemIdConfigRef, or fileSystemIdSecretRef can be "
        "specified");
  }
  if (set == 0) {
    return util::Failf(
        "one of fileSystemId, fileSystemIdConfigRef, or fileSystemIdSecretRef must be specified");
  }
  return {};
}

util::Result<std::string> getFileSystemIdFromRef(const util::Context& ctx,
                                                 std::string_view resourceType,
                                                 std::string_view reference,
                                                 const kube::ClientFactory& clients) {
  // Parsed before the client is built, so a malformed reference fails without needing a cluster.
  auto ref = parseFileSystemIdRef(reference);
  if (!ref)
    return util::Fail(
        util::Wrapf(ref.error(), "invalid {} reference: {}", resourceType, ref.error()));
  auto client = clients();
  if (!client) return util::Fail(client.error());

  std::map<std::string, std::string> data;
  const char* kind = "ConfigMap";
  // Any resourceType other than kConfigRef is read as a Secret.
  if (resourceType == kConfigRef) {
    auto cm = (*client)->GetConfigMap(ctx, ref->Namespace, ref->Name);
    if (!cm)
      return util::Fail(
          formatRBACPermissionErrors(cm.error(), resourceType, ref->Namespace, ref->Name));
    data = std::move(cm->data);
  } else {
    kind = "Secret";
    auto secret = (*client)->GetSecret(ctx, ref->Namespace, ref->Name);
    if (!secret) {
      return util::Fail(
          formatRBACPermissionErrors(secret.error(), resourceType, ref->Namespace, ref->Name));
    }
    data = std::move(secret->data);
  }
  // A missing key and a blank value both leave `id` empty and share one error. Trimming matters
  // for values stored with a final line break, such as "fs-cm\n".
  std::string id;
  if (auto it = data.find(ref->Key); it != data.end())
    id = std::string(util::TrimSpace(it->second));
  if (id.empty()) {
    return util::Failf("key {} not found or empty in {} {}/{}", ref->Key, kind, ref->Namespace,
                       ref->Name);
  }
  return fileSystemIdOf(id, fmt::format("key {} of {} {}/{} (parameter {})", ref->Key, kind,
                                        ref->Namespace, ref->Name, resourceType));
}

util::Result<FileSystemIdRef> parseFileSystemIdRef(std::string_view reference) {
  std::string_view trimmed = util::TrimSpace(reference);
  if (trimmed.empty()) return util::Failf("reference can't be empty");
  std::vector<std::string_view> parts = util::Split(trimmed, '/');
  if (parts.size() != 3) {
    return util::Failf("invalid reference format, expected namespace/name/key, got: {}", trimmed);
  }
  // Taken by reference so the trimmed views replace the originals in `parts`; " prod / efs / id "
  // yields "prod", "efs" and "id".
  for (auto& p : parts) {
    p = util::TrimSpace(p);
    if (p.empty()) {
      return util::Failf("namespace, name, and key must be non-empty in reference: {}", trimmed);
    }
  }
  return FileSystemIdRef{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

util::Error formatRBACPermissionErrors(const util::Error& err, std::string_view resourceType,
                                       std::string_view ns, std::string_view name) {
  if (kube::IsForbidden(err)) {
    return util::Wrapf(err,
                       "{} '{}/{}' is forbidden: {}. This feature requires RBAC permissions. See "
                       "documentation for details",
                       resourceType, ns, name, err);
  }
  return util::Wrapf(err, "failed to get {} {}/{}: {}", resourceType, ns, name, err);
}

}  // namespace vellomir::provision
