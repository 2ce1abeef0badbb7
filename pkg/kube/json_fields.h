// Type-checked reading of JSON that comes from outside the process: API server answers,
// kubeconfig files, metadata documents.
//
// A document of the wrong shape gives an error that names the field, for example
// `field "spec.taints" is not an array`; nothing here throws. Members that are absent or
// null read as empty, as they do when the API's own clients decode into their types.
//
// Example:
//   auto doc = ParseJson(body);
//   if (!doc) return util::Fail(doc.error());
//   JsonField root(*doc);
//   auto spec = root.Object("spec");
//   if (!spec) return util::Fail(spec.error());
//   auto taints = spec->Array("taints");  // each element knows it is "spec.taints[i]"
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::kube {

// Members keep the order in which the server sent them, so a value can be written back as
// it came.
using Json = nlohmann::ordered_json;

// Copying or printing a value recurses once per level of nesting, so a document nested
// absurdly deep could exhaust the stack. Objects of the API nest a few dozen levels at most.
inline constexpr int kMaxJsonDepth = 512;

// Parses `text`; fails when it is not JSON or nests deeper than kMaxJsonDepth.
util::Result<Json> ParseJson(std::string_view text);

// One value of a parsed document and where it sits in it ("spec.taints[0].key"). Views are
// cheap to copy; the document must outlive every view made from it.
class JsonField {
 public:
  // The whole document.
  explicit JsonField(const Json& document) : value_(&document) {}

  const Json& value() const { return *value_; }
  // Empty for the whole document.
  const std::string& path() const { return path_; }

  // The error for this value not being what the reader expects: field "<path>" <problem>,
  // e.g. Invalid("is not a string").
  util::Error Invalid(std::string_view problem) const;

  // This value itself, checked.
  util::Result<std::string> AsString() const;
  util::Result<std::vector<JsonField>> AsArray() const;
  util::Result<void> ExpectObject() const;

  // Members of this value, which must be an object. Absent or null members read as empty:
  // an empty text, an empty object, an empty list, nullopt.
  bool Has(std::string_view key) const;  // present, null included
  // The member as it is, for readers that accept more than one type.
  util::Result<std::optional<JsonField>> Get(std::string_view key) const;
  util::Result<JsonField> Object(std::string_view key) const;
  util::Result<std::vector<JsonField>> Array(std::string_view key) const;
  util::Result<std::string> String(std::string_view key) const;
  util::Result<std::optional<bool>> Bool(std::string_view key) const;
  // A whole number within [min, max]; fractions and numbers outside the range fail.
  util::Result<std::optional<int64_t>> Int(std::string_view key, int64_t min, int64_t max) const;
  // An object whose members are all texts, as the API's string maps (labels, data).
  util::Result<std::map<std::string, std::string>> StringMap(std::string_view key) const;

 private:
  JsonField(const Json* value, std::string path) : value_(value), path_(std::move(path)) {}
  // The member `key`, or nullptr when absent or null; fails when this is not an object.
  util::Result<const Json*> Member(std::string_view key) const;
  std::string MemberPath(std::string_view key) const;

  const Json* value_;
  std::string path_;
};

}  // namespace vellomir::kube
