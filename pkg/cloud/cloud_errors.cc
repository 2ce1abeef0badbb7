// Classification of the EFS API's errors into the facade's sentinels.
#include <string_view>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/cloud/cloud_impl.h"

namespace vellomir::cloud {
namespace {

// Walks the whole chain rather than stopping at the first ApiError, so a retry layer that
// wraps one service answer in another cannot hide the code underneath.
bool hasErrorCode(const util::Error& err, std::string_view code) {
  for (const util::Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* api = e->detail<aws::ApiError>(); api != nullptr && api->code == code) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isAccessDenied(const util::Error& err) { return hasErrorCode(err, "AccessDeniedException"); }

bool isAccessPointAlreadyExists(const util::Error& err) {
  return hasErrorCode(err, "AccessPointAlreadyExists");
}

bool isAccessPointNotFound(const util::Error& err) {
  return hasErrorCode(err, "AccessPointNotFound");
}

bool isFileSystemNotFound(const util::Error& err) {
  return hasErrorCode(err, "FileSystemNotFound");
}

bool OutcomeUnknown(const util::Error& err) {
  return util::As<aws::UnconfirmedAttempt>(err) != nullptr;
}

}  // namespace vellomir::cloud
