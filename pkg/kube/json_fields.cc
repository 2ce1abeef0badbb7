/*
 * Parses JSON without exceptions and reads it through JsonField, a pointer into the document
 * paired with the path that led there. The getters that take a key go through Member, which folds
 * absent and null into a null pointer; each getter then picks its own empty result or checks the
 * type. Errors are built by Invalid from the path. Fields do not own what they point at, so the
 * document must outlive them.
 */
#include "pkg/kube/json_fields.h"

#include <fmt/format.h>

#include <limits>

#include "pkg/util/quote.h"

namespace vellomir::kube {

util::Result<Json> ParseJson(std::string_view text) {
  // The parser itself keeps its own stack, so it is safe to let it see every level; the
  // callback only notes how deep the document goes.
  bool too_deep = false;
  auto note_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    // Depth counts the containers already open, so the outermost starts at 0; with a limit of 512,
    // the 513th nested level is the first to set the flag.
    if (depth >= kMaxJsonDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
    }
    // Returning false would make the parser drop the value and carry on, leaving a document with
    // pieces missing.
    return true;
  };
  Json doc = Json::parse(text, note_depth, /*allow_exceptions=*/false);
  // Checked before depth, so broken text is reported as invalid however deep it goes.
  if (doc.is_discarded()) return util::Failf("the document is not valid JSON");
  if (too_deep) return util::Failf("the document nests deeper than {} levels", kMaxJsonDepth);
  return doc;
}

util::Error JsonField::Invalid(std::string_view problem) const {
  if (path_.empty()) return util::Errorf("the document {}", problem);
  return util::Errorf("field {} {}", util::Quote(path_), problem);
}

util::Result<std::string> JsonField::AsString() const {
  if (!value_->is_string()) return util::Fail(Invalid("is not a string"));
  return value_->get<std::string>();
}

util::Result<std::vector<JsonField>> JsonField::AsArray() const {
  if (!value_->is_array()) return util::Fail(Invalid("is not an array"));
  std::vector<JsonField> items;
  items.reserve(value_->size());
  for (size_t i = 0; i < value_->size(); ++i) {
    items.push_back(JsonField(&(*value_)[i], fmt::format("{}[{}]", path_, i)));
  }
  return items;
}

util::Result<void> JsonField::ExpectObject() const {
  if (!value_->is_object()) return util::Fail(Invalid("is not an object"));
  return {};
}

// The root has an empty path, so its members get no leading dot: "metadata", then "metadata.name".
std::string JsonField::MemberPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

// Three outcomes: an error when this value is not an object, a null pointer when the member is
// absent or null, otherwise a pointer into the document.
util::Result<const Json*> JsonField::Member(std::string_view key) const {
  if (auto object = ExpectObject(); !object) return util::Fail(object.error());
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike Get, this counts a member that is present but null, and answers false for a non-object
// where Get fails.
bool JsonField::Has(std::string_view key) const {
  return value_->is_object() && value_->contains(key);
}

util::Result<std::optional<JsonField>> JsonField::Get(std::string_view key) const {
  auto member = Member(key);
  if (!member) return util::Fail(member.error());
  if (*member == nullptr) return std::nullopt;
  return JsonField(*member, MemberPath(key));
}

util::Result<JsonField> JsonField::Object(std::string_view key) const {
  // Static because the returned field may keep pointing at it after this call. It lets a chain
  // such as spec, then taints, run on when spec is missing.
  static const Json kEmptyObject = Json::object();
  auto member = Member(key);
  if (!member) return util::Fail(member.error());
  JsonField field(*member != nullptr ? *member : &kEmptyObject, MemberPath(key));
  if (auto object = field.ExpectObject(); !object) return util::Fail(object.error());
  return field;
}

util::Result<std::vector<JsonField>> JsonField::Array(std::string_view key) const {
  auto member = Member(key);
  if (!member) return util::Fail(member.error());
  if (*member == nullptr) return std::vector<JsonField>();
  return JsonField(*member, MemberPath(key)).AsArray();
}

util::Result<std::string> JsonField::String(std::string_view key) const {
  auto member = Member(key);
  if (!member) return util::Fail(member.error());
  if (*member == nullptr) return std::string();
  return JsonField(*member, MemberPath(key)).AsString();
}

// The optional keeps an absent member distinct from an explicit false.
util::Result<std::optional<bool>> JsonField::Bool(std::string_view key) const {
  auto member = Member(key);
  if (!member) return util::Fail(member.error());
  if (*member == nullptr) return std::nullopt;
  if (!(*member)->is_boolean()) {
    return util::Fail(JsonField(*member, MemberPath(key)).Invalid("is not a boolean"));
  }
  return (*member)->get<bool>();
}

util::Result<std::optional<int64_t>> JsonField::Int(std::string_view key, int64_t min,
                                                    int64_t max) const {
  auto member = Member(key);
  if (!member) return util::Fail(member.error());
  if (*member == nullptr) return std::nullopt;
  const Json& v = **member;
  const JsonField field(&v, MemberPath(key));
  // A number written with a fraction, such as 1.0, is stored as floating point and is refused
  // here.
  if (!v.is_number_integer()) return util::Fail(field.Invalid("is not a whole number"));
  // Unsigned values above the signed range are read as unsigned, so they cannot wrap.
  bool in_range = false;
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    in_range = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The 0 is only a filler; the error below prints the number from the JSON, so
    // 9223372036854775808 shows up as sent.
    n = in_range ? static_cast<int64_t>(u) : 0;
  } else {
    n = v.get<int64_t>();
    in_range = true;
  }
  if (!in_range || n < min || n > max) {
    return util::Fail(
        field.Invalid(fmt::format("is {}, outside the range {} to {}", v.dump(), min, max)));
  }
  return n;
}

util::Result<std::map<std::string, std::string>> JsonField::StringMap(std::string_view key) const {
  auto object = Object(key);
  if (!object) return util::Fail(object.error());
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : object->value().items()) {
    // Null is refused here too, although a null member read by String gives an empty string.
    if (!v.is_string()) {
      return util::Fail(
          JsonField(&v, fmt::format("{}[{}]", object->path(), name)).Invalid("is not a string"));
    }
    out.insert_or_assign(name, v.get<std::string>());
  }
  return out;
}

}  // namespace vellomir::kube
