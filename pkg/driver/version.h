// The build's identity, printed by "-version" and reported by GetPluginInfo.
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::driver {

// Build settings, stamped by the build.
extern const char* const driverVersion;    // "v1.2.3"
extern const char* const gitCommit;        // 40 hexadecimal digits
extern const char* const buildDate;        // "2026-12-15T01:02:03Z"
extern const char* const efsClientSource;  // tells the mount helper who calls it

struct VersionInfo {
  std::string DriverVersion;
  std::string GitCommit;
  std::string BuildDate;
  std::string EfsClientSource;
  std::string CompilerVersion;  // the toolchain's version text
  std::string Compiler;
  std::string Platform;  // "linux/amd64"
};

VersionInfo GetVersion();

// The record as JSON, two-space indent, keys in the record's order.
util::Result<std::string> GetVersionJSON();

}  // namespace vellomir::driver
