/*
 * Feeds hand-made HTTP answers to ErrorFromResponse and checks the resulting text, the typed
 * reason and both predicates. The table covers usable Status objects as well as bodies that only
 * look like one, where the result has to fall back to the HTTP status. A second test checks that
 * the classification still works after the error has been wrapped.
 */
#include "pkg/kube/status_error.h"

#include <gtest/gtest.h>

namespace vellomir::kube {
namespace {

// An empty content type leaves the header out altogether. The key is in lower case although the
// code under test asks for "Content-Type", so the cases also depend on a lookup that ignores case.
http::HttpResponse Answer(int status, std::string content_type, std::string body) {
  http::HttpResponse r;
  r.status = status;
  if (!content_type.empty()) r.headers["content-type"] = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// Answers that are not Status objects still give the operator a clear text and keep 403/404
// recognisable.
TEST(StatusErrorTest, ParsesStatusObjectsAndSurvivesEverythingElse) {
  struct {
    const char* name;
    http::HttpResponse response;
    // A usable Status gives its message unchanged. Generic texts end in "(get configmaps cm)",
    // built from the arguments in the loop below, so the ending tells which of the two ways an
    // answer took.
    const char* message;
    // "Policy" is passed on as it stands when the Status is usable. With the code 5000000000 the
    // same reason is discarded together with the object, and the HTTP status 403 supplies
    // "Forbidden".
    const char* reason;
    bool forbidden;
    bool not_found;
  } cases[] = {
      {"status object",
       Answer(
           404, "application/json",
           R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"nodes \"n\" not found","reason":"NotFound","code":404})"),
       "nodes \"n\" not found", "NotFound", false, true},
      {"status with an unknown reason and code 403",
       Answer(
           403, "application/json",
           R"({"kind":"Status","status":"Failure","message":"denied","reason":"Policy","code":403})"),
       "denied", "Policy", true, false},
      {"html page on 403", Answer(403, "text/html", "<html>denied by proxy</html>"),
       "<html>denied by proxy</html> (get configmaps cm)", "Forbidden", true, false},
      {"truncated json on 404", Answer(404, "application/json", R"({"kind":"Stat)"),
       "the server could not find the requested resource (get configmaps cm)", "NotFound", false,
       true},
      {"status members of the wrong type",
       Answer(500, "application/json", R"({"kind":"Status","status":"Failure","code":"x"})"),
       "an error on the server (\"unknown\") has prevented the request from succeeding (get "
       "configmaps cm)",
       "InternalError", false, false},
      {"status code out of range",
       Answer(
           403, "application/json",
           R"({"kind":"Status","status":"Failure","message":"m","reason":"Policy","code":5000000000})"),
       "unknown (get configmaps cm)", "Forbidden", true, false},
      {"status code with a fraction",
       Answer(404, "application/json",
              R"({"kind":"Status","status":"Failure","message":"m","code":404.5})"),
       "the server could not find the requested resource (get configmaps cm)", "NotFound", false,
       true},
      {"status nested in a list", Answer(500, "application/json", R"([{"kind":"Status"}])"),
       "an error on the server (\"unknown\") has prevented the request from succeeding (get "
       "configmaps cm)",
       "InternalError", false, false},
      {"server text that is not UTF-8", Answer(502, "text/plain", "bad \xff\xfe gateway\n"),
       "an error on the server (\"bad \\xff\\xfe gateway\") has prevented the request from "
       "succeeding (get configmaps cm)",
       "InternalError", false, false},
      {"success status is no error object",
       Answer(409, "", R"({"kind":"Status","status":"Success"})"),
       "the server reported a conflict (get configmaps cm)", "Conflict", false, false},
      {"unusual code", Answer(418, "text/plain", "teapot"),
       "the server responded with the status code 418 but did not return more information (get "
       "configmaps cm)",
       "", false, false},
  };
  for (const auto& tc : cases) {
    // The verb is GET for every case, which is why the 409 gives "Conflict"; a POST would give
    // "AlreadyExists".
    util::Error err = ErrorFromResponse(tc.response, "GET", "configmaps", "cm");
    EXPECT_EQ(err.message(), tc.message) << tc.name;
    const StatusError* status = util::As<StatusError>(err);
    // Fatal, since the next line dereferences the pointer.
    ASSERT_NE(status, nullptr) << tc.name;
    EXPECT_EQ(status->reason, tc.reason) << tc.name;
    EXPECT_EQ(IsForbidden(err), tc.forbidden) << tc.name;
    EXPECT_EQ(IsNotFound(err), tc.not_found) << tc.name;
  }
}

TEST(StatusErrorTest, WrappedErrorsStayRecognisable) {
  util::Error inner = ErrorFromResponse(Answer(403, "text/plain", "no"), "GET", "secrets", "s");
  // The wrapper has a text of its own, but the StatusError inside must still be found through it.
  util::Error outer = util::Wrapf(inner, "failed: {}", inner);
  EXPECT_TRUE(IsForbidden(outer));
  // An error without a StatusError is neither forbidden nor missing, whatever its text says.
  EXPECT_FALSE(IsForbidden(util::Error("plain")));
}

}  // namespace
}  // namespace vellomir::kube
