// Turns the API server's JSON objects into the client's records.
//
// An answer of the wrong shape is an error that names the object and the field, e.g.
// `node "n1": field "spec.taints" is not an array`. Members that are absent or null read as
// empty. `ns` and `name` are the object the caller asked for and only name it in messages;
// when they are empty, the names the document gives are used.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kube/client.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

util::Result<Node> DecodeNode(std::string_view body, std::string_view name = {});
util::Result<ConfigMap> DecodeConfigMap(std::string_view body, std::string_view ns = {},
                                        std::string_view name = {});
// Values arrive base64-encoded and are returned decoded. A value that is no valid base64
// fails the whole read, naming the key but never the value.
util::Result<Secret> DecodeSecret(std::string_view body, std::string_view ns = {},
                                  std::string_view name = {});

// Standard base64 with padding (the encoding the API uses for bytes).
util::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace vellomir::kube
