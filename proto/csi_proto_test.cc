// Checks the generated CSI descriptors against the wire contract that side-cars
// and conformance tools expect. A wrong number or type here would not fail to
// compile; it would silently corrupt every message exchanged with a peer.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Lookups go through the pool of descriptors compiled into the binary, so the tests see the same
// definitions that the generated classes use.
const DescriptorPool& Pool() {
  // Touching a generated type makes sure csi.proto is registered in the pool.
  csi::v1::GetPluginInfoRequest::descriptor();
  return *DescriptorPool::generated_pool();
}

// Takes a name relative to the package, with nested messages joined by dots:
// "VolumeCapability.MountVolume" is looked up as "csi.v1.VolumeCapability.MountVolume". The result
// is null for an unknown name, so callers must check it before use. The pool owns the descriptor.
const Descriptor* Message(const std::string& name) {
  return Pool().FindMessageTypeByName("csi.v1." + name);
}

// A map needs its own label because protobuf describes it as a repeated field of generated entry
// messages, so "repeated" alone could not tell the two apart.
enum class Label { kSingle, kRepeated, kMap };

// One expected field. The two trailing members default to empty strings, so a row for a plain
// scalar can stop after the label, while a row for a oneof member has to give the type name too,
// because the members are filled in order.
struct FieldCase {
  const char* message;  // relative to csi.v1, nested with '.'
  const char* field;
  int number;
  FieldDescriptor::Type type;
  Label label;
  // Full name of the message or enum type; empty for scalars and maps.
  const char* type_name = "";
  // Name of the containing oneof; empty when the field is not in one.
  const char* oneof = "";
};

// Short names that keep the table rows readable. This one is also the expected key and value type
// of map fields.
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
// Used for map rows too, since a map field has the message type of its entries.
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// Every map in the protocol is map<string, string>; kMap rows check that too.
const FieldCase kFields[] = {
    {"GetPluginInfoResponse", "name", 1, kString, Label::kSingle},
    {"GetPluginInfoResponse", "vendor_version", 2, kString, Label::kSingle},
    {"GetPluginInfoResponse", "manifest", 3, kMessage, Label::kMap},
    {"GetPluginCapabilitiesResponse", "capabilities", 1, kMessage, Label::kRepeated,
     "csi.v1.PluginCapability"},
    {"PluginCapability", "service", 1, kMessage, Label::kSingle, "csi.v1.PluginCapability.Service",
     "type"},
    {"PluginCapability", "volume_expansion", 2, kMessage, Label::kSingle,
     "csi.v1.PluginCapability.VolumeExpansion", "type"},
    {"PluginCapability.Service", "type", 1, kEnum, Label::kSingle,
     "csi.v1.PluginCapability.Service.Type"},
    {"PluginCapability.VolumeExpansion", "type", 1, kEnum, Label::kSingle,
     "csi.v1.PluginCapability.VolumeExpansion.Type"},
    {"ProbeResponse", "ready", 1, kMessage, Label::kSingle, "google.protobuf.BoolValue"},

    {"CreateVolumeRequest", "name", 1, kString, Label::kSingle},
    {"CreateVolumeRequest", "capacity_range", 2, kMessage, Label::kSingle, "csi.v1.CapacityRange"},
    {"CreateVolumeRequest", "volume_capabilities", 3, kMessage, Label::kRepeated,
     "csi.v1.VolumeCapability"},
    {"CreateVolumeRequest", "parameters", 4, kMessage, Label::kMap},
    {"CreateVolumeRequest", "secrets", 5, kMessage, Label::kMap},
    {"CreateVolumeRequest", "volume_content_source", 6, kMessage, Label::kSingle,
     "csi.v1.VolumeContentSource"},
    {"CreateVolumeRequest", "accessibility_requirements", 7, kMessage, Label::kSingle,
     "csi.v1.TopologyRequirement"},
    {"CreateVolumeRequest", "mutable_parameters", 8, kMessage, Label::kMap},
    {"CapacityRange", "required_bytes", 1, kInt64, Label::kSingle},
    {"CapacityRange", "limit_bytes", 2, kInt64, Label::kSingle},
    {"CreateVolumeResponse", "volume", 1, kMessage, Label::kSingle, "csi.v1.Volume"},
    {"Volume", "capacity_bytes", 1, kInt64, Label::kSingle},
    {"Volume", "volume_id", 2, kString, Label::kSingle},
    {"Volume", "volume_context", 3, kMessage, Label::kMap},
    {"Volume", "content_source", 4, kMessage, Label::kSingle, "csi.v1.VolumeContentSource"},
    {"Volume", "accessible_topology", 5, kMessage, Label::kRepeated, "csi.v1.Topology"},
    {"Topology", "segments", 1, kMessage, Label::kMap},
    {"TopologyRequirement", "requisite", 1, kMessage, Label::kRepeated, "csi.v1.Topology"},
    {"TopologyRequirement", "preferred", 2, kMessage, Label::kRepeated, "csi.v1.Topology"},
    {"VolumeContentSource", "snapshot", 1, kMessage, Label::kSingle,
     "csi.v1.VolumeContentSource.SnapshotSource", "type"},
    {"VolumeContentSource", "volume", 2, kMessage, Label::kSingle,
     "csi.v1.VolumeContentSource.VolumeSource", "type"},

    {"DeleteVolumeRequest", "volume_id", 1, kString, Label::kSingle},
    {"DeleteVolumeRequest", "secrets", 2, kMessage, Label::kMap},

    {"VolumeCapability", "block", 1, kMessage, Label::kSingle,
     "csi.v1.VolumeCapability.BlockVolume", "access_type"},
    {"VolumeCapability", "mount", 2, kMessage, Label::kSingle,
     "csi.v1.VolumeCapability.MountVolume", "access_type"},
    {"VolumeCapability", "access_mode", 3, kMessage, Label::kSingle,
     "csi.v1.VolumeCapability.AccessMode"},
    {"VolumeCapability.MountVolume", "fs_type", 1, kString, Label::kSingle},
    {"VolumeCapability.MountVolume", "mount_flags", 2, kString, Label::kRepeated},
    {"VolumeCapability.MountVolume", "volume_mount_group", 3, kString, Label::kSingle},
    {"VolumeCapability.AccessMode", "mode", 1, kEnum, Label::kSingle,
     "csi.v1.VolumeCapability.AccessMode.Mode"},

    {"ValidateVolumeCapabilitiesRequest", "volume_id", 1, kString, Label::kSingle},
    {"ValidateVolumeCapabilitiesRequest", "volume_context", 2, kMessage, Label::kMap},
    {"ValidateVolumeCapabilitiesRequest", "volume_capabilities", 3, kMessage, Label::kRepeated,
     "csi.v1.VolumeCapability"},
    {"ValidateVolumeCapabilitiesRequest", "parameters", 4, kMessage, Label::kMap},
    {"ValidateVolumeCapabilitiesRequest", "secrets", 5, kMessage, Label::kMap},
    {"ValidateVolumeCapabilitiesRequest", "mutable_parameters", 6, kMessage, Label::kMap},
    {"ValidateVolumeCapabilitiesResponse", "confirmed", 1, kMessage, Label::kSingle,
     "csi.v1.ValidateVolumeCapabilitiesResponse.Confirmed"},
    {"ValidateVolumeCapabilitiesResponse", "message", 2, kString, Label::kSingle},
    {"ValidateVolumeCapabilitiesResponse.Confirmed", "volume_context", 1, kMessage, Label::kMap},
    {"ValidateVolumeCapabilitiesResponse.Confirmed", "volume_capabilities", 2, kMessage,
     Label::kRepeated, "csi.v1.VolumeCapability"},
    {"ValidateVolumeCapabilitiesResponse.Confirmed", "parameters", 3, kMessage, Label::kMap},
    {"ValidateVolumeCapabilitiesResponse.Confirmed", "mutable_parameters", 4, kMessage,
     Label::kMap},

    {"ListVolumesRequest", "max_entries", 1, kInt32, Label::kSingle},
    {"ListVolumesRequest", "starting_token", 2, kString, Label::kSingle},
    {"GetCapacityResponse", "available_capacity", 1, kInt64, Label::kSingle},
    {"GetCapacityResponse", "maximum_volume_size", 2, kMessage, Label::kSingle,
     "google.protobuf.Int64Value"},
    {"ControllerGetCapabilitiesResponse", "capabilities", 1, kMessage, Label::kRepeated,
     "csi.v1.ControllerServiceCapability"},
    {"ControllerServiceCapability", "rpc", 1, kMessage, Label::kSingle,
     "csi.v1.ControllerServiceCapability.RPC", "type"},
    {"ControllerServiceCapability.RPC", "type", 1, kEnum, Label::kSingle,
     "csi.v1.ControllerServiceCapability.RPC.Type"},
    {"Snapshot", "creation_time", 4, kMessage, Label::kSingle, "google.protobuf.Timestamp"},
    {"Snapshot", "ready_to_use", 5, kBool, Label::kSingle},

    {"NodePublishVolumeRequest", "volume_id", 1, kString, Label::kSingle},
    {"NodePublishVolumeRequest", "publish_context", 2, kMessage, Label::kMap},
    {"NodePublishVolumeRequest", "staging_target_path", 3, kString, Label::kSingle},
    {"NodePublishVolumeRequest", "target_path", 4, kString, Label::kSingle},
    {"NodePublishVolumeRequest", "volume_capability", 5, kMessage, Label::kSingle,
     "csi.v1.VolumeCapability"},
    {"NodePublishVolumeRequest", "readonly", 6, kBool, Label::kSingle},
    {"NodePublishVolumeRequest", "secrets", 7, kMessage, Label::kMap},
    {"NodePublishVolumeRequest", "volume_context", 8, kMessage, Label::kMap},
    {"NodeUnpublishVolumeRequest", "volume_id", 1, kString, Label::kSingle},
    {"NodeUnpublishVolumeRequest", "target_path", 2, kString, Label::kSingle},
    {"NodeGetVolumeStatsRequest", "volume_id", 1, kString, Label::kSingle},
    {"NodeGetVolumeStatsRequest", "volume_path", 2, kString, Label::kSingle},
    {"NodeGetVolumeStatsRequest", "staging_target_path", 3, kString, Label::kSingle},
    {"NodeGetVolumeStatsResponse", "usage", 1, kMessage, Label::kRepeated, "csi.v1.VolumeUsage"},
    {"NodeGetVolumeStatsResponse", "volume_condition", 2, kMessage, Label::kSingle,
     "csi.v1.VolumeCondition"},
    {"VolumeUsage", "available", 1, kInt64, Label::kSingle},
    {"VolumeUsage", "total", 2, kInt64, Label::kSingle},
    {"VolumeUsage", "used", 3, kInt64, Label::kSingle},
    {"VolumeUsage", "unit", 4, kEnum, Label::kSingle, "csi.v1.VolumeUsage.Unit"},
    {"VolumeCondition", "abnormal", 1, kBool, Label::kSingle},
    {"VolumeCondition", "message", 2, kString, Label::kSingle},
    {"NodeGetCapabilitiesResponse", "capabilities", 1, kMessage, Label::kRepeated,
     "csi.v1.NodeServiceCapability"},
    {"NodeServiceCapability", "rpc", 1, kMessage, Label::kSingle,
     "csi.v1.NodeServiceCapability.RPC", "type"},
    {"NodeServiceCapability.RPC", "type", 1, kEnum, Label::kSingle,
     "csi.v1.NodeServiceCapability.RPC.Type"},
    {"NodeGetInfoResponse", "node_id", 1, kString, Label::kSingle},
    {"NodeGetInfoResponse", "max_volumes_per_node", 2, kInt64, Label::kSingle},
    {"NodeGetInfoResponse", "accessible_topology", 3, kMessage, Label::kSingle, "csi.v1.Topology"},
};

// At most one of the two descriptors is set: message_type() is null unless the field is a message,
// and enum_type() is null unless it is an enum. Scalars fall through to the empty string, which
// matches the default type_name in the table. For a map field the result would be the name of the
// generated entry message.
std::string TypeNameOf(const FieldDescriptor& f) {
  if (f.message_type() != nullptr) return f.message_type()->full_name();
  if (f.enum_type() != nullptr) return f.enum_type()->full_name();
  return "";
}

// Checks one table row at a time. Fields are found by name and then compared by number, so a
// renumbered field shows up as a wrong number and a renamed one as a missing field.
TEST(CsiProtoTest, FieldsHaveTheirWireNumbersAndTypes) {
  for (const FieldCase& c : kFields) {
    // Adds the message and field name to any failure in this iteration, as the assertions below do
    // not name the row themselves.
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* m = Message(c.message);
    // A fatal assertion, because the next line dereferences the pointer. It ends the whole test,
    // so the rows after a missing message are not reported in that run.
    ASSERT_NE(m, nullptr);
    const FieldDescriptor* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    // The type matters separately from the number: int32, int64, bool and enum fields share the
    // varint wire type, so mixing them up still decodes without an error.
    EXPECT_EQ(f->type(), c.type);
    // The two flags together tell the labels apart: a map is both map and repeated, a plain
    // repeated field is only repeated, and a single field is neither.
    EXPECT_EQ(f->is_map(), c.label == Label::kMap);
    EXPECT_EQ(f->is_repeated(), c.label != Label::kSingle);
    // The type name is compared only for fields that are not maps. A map refers to a generated
    // entry type such as "csi.v1.GetPluginInfoResponse.ManifestEntry", while its row leaves
    // type_name empty, so the key and value types are checked instead.
    if (c.label == Label::kMap) {
      EXPECT_EQ(f->message_type()->map_key()->type(), kString);
      EXPECT_EQ(f->message_type()->map_value()->type(), kString);
    } else {
      EXPECT_EQ(TypeNameOf(*f), c.type_name);
    }
    // The "real" variant skips the synthetic oneof that protobuf creates around a proto3 optional
    // field, so only a oneof written in the .proto file counts.
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), c.oneof);
  }
}

// Peers find secrets through the csi_secret option, so a secrets map without it
// would be logged in the clear by every side-car, and a stray mark would hide
// a field that is not secret.
TEST(CsiProtoTest, ExactlyTheSecretsFieldsAreMarkedSecret) {
  // Full names, including the package, because that is the form full_name() returns during the
  // walk below. A new request message with a secrets map needs an entry here.
  const std::set<std::string> want = {
      "csi.v1.CreateVolumeRequest.secrets",
      "csi.v1.DeleteVolumeRequest.secrets",
      "csi.v1.ControllerPublishVolumeRequest.secrets",
      "csi.v1.ControllerUnpublishVolumeRequest.secrets",
      "csi.v1.ValidateVolumeCapabilitiesRequest.secrets",
      "csi.v1.ControllerModifyVolumeRequest.secrets",
      "csi.v1.CreateSnapshotRequest.secrets",
      "csi.v1.DeleteSnapshotRequest.secrets",
      "csi.v1.ListSnapshotsRequest.secrets",
      "csi.v1.ControllerExpandVolumeRequest.secrets",
      "csi.v1.NodeStageVolumeRequest.secrets",
      "csi.v1.NodePublishVolumeRequest.secrets",
      "csi.v1.NodeExpandVolumeRequest.secrets",
  };
  // A set makes the comparison independent of the order in which the walk reaches the messages.
  std::set<std::string> marked;
  std::vector<const Descriptor*> pending;
  // Any message from csi.proto would do here, as it serves only to reach the file descriptor. The
  // walk therefore covers the messages declared in that one file, not those it imports.
  const FileDescriptor* file = csi::v1::CreateVolumeRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  // Walks the message tree with an explicit stack. Nested types are pushed as their parent is
  // handled, so a marked field is found at any depth. The loop ends because each message has one
  // parent and is pushed once.
  while (!pending.empty()) {
    const Descriptor* m = pending.back();
    pending.pop_back();
    for (int i = 0; i < m->nested_type_count(); ++i) pending.push_back(m->nested_type(i));
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* f = m->field(i);
      // An unset bool option reads as false, so unmarked fields are skipped without a separate
      // presence check.
      if (f->options().GetExtension(csi::v1::csi_secret)) marked.insert(f->full_name());
    }
  }
  // Set equality checks both directions: a secrets field that lost its mark is missing from the
  // left side, and a stray mark is an extra element there.
  EXPECT_EQ(marked, want);
}

// Option numbers need to be unique only within the message they extend. This is why 1060 can
// appear for enums, enum values, fields, messages and methods alike, while the two options on
// FieldOptions need the distinct numbers 1059 and 1060.
TEST(CsiProtoTest, CustomOptionsHaveTheirNumbers) {
  const struct {
    const char* name;
    const char* extends;
    int number;
  } cases[] = {
      {"csi.v1.alpha_enum", "google.protobuf.EnumOptions", 1060},
      {"csi.v1.alpha_enum_value", "google.protobuf.EnumValueOptions", 1060},
      {"csi.v1.csi_secret", "google.protobuf.FieldOptions", 1059},
      {"csi.v1.alpha_field", "google.protobuf.FieldOptions", 1060},
      {"csi.v1.alpha_message", "google.protobuf.MessageOptions", 1060},
      {"csi.v1.alpha_method", "google.protobuf.MethodOptions", 1060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Extensions are found by their own full name in the package, not by the name of the message
    // they extend.
    const FieldDescriptor* ext = Pool().FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), c.number);
    // For an extension, containing_type() is the message being extended. Checking it keeps an
    // option from moving to another kind of declaration while its name and number stay the same.
    EXPECT_EQ(ext->containing_type()->full_name(), c.extends);
    EXPECT_EQ(ext->type(), kBool);
  }
}

// Compares each service with the full list of its calls, then checks the alpha marks on the
// controller. The last assertion also relies on CreateVolume being the first method declared in
// that service.
TEST(CsiProtoTest, ServicesListEveryCall) {
  const struct {
    const char* service;
    std::vector<const char*> methods;  // each call takes <Name>Request, returns <Name>Response
  } cases[] = {
      {"Identity", {"GetPluginInfo", "GetPluginCapabilities", "Probe"}},
      {"Controller",
       {"CreateVolume", "DeleteVolume", "ControllerPublishVolume", "ControllerUnpublishVolume",
        "ValidateVolumeCapabilities", "ListVolumes", "GetCapacity", "ControllerGetCapabilities",
        "CreateSnapshot", "DeleteSnapshot", "ListSnapshots", "ControllerExpandVolume",
        "ControllerGetVolume", "ControllerModifyVolume"}},
      {"Node",
       {"NodeStageVolume", "NodeUnstageVolume", "NodePublishVolume", "NodeUnpublishVolume",
        "NodeGetVolumeStats", "NodeExpandVolume", "NodeGetCapabilities", "NodeGetInfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const auto* service = Pool().FindServiceByName(std::string("csi.v1.") + c.service);
    ASSERT_NE(service, nullptr);
    // Also catches a call defined here that the published protocol does not have.
    EXPECT_EQ(service->method_count(), static_cast<int>(c.methods.size()));
    // With the counts equal and the listed names distinct, finding every name here proves that the
    // service has exactly these calls, in whatever order they are declared.
    for (const char* name : c.methods) {
      SCOPED_TRACE(name);
      const auto* method = service->FindMethodByName(name);
      ASSERT_NE(method, nullptr);
      // The message names are built from the call name: "Probe" must take "csi.v1.ProbeRequest"
      // and return "csi.v1.ProbeResponse".
      EXPECT_EQ(method->input_type()->full_name(), std::string("csi.v1.") + name + "Request");
      EXPECT_EQ(method->output_type()->full_name(), std::string("csi.v1.") + name + "Response");
      // Every call has to be unary, since a stream on either side would change how a peer must
      // make the call.
      EXPECT_FALSE(method->client_streaming() || method->server_streaming());
    }
  }
  // Only these two calls are experimental in this version.
  const auto* controller = Pool().FindServiceByName("csi.v1.Controller");
  // Visits all controller calls, not just the two alpha ones, so a mark added to a stable call
  // fails as well as a mark that was dropped.
  for (int i = 0; i < controller->method_count(); ++i) {
    const auto* method = controller->method(i);
    const bool alpha =
        method->name() == "ControllerGetVolume" || method->name() == "ControllerModifyVolume";
    // The option reads as false on a method that does not set it, so the same comparison serves
    // marked and unmarked calls.
    EXPECT_EQ(method->options().GetExtension(csi::v1::alpha_method), alpha) << method->name();
  }
  // gRPC routes by this path; peers send exactly it.
  EXPECT_STREQ(controller->method(0)->full_name().c_str(), "csi.v1.Controller.CreateVolume");
}

// The position in each list is the expected number, so the order of the names matters. In the
// access mode list MULTI_NODE_MULTI_WRITER is at index 5 and must have number 5. A value can be
// added only at the end, unless the numbers really changed.
TEST(CsiProtoTest, EnumValuesHaveTheirNumbers) {
  const struct {
    const char* enum_name;
    std::vector<const char*> values;  // values[i] has number i
  } cases[] = {
      {"VolumeCapability.AccessMode.Mode",
       {"UNKNOWN", "SINGLE_NODE_WRITER", "SINGLE_NODE_READER_ONLY", "MULTI_NODE_READER_ONLY",
        "MULTI_NODE_SINGLE_WRITER", "MULTI_NODE_MULTI_WRITER", "SINGLE_NODE_SINGLE_WRITER",
        "SINGLE_NODE_MULTI_WRITER"}},
      {"VolumeUsage.Unit", {"UNKNOWN", "BYTES", "INODES"}},
      {"PluginCapability.Service.Type",
       {"UNKNOWN", "CONTROLLER_SERVICE", "VOLUME_ACCESSIBILITY_CONSTRAINTS",
        "GROUP_CONTROLLER_SERVICE"}},
      {"PluginCapability.VolumeExpansion.Type", {"UNKNOWN", "ONLINE", "OFFLINE"}},
      {"ControllerServiceCapability.RPC.Type",
       {"UNKNOWN", "CREATE_DELETE_VOLUME", "PUBLISH_UNPUBLISH_VOLUME", "LIST_VOLUMES",
        "GET_CAPACITY", "CREATE_DELETE_SNAPSHOT", "LIST_SNAPSHOTS", "CLONE_VOLUME",
        "PUBLISH_READONLY", "EXPAND_VOLUME", "LIST_VOLUMES_PUBLISHED_NODES", "VOLUME_CONDITION",
        "GET_VOLUME", "SINGLE_NODE_MULTI_WRITER", "MODIFY_VOLUME"}},
      {"NodeServiceCapability.RPC.Type",
       {"UNKNOWN", "STAGE_UNSTAGE_VOLUME", "GET_VOLUME_STATS", "EXPAND_VOLUME", "VOLUME_CONDITION",
        "SINGLE_NODE_MULTI_WRITER", "VOLUME_MOUNT_GROUP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enum_name);
    // The enum names are given relative to the package and include the enclosing messages, as in
    // "csi.v1.VolumeUsage.Unit".
    const auto* e = Pool().FindEnumTypeByName(std::string("csi.v1.") + c.enum_name);
    ASSERT_NE(e, nullptr);
    // The count catches a value or an alias that is defined in the enum but not listed, which the
    // lookups by name below would not notice.
    EXPECT_EQ(e->value_count(), static_cast<int>(c.values.size()));
    for (size_t i = 0; i < c.values.size(); ++i) {
      // The search is limited to this enum, so names shared by several enums, such as UNKNOWN or
      // VOLUME_CONDITION, cannot be confused.
      const auto* v = e->FindValueByName(c.values[i]);
      ASSERT_NE(v, nullptr) << c.values[i];
      EXPECT_EQ(v->number(), static_cast<int>(i)) << c.values[i];
    }
  }
}

// A message built through the generated API must encode to the bytes a peer
// would send: field tags, map entries and nested messages included.
TEST(CsiProtoTest, EncodesNodeGetInfoResponseOnTheWire) {
  // The expected bytes follow from the field numbers. A tag is the number shifted left by three
  // plus the wire type, which is 0 for a varint and 2 for length-delimited data: node_id gives
  // 1*8+2 = 0x0a, max_volumes_per_node 2*8+0 = 0x10 and accessible_topology 3*8+2 = 0x1a. The map
  // entry holds two fields of 3 bytes each, so its length is 6, and with its own tag and length
  // byte the topology takes 8. The map has a single entry because protobuf does not fix the order
  // of map entries.
  csi::v1::NodeGetInfoResponse info;
  info.set_node_id("i-1");
  info.set_max_volumes_per_node(5);
  (*info.mutable_accessible_topology()->mutable_segments())["z"] = "a";
  // Split literals keep a hex escape from swallowing the letter after it.
  const std::string want(
      "\x0a\x03"  // node_id = 1, 3 bytes
      "i-1"
      "\x10\x05"  // max_volumes_per_node = 2, varint 5
      "\x1a\x08"  // accessible_topology = 3, 8 bytes
      "\x0a\x06"  //   segments = 1, one map entry of 6 bytes
      "\x0a\x01"  //     key = 1
      "z"
      "\x12\x01"  //     value = 2
      "a");
  // The expected text contains no zero byte, so building the string from a plain literal keeps all
  // 17 bytes. A value that encodes to zero bytes would need an explicit length.
  EXPECT_EQ(info.SerializeAsString(), want);
}

}  // namespace
}  // namespace vellomir
