/*
 * Turns command-line arguments into values stored in variables the caller owns. The typed binders
 * write the default into the variable, wrap it in a Value and hand that to Var, which registers
 * the flag for lookup by name. Parse then calls ParseOne in a loop over a shared index; the flag's
 * Value converts the text, and the parse hooks run after the loop has ended without an error.
 * ParseOrExit adds printing and process exit on top of Parse. Flags have to be defined before
 * parsing, because an unknown name is an error.
 */
#include "pkg/flags/flag_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pkg/flags/go_syntax.h"
#include "pkg/util/quote.h"

namespace vellomir::flags {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string default_value,
                        std::string_view usage) {
  *target = std::move(default_value);
  // The Value is built from the target alone, so the default must be stored before Var asks the
  // Value for its text.
  Var(std::make_unique<StringValue>(target), name, usage);
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool default_value,
                      std::string_view usage) {
  *target = default_value;
  Var(std::make_unique<BoolValue>(target), name, usage);
}

void FlagSet::IntVar(int* target, std::string_view name, int default_value,
                     std::string_view usage) {
  *target = default_value;
  Var(std::make_unique<IntValue>(target), name, usage);
}

void FlagSet::Int64Var(int64_t* target, std::string_view name, int64_t default_value,
                       std::string_view usage) {
  *target = default_value;
  Var(std::make_unique<Int64Value>(target), name, usage);
}

void FlagSet::Float64Var(double* target, std::string_view name, double default_value,
                         std::string_view usage) {
  *target = default_value;
  Var(std::make_unique<Float64Value>(target), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string_view name,
                          std::chrono::nanoseconds default_value, std::string_view usage) {
  *target = default_value;
  Var(std::make_unique<DurationValue>(target), name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  // Go panics here too: a name that starts with "-" or holds "=" could never be given.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string_view::npos) {
    std::fprintf(stderr, "flag %.*s begins with - or contains =\n", int(name.size()), name.data());
    std::abort();
  }
  // Checked before anything is stored: a second entry would replace the map's pointer while the
  // list kept both flags.
  if (by_name_.contains(std::string(name))) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), int(name.size()), name.data());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = std::string(name);
  flag->usage = std::string(usage);
  // Read before the move below empties the pointer. The text is a copy, so the help output still
  // shows the original default after a parse has changed the target.
  flag->default_value = value->String();
  flag->value = std::move(value);
  // The map borrows the Flag that the list owns. The Flag lives on the heap, so its address holds
  // when the vector grows.
  by_name_[flag->name] = flag.get();
  flags_.push_back(std::move(flag));
}

void FlagSet::AddParseHook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

Flag* FlagSet::Find(std::string_view name) {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

bool FlagSet::IsSet(std::string_view name) const { return set_.contains(std::string(name)); }

// Hands back the Value's own error without the flag's name, unlike ParseOne, and does not run the
// parse hooks.
util::Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Find(name);
  if (flag == nullptr) return util::Failf("no such flag -{}", name);
  if (auto ok = flag->value->Set(value); !ok) return ok;
  set_.insert(flag->name);
  return {};
}

// On success *i has moved past the flag and its separate value, if it took one: "-v=4" moves it by
// one, "-v" "4" by two. On false it marks the first argument left for the caller.
util::Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i) {
  const std::string& arg = args[*i];
  // An empty argument and a lone "-" end the flags here without being consumed.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*i;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return util::Failf("bad flag syntax: {}", arg);
  }
  ++*i;
  bool has_value = false;
  std::string_view value;
  // Splits at the first "=" only, so "-endpoint=a=b" gives the name "endpoint" and the value
  // "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* flag = Find(name);
  if (flag == nullptr) {
    // Tested after the lookup, so a flag defined as "help" or "h" takes precedence over the
    // built-in request.
    if (name == "help" || name == "h") return util::Fail(ErrHelp);
    return util::Failf("flag provided but not defined: -{}", name);
  }
  // A bool flag must not look at the next argument: "-version false" sets true and leaves "false"
  // as the first remaining argument.
  if (flag->value->IsBoolFlag()) {
    if (has_value) {
      if (auto ok = flag->value->Set(value); !ok) {
        return util::Failf("invalid boolean value {} for -{}: {}", util::Quote(value), name,
                           ok.error());
      }
    } else if (auto ok = flag->value->Set("true"); !ok) {
      return util::Failf("invalid boolean flag {}: {}", name, ok.error());
    }
  } else {
    // The next argument is taken whatever it looks like, so "-endpoint" "-v" stores "-v" as the
    // endpoint.
    if (!has_value && *i < args.size()) {
      value = args[*i];
      ++*i;
      has_value = true;
    }
    if (!has_value) return util::Failf("flag needs an argument: -{}", name);
    if (auto ok = flag->value->Set(value); !ok) {
      return util::Failf("invalid value {} for flag -{}: {}", util::Quote(value), name, ok.error());
    }
  }
  set_.insert(flag->name);
  return true;
}

util::Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    auto more = ParseOne(args, &i);
    if (!more) return util::Fail(more.error());
    if (!*more) break;
  }
  // Reached only when no flag failed, so a hook does not act on a half-read command line.
  for (const auto& hook : hooks_) hook();
  return std::vector<std::string>(args.begin() + std::ptrdiff_t(i), args.end());
}

std::vector<std::string> FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  auto rest = Parse(args);
  if (rest) return std::move(*rest);
  std::string text;
  // For a help request the text stays empty here, so the usage is printed without an error line.
  if (!util::Is(rest.error(), ErrHelp)) text = rest.error().message() + "\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(util::Is(rest.error(), ErrHelp) ? 0 : 2);
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseOrExit(args);
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

namespace {
// Go lets a help text name the argument in back quotes: "load `file`" shows "-f file".
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  // Uses the first pair of back quotes: "read `file` for settings" gives "file" and "read file for
  // settings". A single unmatched quote stays in the text, and the type name is used instead.
  const std::string& usage = flag.usage;
  if (size_t open = usage.find('`'); open != std::string::npos) {
    if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

std::string IndentLines(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}
}  // namespace

std::string FlagSet::Defaults() const {
  // Sorts borrowed pointers, so the list itself keeps its definition order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* flag : sorted) {
    std::string line = "  -" + flag->name;
    auto [arg_name, usage] = UnquoteUsage(*flag);
    // The length test below relies on this layout: "  -b" is exactly 4 characters, so an argument
    // name or a second letter moves the help to a line of its own.
    if (!arg_name.empty()) line += " " + arg_name;
    // A one-letter flag without argument keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentLines(usage);
    if (!flag->value->IsZeroDefault(flag->default_value)) {
      line += " (default " + flag->value->FormatDefault(flag->default_value) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vellomir::flags
