/*
 * Finds the field by name through protobuf descriptors and clears it by reflection, so one
 * function serves different message types.
 */
#include "pkg/util/sanitize.h"

#include <google/protobuf/descriptor.h>

namespace vellomir::util {

void ClearSecrets(google::protobuf::Message& msg) {
  const google::protobuf::FieldDescriptor* field = msg.GetDescriptor()->FindFieldByName("secrets");
  if (field != nullptr && field->is_map()) msg.GetReflection()->ClearField(&msg, field);
}

}  // namespace vellomir::util
