/*
 * Combines the build's stamped settings, the compiler's own version macros and the target
 * architecture into one record, and renders that record as JSON. All the inputs are fixed at
 * compile time, so repeated calls to GetVersion give equal records. GetVersionJSON starts from
 * that record and adds only the encoding, which is the one step here that reports an error.
 */
#include "pkg/driver/version.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/driver/version_stamp.h"

namespace vellomir::driver {

const char* const driverVersion = VELLOMIR_DRIVER_VERSION;
const char* const gitCommit = VELLOMIR_GIT_COMMIT;
const char* const buildDate = VELLOMIR_BUILD_DATE;
const char* const efsClientSource = "k8s";

namespace {

// Architecture names as container images and Kubernetes spell them.
constexpr const char* Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Needs the byte order as well as the processor: a big-endian PowerPC build ends up as
  // "unknown".
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

// Whatever compiler does not define __clang__ is reported as "gcc".
VersionInfo GetVersion() {
  return VersionInfo {
    .DriverVersion = driverVersion, .GitCommit = gitCommit, .BuildDate = buildDate,
    .EfsClientSource = efsClientSource,
#if defined(__clang__)
    .CompilerVersion = fmt::format("clang {}", __clang_version__), .Compiler = "clang",
#else
    .CompilerVersion = fmt::format("g++ {}", __VERSION__), .Compiler = "gcc",
#endif
    .Platform = fmt::format("{}/{}", "linux", Architecture()),
  };
}

util::Result<std::string> GetVersionJSON() {
  VersionInfo info = GetVersion();
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them and put
  // "buildDate" first.
  nlohmann::ordered_json json = {
      {"driverVersion", info.DriverVersion},
      {"gitCommit", info.GitCommit},
      {"buildDate", info.BuildDate},
      {"efsClientSource", info.EfsClientSource},
      {"compilerVersion", info.CompilerVersion},
      {"compiler", info.Compiler},
      {"platform", info.Platform},
  };
  try {
    return json.dump(2);
  } catch (const nlohmann::json::exception& e) {  // invalid UTF-8 in a stamped value
    return util::Failf("could not encode version information: {}", e.what());
  }
}

}  // namespace vellomir::driver
