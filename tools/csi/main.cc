// vellomir-csi: a small CSI client for trying the driver by hand and for the local demo.
//
//   vellomir-csi -endpoint unix:///tmp/csi.sock info
//   vellomir-csi -endpoint tcp://127.0.0.1:10000 probe
//
//   vellomir-csi create-volume pvc-1 provisioningMode=efs-ap fileSystemId=fs-1
//   secret.awsRoleArn=...
//   vellomir-csi publish fs-1::fsap-0123 /mnt/target readonly encryptInTransit=true
//   vellomir-csi stats fs-1::fsap-0123 /mnt/target
//
// Every answer is printed in protobuf text form; a failed call prints its status and exits 1.
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "pkg/flags/flag_set.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir::tools {
namespace {

// Sends one CSI request per run and turns its outcome into text and an exit status. Main looks the
// command word up in the table from Commands(), opens one channel and passes the three service
// stubs in a Stubs to the handler found there. The handler checks its arguments, fills in a
// request and goes through Call, which blocks for the reply, and Report, which prints it. The
// status is 0 for an answer, 1 for a failed call and 2 for bad usage, which is detected before
// anything is sent.
struct Stubs {
  std::unique_ptr<csi::v1::Identity::Stub> identity;
  std::unique_ptr<csi::v1::Controller::Stub> controller;
  std::unique_ptr<csi::v1::Node::Stub> node;
};

// Prints the answer (or the failure) of one call; returns the process exit status.
int Report(const grpc::Status& status, const google::protobuf::Message& resp) {
  // On failure `resp` is not looked at. The message goes to stderr, so stdout carries nothing but
  // answers and can be piped.
  if (!status.ok()) {
    std::cerr << "call failed: code " << status.error_code() << ": " << status.error_message()
              << "\n";
    return 1;
  }
  // An answer with no fields set becomes empty text, so for such a call exit status 0 is the sole
  // sign of success.
  std::string text;
  google::protobuf::TextFormat::PrintToString(resp, &text);
  std::cout << text;
  return 0;
}

// Req and Resp are deduced from the method pointer: &Node::Stub::NodeGetInfo gives
// NodeGetInfoRequest and NodeGetInfoResponse. Stub is deduced from both arguments, so pairing
// s.node with a Controller method does not compile.
template <class Stub, class Req, class Resp>
int Call(Stub* stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
         const Req& req) {
  grpc::ClientContext ctx;
  // A gRPC call has no time limit unless one is set. Past this point it ends with
  // DEADLINE_EXCEEDED, which Report prints as code 4 and turns into exit status 1.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
  Resp resp;
  // Report takes `resp` by reference, and the call has finished before Report's body runs, so it
  // reads the filled-in answer whatever order the arguments are evaluated in.
  return Report((stub->*method)(&ctx, req, &resp), resp);
}

using Command = std::function<int(Stubs&, const std::vector<std::string>&)>;

// A multi-node writer filesystem capability, what EFS volumes are used with.
csi::v1::VolumeCapability MountCapability() {
  csi::v1::VolumeCapability cap;
  // The call is made for its side effect: it selects "mount" in the access type oneof, though no
  // field of it is set. Without it the capability would name neither mount nor block access.
  cap.mutable_mount();
  cap.mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  return cap;
}

// create-volume NAME [key=value ...]: "secret.k=v" goes to the secrets, "capacity-bytes=N" sets
// the requested capacity, everything else is a storage class parameter.
int CreateVolume(Stubs& s, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "usage: create-volume NAME [key=value ...]\n";
    return 2;
  }
  csi::v1::CreateVolumeRequest req;
  req.set_name(args[0]);
  *req.add_volume_capabilities() = MountCapability();
  // Default of 1 GiB (1073741824 bytes), which a later capacity-bytes argument overwrites.
  req.mutable_capacity_range()->set_required_bytes(int64_t{1} << 30);
  for (size_t i = 1; i < args.size(); ++i) {
    // Splits at the first '=', so a value may itself contain one: "a=b=c" gives key "a" and value
    // "b=c". A repeated key keeps its last value.
    size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      std::cerr << "expected key=value, got " << args[i] << "\n";
      return 2;
    }
    std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    // The prefix is 7 characters long and is cut off: "secret.awsRoleArn=x" is stored as secret
    // "awsRoleArn".
    if (key.starts_with("secret.")) {
      (*req.mutable_secrets())[key.substr(7)] = value;
    } else if (key == "capacity-bytes") {
      char* end = nullptr;
      long long bytes = std::strtoll(value.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use, so "10Gi" leaves `end` on 'G' and is
      // refused. An empty value leaves `end` on the terminator and needs its own test.
      if (value.empty() || *end != '\0') {
        std::cerr << "capacity-bytes must be a whole number, got " << value << "\n";
        return 2;
      }
      req.mutable_capacity_range()->set_required_bytes(bytes);
    } else {
      (*req.mutable_parameters())[key] = value;
    }
  }
  return Call(s.controller.get(), &csi::v1::Controller::Stub::CreateVolume, req);
}

// publish VOLUME_ID TARGET [readonly] [mount-flag=F ...] [key=value ...]: key=value pairs go to
// the volume context.
int Publish(Stubs& s, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cerr << "usage: publish VOLUME_ID TARGET [readonly] [mount-flag=F ...] [key=value ...]\n";
    return 2;
  }
  csi::v1::NodePublishVolumeRequest req;
  req.set_volume_id(args[0]);
  req.set_target_path(args[1]);
  *req.mutable_volume_capability() = MountCapability();
  for (size_t i = 2; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    // Tested before the '=' check because the bare word has none. The match is exact, so
    // "readonly=true" ends up in the volume context instead.
    if (args[i] == "readonly") {
      req.set_readonly(true);
    } else if (eq == std::string::npos) {
      std::cerr << "expected readonly or key=value, got " << args[i] << "\n";
      return 2;
    } else if (args[i].starts_with("mount-flag=")) {
      // `eq` is the '=' that ends the prefix, so "mount-flag=nfsvers=4.1" adds the flag
      // "nfsvers=4.1". Flags accumulate in the order given, unlike context keys, where the last
      // one wins.
      req.mutable_volume_capability()->mutable_mount()->add_mount_flags(args[i].substr(eq + 1));
    } else {
      (*req.mutable_volume_context())[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
  }
  return Call(s.node.get(), &csi::v1::Node::Stub::NodePublishVolume, req);
}

// Returns 0 when there is exactly one argument, otherwise 2 after printing `usage`. Handlers must
// return a nonzero result at once, before they read args[0].
int OneVolumeId(const std::vector<std::string>& args, const char* usage) {
  if (args.size() != 1) {
    std::cerr << "usage: " << usage << "\n";
    return 2;
  }
  return 0;
}

// Maps each command word to its help text and handler. The map is built on first use and shared
// afterwards; being sorted, it makes the usage listing alphabetical whatever the order here. A new
// entry needs no other registration.
const std::map<std::string, std::pair<std::string, Command>>& Commands() {
  using csi::v1::Identity;
  static const std::map<std::string, std::pair<std::string, Command>> commands = {
      {"info",
       {"GetPluginInfo",
        [](Stubs& s, const auto&) {
          // Handlers that leave their argument list unnamed ignore extra words, so "info x" runs
          // like "info".
          return Call(s.identity.get(), &Identity::Stub::GetPluginInfo,
                      csi::v1::GetPluginInfoRequest());
        }}},
      {"capabilities",
       {"GetPluginCapabilities",
        [](Stubs& s, const auto&) {
          return Call(s.identity.get(), &Identity::Stub::GetPluginCapabilities,
                      csi::v1::GetPluginCapabilitiesRequest());
        }}},
      {"probe",
       {"Probe",
        [](Stubs& s, const auto&) {
          return Call(s.identity.get(), &Identity::Stub::Probe, csi::v1::ProbeRequest());
        }}},
      {"controller-capabilities",
       {"ControllerGetCapabilities",
        [](Stubs& s, const auto&) {
          return Call(s.controller.get(), &csi::v1::Controller::Stub::ControllerGetCapabilities,
                      csi::v1::ControllerGetCapabilitiesRequest());
        }}},
      {"create-volume", {"CreateVolume NAME [key=value ...]", CreateVolume}},
      {"validate",
       {"ValidateVolumeCapabilities VOLUME_ID",
        [](Stubs& s, const std::vector<std::string>& args) {
          if (int rc = OneVolumeId(args, "validate VOLUME_ID")) return rc;
          csi::v1::ValidateVolumeCapabilitiesRequest req;
          req.set_volume_id(args[0]);
          *req.add_volume_capabilities() = MountCapability();
          return Call(s.controller.get(), &csi::v1::Controller::Stub::ValidateVolumeCapabilities,
                      req);
        }}},
      {"publish", {"NodePublishVolume VOLUME_ID TARGET [readonly] [mount-flag=F] [k=v]", Publish}},
      {"unpublish",
       {"NodeUnpublishVolume VOLUME_ID TARGET",
        [](Stubs& s, const std::vector<std::string>& args) {
          // Guards the args[0] and args[1] reads below.
          if (args.size() != 2) {
            std::cerr << "usage: unpublish VOLUME_ID TARGET\n";
            return 2;
          }
          csi::v1::NodeUnpublishVolumeRequest req;
          req.set_volume_id(args[0]);
          req.set_target_path(args[1]);
          return Call(s.node.get(), &csi::v1::Node::Stub::NodeUnpublishVolume, req);
        }}},
      {"stats",
       {"NodeGetVolumeStats VOLUME_ID PATH",
        [](Stubs& s, const std::vector<std::string>& args) {
          if (args.size() != 2) {
            std::cerr << "usage: stats VOLUME_ID PATH\n";
            return 2;
          }
          csi::v1::NodeGetVolumeStatsRequest req;
          req.set_volume_id(args[0]);
          req.set_volume_path(args[1]);
          return Call(s.node.get(), &csi::v1::Node::Stub::NodeGetVolumeStats, req);
        }}},
      {"node-info",
       {"NodeGetInfo",
        [](Stubs& s, const auto&) {
          return Call(s.node.get(), &csi::v1::Node::Stub::NodeGetInfo,
                      csi::v1::NodeGetInfoRequest());
        }}},
      {"node-capabilities",
       {"NodeGetCapabilities",
        [](Stubs& s, const auto&) {
          return Call(s.node.get(), &csi::v1::Node::Stub::NodeGetCapabilities,
                      csi::v1::NodeGetCapabilitiesRequest());
        }}},
      {"delete-volume",
       {"DeleteVolume VOLUME_ID",
        [](Stubs& s, const std::vector<std::string>& args) {
          if (int rc = OneVolumeId(args, "delete-volume VOLUME_ID")) return rc;
          csi::v1::DeleteVolumeRequest req;
          req.set_volume_id(args[0]);
          return Call(s.controller.get(), &csi::v1::Controller::Stub::DeleteVolume, req);
        }}},
  };
  return commands;
}

// "unix:///tmp/csi.sock" -> "unix:/tmp/csi.sock"; "tcp://h:p" -> "h:p".
std::string GrpcTarget(const std::string& endpoint) {
  if (endpoint.starts_with("unix://")) return "unix:" + endpoint.substr(7);
  if (endpoint.starts_with("tcp://")) return endpoint.substr(6);
  // Anything else passes unchanged, so a target already in gRPC's form, such as
  // "unix:/tmp/csi.sock" or "localhost:10000", works too.
  return endpoint;
}

int Main(int argc, char** argv) {
  std::string endpoint = "unix:///tmp/csi.sock";
  flags::FlagSet fs("vellomir-csi");
  fs.StringVar(&endpoint, "endpoint", endpoint, "CSI endpoint of the driver");
  auto args = fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  // This check is what lets the at() below run without throwing.
  if (args.empty() || !Commands().contains(args[0])) {
    std::cerr << "usage: vellomir-csi [-endpoint URL] COMMAND [ARGS]\ncommands:\n";
    for (const auto& [name, entry] : Commands()) {
      std::cerr << "  " << name << "\t" << entry.first << "\n";
    }
    return 2;
  }
  // Creating the channel does not wait for a connection. An endpoint nobody listens on shows up
  // later, as a failed call with exit status 1.
  auto channel = grpc::CreateChannel(GrpcTarget(endpoint), grpc::InsecureChannelCredentials());
  Stubs stubs{csi::v1::Identity::NewStub(channel), csi::v1::Controller::NewStub(channel),
              csi::v1::Node::NewStub(channel)};
  // Removes the command word, so handlers count from their first operand: "stats V P" arrives as
  // {V, P}.
  return Commands().at(args[0]).second(stubs,
                                       std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace
}  // namespace vellomir::tools

int main(int argc, char** argv) { return vellomir::tools::Main(argc, argv); }
