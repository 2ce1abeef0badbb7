// The logger's command-line flags, with klog's names, meanings and defaults:
//   log_dir, log_file, log_file_max_size (MB, 1800), logtostderr (true), alsologtostderr,
//   v, add_dir_header, skip_headers, one_output, skip_log_headers,
//   stderrthreshold (a severity name or number, ERROR), vmodule (pattern=N,...),
//   log_backtrace_at (file.cc:N).
//
//   flags::FlagSet fs("vellomir");
//   ... the program's own flags ...
//   log::RegisterFlags(fs);
//   fs.ParseOrExit(argc, argv);   // the settings take effect when parsing succeeds
#pragma once

namespace vellomir::flags {
class FlagSet;
}

namespace vellomir::log {

// Adds the logger's flags to `fs`, starting from the defaults, and arranges for
// ApplyFlags to run after every successful fs.Parse. Register into one FlagSet at a time.
void RegisterFlags(flags::FlagSet& fs);

// Puts the values parsed into the registered flags into force.
void ApplyFlags();

}  // namespace vellomir::log
