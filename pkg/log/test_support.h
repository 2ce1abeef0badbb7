// Shared by the logger's own tests: apply a command line to the global logger and put the
// defaults back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/flags/flag_set.h"
#include "pkg/log/log_flags.h"

namespace vellomir::log {

class LoggerFlagsTest : public ::testing::Test {
 protected:
  void TearDown() override { Configure({}); }

  // Parses `args` as the logger's flags; the settings take effect at once.
  static void Configure(const std::vector<std::string>& args) {
    flags::FlagSet fs("test");
    RegisterFlags(fs);
    auto rest = fs.Parse(args);
    ASSERT_TRUE(rest) << rest.error();
  }
};

}  // namespace vellomir::log
