// What DeleteVolume may do with an access point's root directory: the storage class's
// onDelete choice, the rule that a directory another access point uses is never touched, and
// the name an archived directory gets.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloud/cloud.h"

namespace vellomir::provision {

// With the operator's -delete-access-point-root-dir on: remove the directory tree, keep it,
// or rename it so an operator can recover it. Without that setting nothing is ever touched.
enum class OnDelete { kDelete, kRetain, kArchive };

// "delete", "retain" or "archive": the parameter's values, and the tag's.
std::string_view OnDeleteName(OnDelete choice);

// The storage class's "onDelete" parameter (`value`, nullptr when absent): nullopt when absent
// (the access point then behaves as kDelete), an InvalidArgument naming the allowed values when
// unknown.
std::expected<std::optional<OnDelete>, grpc::Status> parseOnDeleteParameter(
    const std::string* value);

// The choice an access point's tag records: kDelete without a tag (access points made before
// the choice existed); nullopt for a value no release writes.
std::optional<OnDelete> onDeleteFromTag(const std::string* value);

// "archived-<dirName>-<UTC time as YYYYMMDDTHHMMSSZ>".
//
// Example:
//   ArchivedDirectoryName("pvc-1", <2024-01-02 03:04:05 UTC>)
//     == "archived-pvc-1-20240102T030405Z"
std::string ArchivedDirectoryName(std::string_view dirName,
                                  std::chrono::system_clock::time_point now);

// An access point other than `self` whose root directory is `rootDir` or lies below it (whole
// path elements, after clean-up): the directory holds another volume's data. nullptr if none.
const cloud::AccessPoint* findAccessPointAtOrBelow(const std::vector<cloud::AccessPoint>& listed,
                                                   std::string_view self, std::string_view rootDir);

}  // namespace vellomir::provision
