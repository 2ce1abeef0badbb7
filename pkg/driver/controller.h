// Pieces of the Controller service that other files and tests use.
#pragma once

#include <google/protobuf/map.h>
#include <grpcpp/grpcpp.h>

#include <expected>
#include <memory>
#include <string>

#include "pkg/cloud/cloud.h"
#include "pkg/util/context.h"

namespace vellomir::driver {

class Driver;

// The facade a controller call goes through: the driver's own, or one made for a role named in
// the request's secrets.
struct CloudChoice {
  std::shared_ptr<cloud::Cloud> cloud;
  std::string roleArn;
  bool crossAccountDNSEnabled = false;
};

// `ctx` is the call's: a facade built for a role is built within its deadline.
std::expected<CloudChoice, grpc::Status> getCloud(
    const util::Context& ctx, const google::protobuf::Map<std::string, std::string>& secrets,
    Driver& driver);

// The call's deadline as a util::Context for outgoing calls.
util::Context RequestContext(const grpc::ServerContext* ctx);

}  // namespace vellomir::driver
