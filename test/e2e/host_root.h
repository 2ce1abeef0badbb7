// A temporary stand-in for the host directories a node plugin works in, so tests can run the
// binary without touching the machine's /etc/amazon/efs or /var/run/efs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"

namespace vellomir::e2e {

class HostRoot {
 public:
  HostRoot() {
    std::filesystem::create_directories(StaticFiles());
    std::ofstream(StaticFiles() + "/efs-utils.crt") << "-----BEGIN CERTIFICATE-----\n";
    std::filesystem::create_directories(StateDir());
  }

  std::string Path(const std::string& relative) const { return dir_.path() + relative; }
  std::string StaticFiles() const { return Path("/etc/amazon/efs-static-files"); }
  std::string ConfigDir() const { return Path("/etc/amazon/efs"); }
  std::string StateDir() const { return Path("/var/run/efs"); }

  // The variables that move the fixed helper directories, and a PATH that finds the stand-in
  // watchdog of the local data plane.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"VELLOMIR_EFS_UTILS_CONFIG_DIR=" + ConfigDir(), "VELLOMIR_EFS_STATE_DIR=" + StateDir(),
            std::string("PATH=") + VELLOMIR_SOURCE_DIR + "/tools/local-efs:" + (path ? path : "")};
  }
  // The directory flags, all below the root.
  std::vector<std::string> Flags() const {
    return {"-efs-utils-static-files-path",      StaticFiles() + "/",
            "-efs-utils-config-dir-path",        Path("/var/amazon/efs"),
            "-efs-utils-config-legacy-dir-path", Path("/etc/amazon/efs-legacy")};
  }

 private:
  test::TempDir dir_{"vellomir-host"};
};

}  // namespace vellomir::e2e
