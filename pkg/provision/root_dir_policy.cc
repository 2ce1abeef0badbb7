/*
 * Converts the onDelete choice between text and enum, builds the name of an archived directory,
 * and searches a list for another access point that uses a given directory. Parsing and printing
 * share one table, so the accepted and the written spellings stay the same. An unknown text is an
 * error as a parameter but an empty result as a tag.
 */
#include "pkg/provision/root_dir_policy.h"

#include <fmt/format.h>
#include <time.h>

#include "pkg/provision/access_point_directory.h"
#include "pkg/util/echo.h"

namespace vellomir::provision {
namespace {

constexpr std::pair<OnDelete, std::string_view> kNames[] = {
    {OnDelete::kDelete, "delete"},
    {OnDelete::kRetain, "retain"},
    {OnDelete::kArchive, "archive"},
};

// The match is exact and case-sensitive, so "Retain" and an empty string both give nullopt.
std::optional<OnDelete> FromName(std::string_view name) {
  for (const auto& [choice, text] : kNames) {
    if (text == name) return choice;
  }
  return std::nullopt;
}

}  // namespace

std::string_view OnDeleteName(OnDelete choice) {
  for (const auto& [c, text] : kNames) {
    if (c == choice) return text;
  }
  return "delete";
}

std::expected<std::optional<OnDelete>, grpc::Status> parseOnDeleteParameter(
    const std::string* value) {
  if (value == nullptr) return std::nullopt;
  if (auto choice = FromName(*value)) return choice;
  return std::unexpected(grpc::Status(
      grpc::StatusCode::INVALID_ARGUMENT,
      fmt::format("Invalid value {} for onDelete parameter: it must be delete, retain or archive",
                  util::EchoQuoted(*value))));
}

std::optional<OnDelete> onDeleteFromTag(const std::string* value) {
  // Absent means kDelete while unknown means nullopt, so a caller must not treat the two alike.
  if (value == nullptr) return OnDelete::kDelete;
  return FromName(*value);
}

std::string ArchivedDirectoryName(std::string_view dirName,
                                  std::chrono::system_clock::time_point now) {
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];  // "YYYYMMDDTHHMMSSZ" and room for years beyond 9999
  ::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("archived-{}-{}", dirName, stamp);
}

// Returns the first match in list order. The pointer refers into `listed` and is valid only while
// that vector is alive and unmodified.
const cloud::AccessPoint* findAccessPointAtOrBelow(const std::vector<cloud::AccessPoint>& listed,
                                                   std::string_view self,
                                                   std::string_view rootDir) {
  for (const cloud::AccessPoint& other : listed) {
    if (other.AccessPointId == self) continue;
    // The order of arguments matters: for rootDir "/team", "/team/inner" matches but the parent
    // "/" does not.
    if (IsAtOrBelow(other.AccessPointRootDir, rootDir)) return &other;
  }
  return nullptr;
}

}  // namespace vellomir::provision
