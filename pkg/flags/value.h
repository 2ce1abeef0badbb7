// The kinds of value a flag can hold. Built-in kinds write straight into the caller's
// variable; other kinds (the logger's severity, vmodule list, ...) implement Value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::flags {

class Value {
 public:
  virtual ~Value() = default;

  // The current value as the command line would spell it.
  virtual std::string String() const = 0;
  // Parses and stores `text`. The error's text ends the parser's message
  // "invalid value "<text>" for flag -<name>: <error>".
  virtual util::Result<void> Set(std::string_view text) = 0;
  // A bool flag may stand alone on the command line and then means "true".
  virtual bool IsBoolFlag() const { return false; }
  // The word after the flag name in the usage text ("string", "int", ...).
  virtual std::string_view TypeName() const { return "value"; }
  // Whether `default_text` is this kind's zero value, which the usage text does not show.
  virtual bool IsZeroDefault(std::string_view default_text) const { return default_text.empty(); }
  // How the usage text shows a non-zero default.
  virtual std::string FormatDefault(std::string_view default_text) const {
    return std::string(default_text);
  }
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  std::string String() const override { return *target_; }
  util::Result<void> Set(std::string_view text) override;
  std::string_view TypeName() const override { return "string"; }
  std::string FormatDefault(std::string_view default_text) const override;

 private:
  std::string* target_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  std::string String() const override { return *target_ ? "true" : "false"; }
  util::Result<void> Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  bool IsZeroDefault(std::string_view d) const override { return d == "false"; }

 private:
  bool* target_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int* target) : target_(target) {}
  std::string String() const override { return std::to_string(*target_); }
  util::Result<void> Set(std::string_view text) override;
  std::string_view TypeName() const override { return "int"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  int* target_;
};

class Int64Value final : public Value {
 public:
  explicit Int64Value(int64_t* target) : target_(target) {}
  std::string String() const override { return std::to_string(*target_); }
  util::Result<void> Set(std::string_view text) override;
  std::string_view TypeName() const override { return "int"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  int64_t* target_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double* target) : target_(target) {}
  std::string String() const override;
  util::Result<void> Set(std::string_view text) override;
  std::string_view TypeName() const override { return "float"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  double* target_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : target_(target) {}
  std::string String() const override;
  util::Result<void> Set(std::string_view text) override;
  std::string_view TypeName() const override { return "duration"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0s"; }

 private:
  std::chrono::nanoseconds* target_;
};

// The texts Go's flag package gives for values its number parsers reject.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

}  // namespace vellomir::flags
