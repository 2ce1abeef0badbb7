// pkg/util: small general helpers (errors, contexts, paths, parsing, quoting, processes, atomic
// files). The bottom of the tree: it includes no other pkg/ folder.
//
// Errors as values: a message, an optional cause, and an optional typed detail.
//
// An Error is cheap to copy (one shared pointer) and copies keep their identity, so a
// sentinel defined once (for example `inline const Error ErrNotFound = Error("...")`) is
// recognised with Is() however often it was copied or wrapped.
//
// Example:
//   util::Result<int> Parse(std::string_view s);
//   auto n = Parse(text);
//   if (!n) return util::Wrapf(n.error(), "could not parse {}: {}", text, n.error());
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace vellomir::util {

class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>(std::move(message))) {}

  // The full text, causes included (as Go's %v prints a wrapped error).
  const std::string& message() const { return node_->message; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when both are the very same error value (not merely equal texts).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // An error carrying a typed detail that callers can retrieve with As<T>().
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.mutable_node().detail = std::move(detail);
    return e;
  }
  template <class T>
  const T* detail() const {
    return std::any_cast<T>(&node_->detail);
  }

  // `message` is the full text; it normally contains the cause's text.
  static Error Wrapping(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.mutable_node().cause = std::make_shared<Error>(cause);
    return e;
  }
  // Wrapping() that also carries a typed detail, for facts about the whole chain.
  template <class T>
  static Error WrappingWithDetail(std::string message, const Error& cause, T detail) {
    Error e = Wrapping(std::move(message), cause);
    e.mutable_node().detail = std::move(detail);
    return e;
  }

 private:
  struct Node {
    explicit Node(std::string m) : message(std::move(m)) {}
    std::string message;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  Node& mutable_node() { return const_cast<Node&>(*node_); }  // only while building

  std::shared_ptr<const Node> node_;
};

// Whether `err` or any error it wraps is `target` itself.
inline bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// The first detail of type T found along the chain of causes, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = e->detail<T>()) return d;
  }
  return nullptr;
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Go's fmt.Errorf with %w: the text is formatted in full, the cause stays testable.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), cause);
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for a failed Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace vellomir::util

template <>
struct fmt::formatter<vellomir::util::Error> : fmt::formatter<std::string_view> {
  auto format(const vellomir::util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
