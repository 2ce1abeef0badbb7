/*
 * Connects the logger's command-line flags to one process-wide Config. RegisterFlags resets that
 * Config to its defaults and gives the flag set pointers into its fields. During parsing, the
 * value classes below check each text and write their field only once it is accepted. After a
 * successful parse the hook runs ApplyFlags, which hands the whole Config to
 * internal::ApplyConfig. Since every registration shares the same Config, a second RegisterFlags
 * also resets what an earlier flag set wrote.
 */
#include "pkg/log/log_flags.h"

#include <cctype>
#include <charconv>
#include <memory>

#include "pkg/flags/flag_set.h"
#include "pkg/flags/go_syntax.h"
#include "pkg/log/config.h"
#include "pkg/log/vmodule.h"
#include "pkg/util/quote.h"

namespace vellomir::log {
namespace {

// What the flags write into until ApplyFlags; only touched while flags are parsed.
Config& Pending() {
  // A function-local static is built on first use and stays at one address until the program ends,
  // so the raw pointers kept by the flag values cannot outlive it.
  static Config config;
  return config;
}

// A decimal 32-bit number, with the wording of Go's strconv errors.
util::Result<int> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped first: "+5" is
  // read as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Range is tested before syntax, because from_chars reports overflow through its own code:
  // "2147483648", one above the largest 32-bit int, ends here. The message quotes the original
  // text, sign included.
  if (ec == std::errc::result_out_of_range) {
    return util::Failf("strconv.ParseInt: parsing {}: value out of range", util::Quote(text));
  }
  // from_chars stops quietly at the first character it can't use, so the end pointer must be
  // compared too: "12x" yields 12 with the end at "x" and is refused. The empty test covers "" and
  // a lone "+".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return util::Failf("strconv.ParseInt: parsing {}: invalid syntax", util::Quote(text));
  }
  return value;
}

// An int flag held by pointer; the Config field it writes must outlive it. Negative numbers are
// accepted.
class LevelValue final : public flags::Value {
 public:
  explicit LevelValue(int* target) : target_(target) {}
  std::string String() const override { return std::to_string(*target_); }
  util::Result<void> Set(std::string_view text) override {
    auto v = ParseDecimal(text);
    // Returning before the assignment keeps the field's previous value when the text is bad.
    if (!v) return util::Fail(v.error());
    *target_ = *v;
    return {};
  }
  // Marks "0" as the type's zero value, so the usage text prints no default for it.
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  int* target_;
};

class SeverityValue final : public flags::Value {
 public:
  explicit SeverityValue(int* target) : target_(target) {}
  // Prints the number even if the flag was set by name, so ERROR reads back as 2.
  std::string String() const override { return std::to_string(*target_); }
  util::Result<void> Set(std::string_view text) override {
    // The position in this array is the stored severity, so the order must not change: "warning"
    // becomes "WARNING", matches index 1 and stores 1.
    static constexpr std::string_view kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    std::string upper(text);
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold
    // for non-ASCII bytes; hence the cast to unsigned char.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < 4; ++i) {
      if (upper == kNames[i]) {
        *target_ = i;
        return {};
      }
    }
    // Names are tried first, so an unknown word such as "loud" fails with the number parser's
    // message.
    auto v = ParseDecimal(text);
    if (!v) return util::Fail(v.error());
    *target_ = *v;
    return {};
  }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  int* target_;
};

class VModuleValue final : public flags::Value {
 public:
  explicit VModuleValue(std::string* target) : target_(target) {}
  std::string String() const override { return *target_; }
  util::Result<void> Set(std::string_view text) override {
    // Parsing serves as the check, and the field receives the parsed form written back as text,
    // not the user's own spelling: "node=2,," is stored as "node=2". On an error the old setting
    // stays.
    auto parsed = VModule::Parse(text);
    if (!parsed) return util::Fail(parsed.error());
    *target_ = parsed->String();
    return {};
  }

 private:
  std::string* target_;
};

class TraceLocationValue final : public flags::Value {
 public:
  explicit TraceLocationValue(std::string* target) : target_(target) {}
  std::string String() const override { return *target_; }
  util::Result<void> Set(std::string_view text) override {
    // An empty text is valid and switches the setting off; without this case it would fail the
    // colon test below.
    if (text.empty()) {
      target_->clear();
      return {};
    }
    const size_t colon = text.find(':');
    const auto syntax = [] { return util::Failf("syntax error: expect file.cc:234"); };
    // Exactly one colon is allowed: "node.cc" and "a.cc:1:2" both fail here.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return syntax();
    }
    const std::string_view file = text.substr(0, colon);
    // The file part needs a dot somewhere, so "node:12" is refused.
    if (file.find('.') == std::string_view::npos) return syntax();
    auto line = ParseDecimal(text.substr(colon + 1));
    // The number parser's own error is replaced by the general syntax message, so "node.cc:x"
    // reports the expected form. A well-formed 0 passes this step and gets the separate message
    // below.
    if (!line) return syntax();
    if (*line <= 0) return util::Failf("negative or zero value for level");
    *target_ = std::string(text);
    return {};
  }

 private:
  std::string* target_;
};

class Uint64Value final : public flags::Value {
 public:
  explicit Uint64Value(uint64_t* target) : target_(target) {}
  std::string String() const override { return std::to_string(*target_); }
  util::Result<void> Set(std::string_view text) override {
    // A leading minus is refused before ParseInt, so the later cast to uint64_t can't turn -1 into
    // a huge size. It counts as a syntax error, not a range error.
    auto v = text.starts_with('-') ? std::unexpected(flags::NumError::kSyntax)
                                   : flags::ParseInt(text, 64);
    if (!v) {
      return util::Fail(util::Error(std::string(
          v.error() == flags::NumError::kRange ? flags::kRangeError : flags::kParseError)));
    }
    *target_ = uint64_t(*v);
    return {};
  }
  // Shown after the flag's name in the usage text, as in "-log_file_max_size uint".
  std::string_view TypeName() const override { return "uint"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  uint64_t* target_;
};

// Matches the two format names exactly, unlike the severity names: "JSON" is refused.
class FormatValue final : public flags::Value {
 public:
  explicit FormatValue(Format* target) : target_(target) {}
  std::string String() const override { return *target_ == Format::kJson ? "json" : "text"; }
  util::Result<void> Set(std::string_view text) override {
    if (text == "text") {
      *target_ = Format::kText;
    } else if (text == "json") {
      *target_ = Format::kJson;
    } else {
      return util::Failf("unsupported log format {}: choose \"text\" or \"json\"",
                         util::Quote(text));
    }
    return {};
  }

 private:
  Format* target_;
};

}  // namespace

void RegisterFlags(flags::FlagSet& fs) {
  Config& c = Pending();
  // The reset must come before the calls below, which read the fields as their defaults. Assigning
  // in place keeps the field addresses, so pointers from an earlier registration still point at
  // live fields.
  c = Config{};
  fs.StringVar(&c.log_dir, "log_dir", c.log_dir,
               "If non-empty, write log files in this directory (no effect when "
               "-logtostderr=true)");
  fs.StringVar(&c.log_file, "log_file", c.log_file,
               "If non-empty, use this log file (no effect when -logtostderr=true)");
  // The value object gets only a pointer, no separate default; the field already holds the
  // default, which String() can report.
  fs.Var(std::make_unique<Uint64Value>(&c.log_file_max_size_mb), "log_file_max_size",
         "Defines the maximum size a log file can grow to (no effect when -logtostderr=true). "
         "Unit is megabytes. If the value is 0, the maximum file size is unlimited.");
  fs.BoolVar(&c.logtostderr, "logtostderr", c.logtostderr,
             "log to standard error instead of files");
  fs.BoolVar(&c.alsologtostderr, "alsologtostderr", c.alsologtostderr,
             "log to standard error as well as files (no effect when -logtostderr=true)");
  fs.Var(std::make_unique<LevelValue>(&c.verbosity), "v", "number for the log level verbosity");
  fs.BoolVar(&c.add_dir_header, "add_dir_header", c.add_dir_header,
             "If true, adds the file directory to the header of the log messages");
  fs.BoolVar(&c.skip_headers, "skip_headers", c.skip_headers,
             "If true, avoid header prefixes in the log messages");
  fs.BoolVar(&c.one_output, "one_output", c.one_output,
             "If true, only write logs to their native severity level (vs also writing to each "
             "lower severity level; no effect when -logtostderr=true)");
  fs.BoolVar(&c.skip_log_headers, "skip_log_headers", c.skip_log_headers,
             "If true, avoid headers when opening log files (no effect when -logtostderr=true)");
  fs.Var(std::make_unique<SeverityValue>(&c.stderrthreshold), "stderrthreshold",
         "logs at or above this threshold go to stderr when writing to files and stderr (no "
         "effect when -logtostderr=true or -alsologtostderr=true)");
  fs.Var(std::make_unique<VModuleValue>(&c.vmodule), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  fs.Var(std::make_unique<TraceLocationValue>(&c.backtrace_at), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
  fs.Var(std::make_unique<FormatValue>(&c.format), "logging-format",
         "Sets the log format. Permitted formats: \"json\", \"text\".");
  // Settings stay pending until this hook runs, so a command line that fails to parse doesn't
  // change the running logger.
  fs.AddParseHook(ApplyFlags);
}

// Passes on whatever is pending; before any registration or parsing that is a default Config.
void ApplyFlags() { internal::ApplyConfig(Pending()); }

}  // namespace vellomir::log
