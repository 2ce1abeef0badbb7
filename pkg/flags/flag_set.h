// pkg/flags: the Go-style command-line flag parser. Depends only on pkg/util.
//
// A command-line flag parser with the syntax and messages of Go's standard flag package.
//
// Example:
//   Config cfg;  // fields hold the defaults
//   flags::FlagSet fs("vellomir");
//   fs.StringVar(&cfg.endpoint, "endpoint", "unix://tmp/csi.sock", "CSI Endpoint");
//   fs.BoolVar(&cfg.version, "version", false, "Print the version and exit");
//   log::RegisterFlags(fs);
//   std::vector<std::string> rest = fs.ParseOrExit(argc, argv);
//
// Accepted forms: -name, --name, -name=value, --name=value and, for flags other than bool
// ones, -name value. A bool flag alone means true. Parsing stops at the first argument that
// is not a flag ("-" alone is not one) or after "--"; what follows is returned.
//
// Not thread-safe: define and parse flags from one thread, before other threads read the
// bound variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/flags/value.h"
#include "pkg/util/error.h"

namespace vellomir::flags {

// Returned by Parse when -h, -help or --help was given and no such flag is defined.
inline const util::Error ErrHelp("flag: help requested");

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string default_value;  // the value's text when it was defined
};

class FlagSet {
 public:
  // `name` is the program name shown in "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Binders: the flag writes into *target, which is first set to `default_value`.
  // Defining a name twice is a programming error and aborts.
  void StringVar(std::string* target, std::string_view name, std::string default_value,
                 std::string_view usage);
  void BoolVar(bool* target, std::string_view name, bool default_value, std::string_view usage);
  void IntVar(int* target, std::string_view name, int default_value, std::string_view usage);
  void Int64Var(int64_t* target, std::string_view name, int64_t default_value,
                std::string_view usage);
  void Float64Var(double* target, std::string_view name, double default_value,
                  std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* target, std::string_view name,
                   std::chrono::nanoseconds default_value, std::string_view usage);
  // A flag of a custom kind; its default is the value's String() now.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Runs after every successful Parse, in the order added (the logger applies its
  // settings this way).
  void AddParseHook(std::function<void()> hook);

  // Parses the arguments that follow the program name. On success returns the arguments
  // left after the flags. On failure returns ErrHelp or an error whose text is Go's
  // message ("flag provided but not defined: -x"); flags before the bad one keep their
  // new values. Prints nothing.
  util::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // Parse, then: on ErrHelp print the usage to standard error and exit 0; on any other
  // error print the message and the usage to standard error and exit 2.
  std::vector<std::string> ParseOrExit(const std::vector<std::string>& args);
  // Same, for main's arguments (argv[0] is the program, not parsed).
  std::vector<std::string> ParseOrExit(int argc, const char* const* argv);

  // Sets a flag as the command line would, marking it set.
  util::Result<void> Set(std::string_view name, std::string_view value);

  // The flag called `name`, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Whether the last Parse (or Set) gave the flag a value.
  bool IsSet(std::string_view name) const;
  // Flags in definition order.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  const std::string& name() const { return name_; }

  // "Usage of <name>:" followed by Defaults().
  std::string Usage() const;
  // One entry per flag sorted by name, as Go's PrintDefaults writes them.
  std::string Defaults() const;

 private:
  Flag* Find(std::string_view name);
  // Parses the flag at args[*i], advancing *i. Returns false at the end of the flags.
  util::Result<bool> ParseOne(const std::vector<std::string>& args, size_t* i);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::unordered_map<std::string, Flag*> by_name_;
  std::unordered_set<std::string> set_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace vellomir::flags
