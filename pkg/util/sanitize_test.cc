/*
 * Checks on generated CSI messages that the copy made for the log loses its secrets, while its
 * other fields and the caller's own request stay as they were.
 */
#include "pkg/util/sanitize.h"

#include <gtest/gtest.h>

#include "proto/csi/v1/csi.pb.h"

namespace vellomir::util {
namespace {

TEST(SanitizeRequestTest, EmptiesSecretsOfCopyOnly) {
  csi::v1::CreateVolumeRequest req;
  req.set_name("pvc-1");
  (*req.mutable_secrets())["awsRoleArn"] = "arn:aws:iam::123456789012:role/x";
  (*req.mutable_parameters())["fileSystemId"] = "fs-1";

  // `req` is an lvalue, so the by-value parameter is a copy and only that copy is cleared.
  csi::v1::CreateVolumeRequest logged = SanitizeRequest(req);

  EXPECT_TRUE(logged.secrets().empty());
  EXPECT_EQ(logged.name(), "pvc-1");
  EXPECT_EQ(logged.parameters().at("fileSystemId"), "fs-1");
  EXPECT_EQ(req.secrets().size(), 1u) << "the caller's request must keep its secrets";
  // Looks at the printed form too, since that is what a log would show.
  EXPECT_EQ(logged.ShortDebugString().find("arn:aws"), std::string::npos);
}

TEST(SanitizeRequestTest, RequestsWithoutSecretsPassUnchanged) {
  csi::v1::NodeUnpublishVolumeRequest req;
  req.set_volume_id("fs-1");
  req.set_target_path("/mnt/t");
  EXPECT_EQ(SanitizeRequest(req).ShortDebugString(), req.ShortDebugString());
}

// The field is looked up at run time, so a message whose map had another name would still compile
// and keep its values; hence a check per type.
TEST(SanitizeRequestTest, EverySecretCarryingRequestIsCovered) {
  csi::v1::DeleteVolumeRequest del;
  (*del.mutable_secrets())["k"] = "v";
  csi::v1::ValidateVolumeCapabilitiesRequest validate;
  (*validate.mutable_secrets())["k"] = "v";
  csi::v1::NodePublishVolumeRequest publish;
  (*publish.mutable_secrets())["k"] = "v";
  EXPECT_TRUE(SanitizeRequest(del).secrets().empty());
  EXPECT_TRUE(SanitizeRequest(validate).secrets().empty());
  EXPECT_TRUE(SanitizeRequest(publish).secrets().empty());
}

}  // namespace
}  // namespace vellomir::util
