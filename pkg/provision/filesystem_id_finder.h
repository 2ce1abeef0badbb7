// Resolves the file system a storage class names: directly, or through a ConfigMap or Secret key.
#pragma once

#include <google/protobuf/map.h>

#include <string>
#include <string_view>

#include "pkg/kube/client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::provision {

struct FileSystemIdRef {
  std::string Namespace;
  std::string Name;
  std::string Key;
};

using StorageClassParams = google::protobuf::Map<std::string, std::string>;

// The file system ID from "fileSystemId", "fileSystemIdConfigRef" or "fileSystemIdSecretRef"
// (exactly one may be set). Errors keep their cause (util::Is / kube::IsForbidden still work).
util::Result<std::string> findFileSystemId(
    const util::Context& ctx, const StorageClassParams& params,
    const kube::ClientFactory& clients = kube::DefaultKubernetesAPIClient);

// `value` when it is a file system ID, the ID it names when it is a file system ARN; otherwise
// an error naming `source` (the parameter, or the key that held the value) and the value.
// Every key of the controller's state (the volume ID, the GID allocator, the listings) is the
// ID, so an ARN and the ID it names are one file system.
util::Result<std::string> fileSystemIdOf(std::string_view value, std::string_view source);

util::Result<void> validateFileSystemIdRefs(const StorageClassParams& params);

util::Result<std::string> getFileSystemIdFromRef(const util::Context& ctx,
                                                 std::string_view resourceType,
                                                 std::string_view reference,
                                                 const kube::ClientFactory& clients);

// "namespace/name/key", white space around each part ignored.
util::Result<FileSystemIdRef> parseFileSystemIdRef(std::string_view reference);

util::Error formatRBACPermissionErrors(const util::Error& err, std::string_view resourceType,
                                       std::string_view ns, std::string_view name);

}  // namespace vellomir::provision
