// Turns the API server's JSON objects into the client's records.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kube/client.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

util::Result<Node> DecodeNode(std::string_view body);
util::Result<ConfigMap> DecodeConfigMap(std::string_view body);
// Values arrive base64-encoded and are returned decoded. A value that is no valid base64
// fails the whole read, naming the key but never the value.
util::Result<Secret> DecodeSecret(std::string_view body);

// Standard base64 with padding (the encoding the API uses for bytes).
util::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace vellomir::kube
