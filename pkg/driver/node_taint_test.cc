/*
 * Checks how the driver takes its not-ready taint off its own Node. One attempt reads
 * CSI_NODE_NAME, asks a client factory for a client, gets the Node and sends a JSON patch. The
 * tests judge it by the requests the fake server recorded, the Node it then stores and the
 * captured log lines. Recorded requests pile up during a test, so checks start from a remembered
 * position in that list. Some tests drive the retry loop, on the calling thread or as a background
 * task; the last two need no server.
 */
#include "pkg/driver/node_taint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/cloud/test_env.h"
#include "pkg/kube/kubeconfig.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/status_error.h"
#include "pkg/log/testing.h"
#include "test/fakes/fake_kube_server.h"
#include "test/support/eventually.h"
#include "test/support/temp_dir.h"

namespace vellomir::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The taint key is this name followed by "/agent-not-ready", as the expected log lines below show.
constexpr char kDriver[] = "efs.vellomir.io";

// Taints as the API server sends them; the kept ones must go back byte for byte.
constexpr char kOther[] =
    R"({"key":"example.com/gpu","value":"a100","effect":"NoSchedule","timeAdded":"2024-05-01T10:00:00Z"})";
constexpr char kSpot[] = R"({"key":"spot","effect":"PreferNoSchedule"})";
constexpr char kOursNoSchedule[] =
    R"({"key":"efs.vellomir.io/agent-not-ready","effect":"NoSchedule"})";
// Differs from the one above in value and effect but shares its key; both must go, so the match is
// on the key alone.
constexpr char kOursNoExecute[] =
    R"({"key":"efs.vellomir.io/agent-not-ready","value":"x","effect":"NoExecute"})";
// Near misses of the driver's key, which must stay.
constexpr char kLongerKey[] =
    R"({"key":"efs.vellomir.io/agent-not-ready-2","effect":"NoSchedule"})";
// Differs from the driver's key in letter case alone, so it catches a comparison that ignores
// case.
constexpr char kOtherCase[] = R"({"key":"EFS.vellomir.io/agent-not-ready","effect":"NoSchedule"})";

// Pastes `taints` unparsed between the brackets: pass objects joined by commas, without brackets
// of their own. An empty string gives an empty list.
std::string NodeJson(const std::string& taints) {
  return R"({"metadata":{"name":"node-1"},"spec":{"providerID":"aws:///a/i-1","taints":[)" +
         taints + "]}}";
}

// The removal against the fake API server, through clients built from a kubeconfig the way
// a developer's run outside a cluster builds them, with CSI_NODE_NAME naming "node-1".
class NodeTaintTest : public ::testing::Test {
 protected:
  NodeTaintTest() {
    env_.Isolate();
    env_.Set("CSI_NODE_NAME", "node-1");
    kube_.WriteKubeconfig(kubeconfig_);
    // A first answered request proves the fake's accept loop runs: a fake stopped before it
    // started listening would never finish its destructor.
    auto client = Factory()();
    // The outcome is dropped because an error answer, such as 404 for a Node nobody stored, proves
    // the loop runs just as well.
    if (client) (void)(*client)->GetNode(util::Context::Background(), "warm-up");
    // The warm-up went through Factory() and was counted, so the count and the request baseline
    // are taken afresh after it.
    factoryCalls_ = 0;
    baseline_ = kube_.Requests().size();
  }
  ~NodeTaintTest() override { log::SetVerbosityForTesting(previousVerbosity_); }

  // Builds a new client on every call, counting the calls.
  kube::ClientFactory Factory() {
    // The function captures the fixture, so a background task that holds it must be joined before
    // the test ends.
    return [this]() -> util::Result<std::shared_ptr<kube::Client>> {
      ++factoryCalls_;
      auto config = kube::LoadKubeconfig(kubeconfig_);
      if (!config) return util::Fail(config.error());
      return kube::NewClient(std::move(*config));
    };
  }

  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const auto& r : RequestsSince(baseline_)) methods.push_back(r.method);
    return methods;
  }

  // `count` must not exceed the number of requests recorded so far, or the range would start past
  // its end.
  std::vector<fakes::FakeKubeServer::Request> RequestsSince(size_t count) const {
    auto all = kube_.Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(count), all.end()};
  }

  // The Node must have been stored, since the optional is dereferenced unchecked. A missing
  // "taints" field and one set to null both come back as JSON null.
  nlohmann::json StoredTaints() const {
    return nlohmann::json::parse(*kube_.NodeJson("node-1"))["spec"]["taints"];
  }

  // Waits (bounded) until `done` holds; the caller's assertions then tell what went wrong.
  static void WaitFor(const std::function<bool()>& done) {
    (void)vellomir::test::Eventually(done, 60s);
  }

  // Raises the verbosity to 4 before a test body runs and keeps the old level for the destructor,
  // which also undoes a change made by the test itself.
  int previousVerbosity_ = log::SetVerbosityForTesting(4);
  vellomir::test::TempDir dir_;
  // Must stay below dir_, whose path it is built from; members are initialized in the order of
  // declaration.
  std::string kubeconfig_ = dir_.File("kubeconfig");
  cloud::testing::ScopedEnv env_;
  fakes::FakeKubeServer kube_;
  // Atomic because a background removal task calls the factory on its own thread while the test
  // runs.
  std::atomic<int> factoryCalls_ = 0;
  size_t baseline_ = 0;  // requests made by the fixture itself
};

TEST_F(NodeTaintTest, PatchesOnlyTheDriversTaintsAwayGuardedByATest) {
  const std::string ours = kOursNoSchedule, other = kOther, spot = kSpot;
  // `taints` goes to the server and comes back in the patch's test operation; `queued` is how many
  // of them carry the driver's key.
  struct Case {
    std::string name;
    std::string taints;
    std::string kept;  // the replace value as sent
    size_t queued;
  };
  const Case cases[] = {
      {"between two others", other + "," + ours + "," + spot, "[" + other + "," + spot + "]", 1},
      {"twice, with two effects", ours + "," + other + "," + kOursNoExecute, "[" + other + "]", 2},
      {"alone", ours, "null", 1},
  };
  for (const Case& tc : cases) {
    kube_.PutNode(NodeJson(tc.taints));
    const size_t before = kube_.Requests().size();
    log::LogCapture log;

    auto removed = removeNotReadyTaint(Factory(), kDriver);

    ASSERT_TRUE(removed) << tc.name << ": " << removed.error();
    auto requests = RequestsSince(before);
    ASSERT_EQ(requests.size(), 2u) << tc.name;
    EXPECT_EQ(requests[0].method, "GET") << tc.name;
    EXPECT_EQ(requests[1].method, "PATCH") << tc.name;
    EXPECT_EQ(requests[1].path, "/api/v1/nodes/node-1") << tc.name;
    EXPECT_EQ(requests[1].content_type, "application/json-patch+json") << tc.name;
    // The test operation repeats the list exactly as read, timeAdded and field order included, so
    // the server can refuse the patch if the list has changed since. For "alone" the body tests
    // for the one taint and replaces the list with null, not with [].
    EXPECT_EQ(requests[1].body, R"([{"op":"test","path":"/spec/taints","value":[)" + tc.taints +
                                    R"(]},{"op":"replace","path":"/spec/taints","value":)" +
                                    tc.kept + "}]")
        << tc.name;
    EXPECT_EQ(requests[1].status, 200) << tc.name;
    EXPECT_EQ(StoredTaints(), nlohmann::json::parse(tc.kept)) << tc.name;
    // Logged once per matching taint, so the case with two effects gives 2, while the line about
    // the finished removal comes once per call.
    EXPECT_EQ(log.Count(R"(msg="Queued taint for removal" key="efs.vellomir.io/agent-not-ready")"),
              tc.queued)
        << tc.name;
    EXPECT_EQ(log.Count(R"(msg="Removed taint(s) from local node" node="node-1")"), 1u) << tc.name;
  }
}

// All of these outcomes count as success, which matters to the retry loop: it stops at the first
// success, so a missing node name or client is not tried again.
TEST_F(NodeTaintTest, SkipsQuietlyWhenThereIsNothingToDo) {
  const std::string lookalikes = std::string(kLongerKey) + "," + kOtherCase + "," + kOther;
  struct Case {
    std::string name;
    std::function<void(cloud::testing::ScopedEnv&)> setEnv;
    bool factoryFails;
    std::string taints;
    std::string line;
    // 0 for the two node name cases shows that the name is checked before a client is built.
    int factoryCalls;
    std::vector<std::string> methods;
  };
  auto keep = [](cloud::testing::ScopedEnv&) {};
  const Case cases[] = {
      {"node name unset",
       [](auto& env) { env.Unset("CSI_NODE_NAME"); },
       false,
       kOursNoSchedule,
       "CSI_NODE_NAME missing, skipping taint removal",
       0,
       {}},
      {"node name empty",
       [](auto& env) { env.Set("CSI_NODE_NAME", ""); },
       false,
       kOursNoSchedule,
       "CSI_NODE_NAME missing, skipping taint removal",
       0,
       {}},
      {"no client",
       keep,
       true,
       kOursNoSchedule,
       "Failed to communicate with k8s API, skipping taint removal",
       1,
       {}},
      {"no taints at all",
       keep,
       false,
       "",
       "No taints to remove on node, skipping taint removal",
       1,
       {"GET"}},
      {"only look-alike taints",
       keep,
       false,
       lookalikes,
       "No taints to remove on node, skipping taint removal",
       1,
       {"GET"}},
  };
  for (const Case& tc : cases) {
    kube_.PutNode(NodeJson(tc.taints));
    const size_t before = kube_.Requests().size();
    // Declared inside the loop so that its change ends with the pass; the cases after the first
    // two need "node-1" back to get as far as the client.
    cloud::testing::ScopedEnv env;
    tc.setEnv(env);
    factoryCalls_ = 0;
    kube::ClientFactory factory = Factory();
    if (tc.factoryFails) {
      factory = [this]() -> util::Result<std::shared_ptr<kube::Client>> {
        // Counted like the real factory, so the case can tell a failed attempt to build a client
        // from none at all.
        ++factoryCalls_;
        return util::Fail(util::Error("unable to load in-cluster configuration"));
      };
    }
    log::LogCapture log;

    auto result = removeNotReadyTaint(factory, kDriver);

    ASSERT_TRUE(result) << tc.name << ": " << result.error();
    EXPECT_EQ(factoryCalls_, tc.factoryCalls) << tc.name;
    std::vector<std::string> methods;
    for (const auto& r : RequestsSince(before)) methods.push_back(r.method);
    EXPECT_EQ(methods, tc.methods) << tc.name;
    ASSERT_EQ(log.Lines().size(), 1u) << tc.name << ": " << log.Text();
    // The closing bracket of the log header before the text and the newline after it pin the whole
    // message, so nothing may be appended to it.
    EXPECT_THAT(log.Text(), HasSubstr("] " + tc.line + "\n")) << tc.name;
    // The factory's own error text must not reach the log.
    EXPECT_THAT(log.Text(), Not(HasSubstr("in-cluster"))) << tc.name;
  }
}

// Forwards to a real client; runs `afterRead` once, right after the first read of the Node.
class ChangeAfterFirstRead : public kube::Client {
 public:
  ChangeAfterFirstRead(std::shared_ptr<kube::Client> inner, std::function<void()> afterRead)
      : inner_(std::move(inner)), afterRead_(std::move(afterRead)) {}

  util::Result<kube::Node> GetNode(const util::Context& ctx, std::string_view name) override {
    auto node = inner_->GetNode(ctx, name);
    // The exchange empties the member before the callback runs, so a second read finds nothing to
    // call. `node` was fetched earlier and still shows the old taints.
    if (afterRead_) std::exchange(afterRead_, nullptr)();
    return node;
  }
  util::Result<kube::Node> PatchNode(const util::Context& ctx, std::string_view name,
                                     std::string_view patchType, std::string_view body) override {
    return inner_->PatchNode(ctx, name, patchType, body);
  }
  util::Result<kube::ConfigMap> GetConfigMap(const util::Context& ctx, std::string_view ns,
                                             std::string_view name) override {
    return inner_->GetConfigMap(ctx, ns, name);
  }
  util::Result<kube::Secret> GetSecret(const util::Context& ctx, std::string_view ns,
                                       std::string_view name) override {
    return inner_->GetSecret(ctx, ns, name);
  }

 private:
  std::shared_ptr<kube::Client> inner_;
  std::function<void()> afterRead_;
};

// The first attempt reads two taints, a third is added behind its back, and its patch is refused
// because the list it tests for is out of date. The second attempt reads all three and removes
// just the driver's.
TEST_F(NodeTaintTest, ATaintAddedAfterTheReadFailsThePatchAndTheNextAttemptKeepsIt) {
  log::SetVerbosityForTesting(0);
  kube_.PutNode(NodeJson(std::string(kOther) + "," + kOursNoSchedule));
  bool changed = false;
  kube::ClientFactory factory = [&]() -> util::Result<std::shared_ptr<kube::Client>> {
    auto real = Factory()();
    // Wraps the first client alone. Were later ones wrapped too, each attempt could meet a fresh
    // change after its read.
    if (!real || changed) return real;
    changed = true;
    return std::make_shared<ChangeAfterFirstRead>(*real, [&] {
      // The driver's taint stays in the new list, so the second attempt still has something to
      // patch.
      kube_.PutNode(NodeJson(std::string(kOther) + "," + kOursNoSchedule + "," + kSpot));
    });
  };
  log::LogCapture log;

  // Runs on this thread and returns after the successful attempt, so the lambda's references to
  // locals stay valid.
  tryRemoveNotReadyTaintUntilSucceed(1ms, [&] { return removeNotReadyTaint(factory, kDriver); });

  EXPECT_THAT(Methods(), ElementsAre("GET", "PATCH", "GET", "PATCH"));
  // Index 1 is the first PATCH, in the order GET, PATCH, GET, PATCH.
  EXPECT_EQ(RequestsSince(baseline_)[1].status, 422);
  EXPECT_EQ(StoredTaints(), nlohmann::json::parse("[" + std::string(kOther) + "," + kSpot + "]"));
  auto lines = log.Lines();
  // One line for the failure and one for the success; the "Queued taint" lines seen at verbosity 4
  // are absent at 0.
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines[0].severity, log::Severity::kError);
  EXPECT_THAT(
      lines[0].text,
      HasSubstr(R"x(msg="Unexpected failure when attempting to remove node taint(s)" )x"
                R"x(err="the server rejected our request due to an error in our request")x"));
  // At the default verbosity the success is still reported.
  EXPECT_THAT(lines[1].text, HasSubstr(R"(msg="Removed taint(s) from local node" node="node-1")"));
}

// A Node answer of the wrong shape is an error that names the field (the shapes are the
// decoder's table); nothing is patched, and the retry loop reads the Node again on its next
// attempt.
TEST_F(NodeTaintTest, AMalformedNodeNamesTheFieldAndIsNotPatched) {
  // The malformed taint comes first, hence index 0 in the error. The valid driver's taint behind
  // it would tempt a decoder that skips bad entries into patching.
  kube_.SetRawAnswer(
      "/api/v1/nodes/node-1", 200, "application/json",
      NodeJson(R"({"key":5,"effect":"NoSchedule"},)" + std::string(kOursNoSchedule)));
  const size_t before = kube_.Requests().size();
  auto result = removeNotReadyTaint(Factory(), kDriver);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            R"(node "node-1": field "spec.taints[0].key" is not a string)");
  std::vector<std::string> methods;
  for (const auto& r : RequestsSince(before)) methods.push_back(r.method);
  EXPECT_THAT(methods, ElementsAre("GET"));
}

TEST_F(NodeTaintTest, RetriesUntilTheNodeExists) {
  log::LogCapture log;
  // Counts the attempts that found no Node, from the server's record rather than from the log.
  const auto notFound = [&] {
    int n = 0;
    for (const auto& r : RequestsSince(baseline_)) n += r.status == 404 ? 1 : 0;
    return n;
  };
  auto task = StartNotReadyTaintRemoval(5ms, Factory(), kDriver);
  ASSERT_TRUE(task) << task.error();
  WaitFor([&] { return notFound() >= 3; });
  // WaitFor gives up silently after its time limit, so the condition is asserted again before the
  // Node is stored.
  ASSERT_GE(notFound(), 3);
  kube_.PutNode(NodeJson(kOursNoSchedule));
  WaitFor([&] { return log.Count("Removed taint(s) from local node") > 0; });
  // After the join no attempt is under way, so the request and factory counts below are final.
  task->join();

  // The driver's taint was the sole one, so the patch left null.
  EXPECT_EQ(StoredTaints(), nullptr);
  EXPECT_EQ(kube_.Requests().back().method, "PATCH");
  EXPECT_GE(log.Count(R"x(msg="Unexpected failure when attempting to remove node taint(s)" )x"
                      R"x(err="nodes \"node-1\" not found")x"),
            3u);
  // Every attempt built its own client.
  EXPECT_EQ(factoryCalls_, notFound() + 1);
}

TEST_F(NodeTaintTest, ForbiddenIsReturnedUnchangedAndRetriedUntilStopped) {
  kube_.PutNode(NodeJson(kOursNoSchedule));
  kube_.Forbid("nodes", "", "node-1");

  auto refused = removeNotReadyTaint(Factory(), kDriver);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kube::IsForbidden(refused.error())) << refused.error();
  EXPECT_THAT(refused.error().message(), HasSubstr(R"(nodes "node-1" is forbidden)"));

  // A stop ends the wait between attempts at once: with an interval of an hour, the join
  // below would otherwise outlast the test's time-out.
  log::LogCapture log;
  auto task = StartNotReadyTaintRemoval(1h, Factory(), kDriver);
  ASSERT_TRUE(task) << task.error();
  // Waits until the first attempt has failed, so that the stop comes after an attempt and not
  // before it.
  WaitFor([&] { return log.Count("is forbidden") > 0; });
  // The capture began after the direct call above, so this one line is the task's; the next
  // attempt is an hour away.
  ASSERT_EQ(log.Count("is forbidden"), 1u);
  task->request_stop();
  task->join();
  EXPECT_THAT(kube_.NodeJson("node-1"), ::testing::Optional(HasSubstr("agent-not-ready")));
}

TEST(TryRemoveNotReadyTaintTest, NoAttemptOnceStopped) {
  std::stop_source stopped;
  stopped.request_stop();
  int calls = 0;
  tryRemoveNotReadyTaintUntilSucceed(
      1ms,
      [&]() -> util::Result<void> {
        // Returning success ends the loop after one call, so a loop that ignored the stop would
        // fail the check below instead of running on.
        ++calls;
        return {};
      },
      stopped.get_token());
  EXPECT_EQ(calls, 0);
}

TEST(EncodeJSONPatchTest, LeavesOutEmptyFieldsButAlwaysWritesTheValue) {
  // The nested braces of the second value make the object {"k":1}. The default-constructed third
  // entry has neither operation nor path, and just its null value is written. A null must be
  // written, as emptying the taint list relies on it.
  auto encoded = EncodeJSONPatch({{.OP = "remove", .Path = "/a", .Value = nullptr},
                                  {.OP = "add", .Path = "/b", .Value = {{"k", 1}}},
                                  JSONPatch{}});
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, R"([{"op":"remove","path":"/a","value":null},)"
                      R"({"op":"add","path":"/b","value":{"k":1}},{"value":null}])");

  // These two bytes are not valid UTF-8, which JSON text requires; the encoder must report that as
  // an error result and not let an exception out.
  auto notUtf8 = EncodeJSONPatch({{.OP = "test", .Path = "/c", .Value = "\xff\xfe"}});
  ASSERT_FALSE(notUtf8);
  EXPECT_THAT(notUtf8.error().message(), HasSubstr("failed to encode the taint patch"));
}

}  // namespace
}  // namespace vellomir::driver
