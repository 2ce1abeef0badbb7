// Guards scripts/tsan.supp: the file must silence gRPC's and abseil's uninstrumented internals
// without hiding a race in our own handler code, which always runs below gRPC frames.
#include <gtest/gtest.h>

#include <string>

#include "test/e2e/process.h"

namespace vellomir {
namespace {

constexpr int kSanitizerExit = 66;

TEST(TsanSuppressionsTest, ReportHandlerRacesAndNothingElse) {
  const std::string options =
      "TSAN_OPTIONS=suppressions=" TSAN_SUPPRESSIONS " exitcode=" + std::to_string(kSanitizerExit);
  struct Case {
    std::string mode;
    int wantExit;
    bool wantReport;
  };
  const Case cases[] = {
      {"racy", kSanitizerExit, true},
      {"locked", 0, false},
  };
  for (const auto& tc : cases) {
    auto run = e2e::RunProcess(RACY_SERVER, {tc.mode}, {options});
    EXPECT_EQ(run.exitStatus, tc.wantExit) << tc.mode << ":\n" << run.err;
    // The summary names the handler's own line, not a frame of the libraries below it.
    const bool reported =
        run.err.find("SUMMARY: ThreadSanitizer: data race") != std::string::npos &&
        run.err.find("racy_identity_server.cc") != std::string::npos &&
        run.err.find("GetPluginInfo") != std::string::npos;
    EXPECT_EQ(reported, tc.wantReport) << tc.mode << ":\n" << run.err;
  }
}

}  // namespace
}  // namespace vellomir
