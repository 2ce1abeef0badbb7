/*
 * Tests GetHttpResponse without a network: a fake client returns a prepared result and records the
 * request, so a test can check both what was asked for and how the answer was turned into a body
 * or an error. The cases cover success, transport failure, statuses other than 200, and the length
 * check with its exception for encoded bodies.
 */
#include "pkg/http/http_get.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellomir::http {
namespace {

using namespace std::chrono_literals;

// Answers every request with one canned result and remembers what it was asked.
class FakeHttpClient : public HttpClient {
 public:
  explicit FakeHttpClient(util::Result<HttpResponse> answer) : answer_(std::move(answer)) {}

  // Ignores the context, so deadlines and cancellation are not exercised here. The request is
  // copied, which keeps it readable after GetHttpResponse has destroyed its own.
  util::Result<HttpResponse> Send(const util::Context&, const HttpRequest& req) override {
    requests_.push_back(req);
    return answer_;
  }

  std::vector<HttpRequest> requests_;

 private:
  util::Result<HttpResponse> answer_;
};

// Header names must be given in lower case, because HttpResponse::Header lower-cases the name it
// looks up but not the stored keys.
HttpResponse Response(int status, std::string body,
                      std::map<std::string, std::string> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

constexpr std::string_view kUrl = "http://169.254.170.2/v4/abc/task";

TEST(GetHttpResponseTest, ReturnsTheBodyOfAnOkAnswer) {
  // The body is exactly 15 bytes, matching its content-length, so the truncation check runs and
  // passes.
  FakeHttpClient client(Response(200, R"({"TaskARN":"x"})", {{"content-length", "15"}}));
  auto got = GetHttpResponse(client, util::Context::Background(), kUrl, 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"TaskARN":"x"})");
  ASSERT_EQ(client.requests_.size(), 1u);
  EXPECT_EQ(client.requests_[0].method, "GET");
  EXPECT_EQ(client.requests_[0].url, kUrl);
  EXPECT_EQ(client.requests_[0].timeout, 5000ms);
}

TEST(GetHttpResponseTest, Failures) {
  const util::Error refused =
      util::Error::WithDetail("connection refused", TransportError{TransportError::Kind::kConnect});
  // Any status but 200 fails, including 204, which is a success in HTTP. The truncated row has 4
  // bytes where 15 were announced.
  static const struct {
    std::string_view name;
    util::Result<HttpResponse> answer;
    std::string_view error;
  } cases[] = {
      {"transport", util::Fail(refused),
       "could not get data from http://169.254.170.2/v4/abc/task connection refused"},
      {"not found", Response(404, "nope"), "incorrect status code 404"},
      {"redirect", Response(301, ""), "incorrect status code 301"},
      {"no content", Response(204, ""), "incorrect status code 204"},
      {"truncated", Response(200, "{\"Ta", {{"content-length", "15"}}),
       "unable to read response body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    FakeHttpClient client(c.answer);
    auto got = GetHttpResponse(client, util::Context::Background(), kUrl, 5s);
    ASSERT_FALSE(got) << c.name;
    // Compares the whole message, so the wording and the place of the URL in it are fixed by this
    // test.
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }

  // The transport's error stays inside, so callers can still tell what kind it was.
  FakeHttpClient client{util::Fail(refused)};
  auto got = GetHttpResponse(client, util::Context::Background(), kUrl, 5s);
  ASSERT_FALSE(got);
  // A matching message alone would not show that the cause and its TransportError detail survived
  // the wrapping.
  EXPECT_TRUE(util::Is(got.error(), refused));
  ASSERT_NE(util::As<TransportError>(got.error()), nullptr);
  EXPECT_EQ(util::As<TransportError>(got.error())->kind, TransportError::Kind::kConnect);
}

TEST(GetHttpResponseTest, DecodedBodiesAreNotMeasuredAgainstTheirLength) {
  // A transport that undid a content encoding hands over a body of another length.
  FakeHttpClient client(
      Response(200, "{}", {{"content-length", "22"}, {"content-encoding", "gzip"}}));
  // The body has 2 bytes against a content-length of 22 and would count as truncated without the
  // content-encoding header.
  auto got = GetHttpResponse(client, util::Context::Background(), kUrl, 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{}");
}

}  // namespace
}  // namespace vellomir::http
