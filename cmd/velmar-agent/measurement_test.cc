// The measurement set-up: the adapter between the two Runner interfaces, the trace counters of
// the log line, and the set-up itself in this binary's own network namespace (loopback alone).
#include "cmd/velmar-agent/measurement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "probe/caps/caps.h"
#include "probe/traceprobe/counters.h"

namespace velmar::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Answers what it is told and records what it was given.
class FakeRunner : public probe::Runner {
 public:
  tasks::Verdict verdict;
  proto::Result result;
  std::vector<std::pair<long, std::string>> progress;  // reported through the Emit it is given
  const proto::Task* seen_task = nullptr;
  const proto::NodeConfig* seen_cfg = nullptr;
  const ctx::Context* seen_ctx = nullptr;

  tasks::Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override {
    seen_task = &task;
    seen_cfg = &cfg;
    return verdict;
  }
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const probe::Emit& emit) override {
    seen_ctx = &c;
    seen_task = &task;
    seen_cfg = &cfg;
    for (const auto& [step, value] : progress) emit(step, json::Raw{value});
    return result;
  }
};

TEST(RunnerAdapterTest, CheckAnswersPassUnchanged) {
  const tasks::Verdict cases[] = {
      {},
      {.code = proto::kCodeUnsupported, .message = ""},  // a code without a message
      {.code = proto::kCodeUnsupported, .message = "kind ping is not built into this agent"},
      {.code = proto::ErrorCode("not_a_known_code"), .message = "m"},
      {.code = {}, .message = "a message without a code"},
  };
  for (const tasks::Verdict& v : cases) {
    SCOPED_TRACE(v.code.value + "/" + v.message);
    auto fake = std::make_shared<FakeRunner>();
    fake->verdict = v;
    RunnerAdapter a(fake);
    const proto::Task task{.task_id = "t1", .kind = proto::kKindPing};
    const proto::NodeConfig cfg{.policy_version = 7};
    tasks::Verdict got = a.Check(task, cfg);
    EXPECT_EQ(got.code, v.code);
    EXPECT_EQ(got.message, v.message);
    EXPECT_EQ(fake->seen_task, &task);
    EXPECT_EQ(fake->seen_cfg, &cfg);
  }
}

TEST(RunnerAdapterTest, RunPassesTheResultAndEveryProgressStepUnchanged) {
  auto fake = std::make_shared<FakeRunner>();
  // Steps as the executor numbers them, including gaps and a repeat: none is renumbered.
  fake->progress = {{1, R"({"a":1})"}, {2, "[]"}, {5, "\"x\""}, {5, "null"}, {0, "3"}};
  fake->result = proto::Result{.task_id = "t1",
                               .status = proto::Status("failed"),
                               .code = proto::kCodeUnsupported,
                               .message = "",
                               .data = json::Raw{R"({"k":2})"}};
  RunnerAdapter a(fake);
  std::vector<std::pair<long, std::string>> got;
  tasks::Emit emit([&](long step, std::string encoded) { got.emplace_back(step, encoded); });
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  const proto::Task task{.task_id = "t1"};
  const proto::NodeConfig cfg{};
  proto::Result r = a.Run(c, task, cfg, emit);
  EXPECT_EQ(got, fake->progress);
  EXPECT_EQ(fake->seen_ctx, &c);
  EXPECT_EQ(fake->seen_task, &task);
  EXPECT_EQ(r.task_id, "t1");
  EXPECT_EQ(r.status, proto::Status("failed"));
  EXPECT_EQ(r.code, proto::kCodeUnsupported);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.data.bytes, R"({"k":2})");
}

TEST(ProbeCountersTest, BothNamesWithTheCountersNow) {
  EXPECT_EQ(ProbeCounters().Text(),
            " vlm_icmp_sync_capped_total=0 vlm_icmp_refused_after_drops_total=0");
  traceprobe::SyncCapped += 3;
  traceprobe::RefusedAfterDrops += 5;
  EXPECT_EQ(ProbeCounters().Text(),
            " vlm_icmp_sync_capped_total=3 vlm_icmp_refused_after_drops_total=5");
  traceprobe::SyncCapped -= 3;
  traceprobe::RefusedAfterDrops -= 5;
}

// In the test's namespace no family has a route, so the detection sends nothing and gives the
// fixed words (and the raw socket as root); the executor behind the adapter refuses a kind
// that is not built in.
TEST(NewMeasurementTest, DetectsLogsAndBuildsTheExecutor) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Options lo;
  lo.err_out = nullptr;
  lo.sink = sink;
  log::Logger log(lo);
  agent::SetupResult r = NewMeasurement(ctx::Background(), log);

  std::vector<std::string> words;
  for (const proto::Capability& c : r.caps) words.push_back(c.value);
  std::vector<std::string> want = {"dns_synthetic", "doh", "dot", "tls"};
  if (::geteuid() == 0) want.insert(want.begin() + 3, "raw_socket");
  // http3 and doq exactly in a build with QUIC.
  if (caps::QUICBuiltIn()) {
    want.insert(want.begin() + 2, "doq");
    want.insert(want.begin() + 4, "http3");
  }
  EXPECT_EQ(words, want);
  const std::string head =
      caps::QUICBuiltIn() ? "[dns_synthetic doh doq dot http3 " : "[dns_synthetic doh dot ";
  EXPECT_TRUE(sink->Has({"level=INFO msg=capabilities caps=\"" + head}))
      << ::testing::PrintToString(sink->Lines());

  ASSERT_TRUE(r.runner);
  ASSERT_TRUE(r.traffic);
  proto::Task doq{
      .task_id = "t1",
      .test_id = "x",
      .kind = proto::kKindDoQ,
      .params = json::Raw{R"({"host":"dns.example","name":"example.com"})"},
      .deadline_unix_ms = 4102444800000};
  tasks::Verdict v = r.runner->Check(doq, proto::NodeConfig{});
  if (caps::QUICBuiltIn()) {
    // Built in and announced: the check lets it through.
    EXPECT_EQ(v.code, proto::ErrorCode{}) << v.message;
  } else {
    EXPECT_EQ(v.code, proto::kCodeUnsupported);
    EXPECT_EQ(v.message, "missing capability doq");
  }
}

}  // namespace
}  // namespace velmar::cmd
