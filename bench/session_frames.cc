// Frames through one gateway session over loopback WSS: from the fake gateway to the session's
// Handler (read, decode, dispatch) and from Send, as the task manager calls it, to the gateway
// (encode, number, write). Small (200 B) and large (256 KiB) frames.
//
// Counters: frames_per_s and bytes_per_s (wall time), cpu_us_per_frame (processor time of the
// agent-side thread doing the work: the session's reader for inbound frames, the sending thread
// for outbound ones).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/log/log.h"
#include "base/tls/roots.h"
#include "bench/bench_util.h"
#include "runtime/session/session.h"
#include "testing/certs/local_tls.h"
#include "testing/fakegateway/fakegateway.h"

namespace velmar {
namespace {

using benchutil::CPUSeconds;

// A JSON object {"task_id":"t1",<extra>"pad":"xxx"} padded so that its frame of type t has
// exactly size bytes.
std::string Payload(std::string_view t, std::size_t size, std::string_view extra) {
  // The padding is what size leaves after the envelope, here {"t":"<t>","d":…}, and this object's
  // own text. For type result, size 200 and extra "status":"ok", the head is 37 characters, so
  // envelope is 7 + 6 + 5 + 1 + 37 + 2 = 58 and the pad gets 142. The payload is then 181 bytes
  // and its frame 200. A size below the envelope gives an empty pad and a frame longer than asked.
  std::string head = std::string(R"({"task_id":"t1",)") + std::string(extra) + R"("pad":")";
  const std::size_t envelope = std::string(R"({"t":"")").size() + t.size() +
                               std::string(R"(,"d":)").size() + 1 + head.size() + 2;
  return head + std::string(size > envelope ? size - envelope : 0, 'x') + "\"}";
}

// What the gateway's script is asked to do next.
struct Command {
  // kSend uses count and frame, kRead only count, kQuit neither.
  enum Kind { kSend, kRead, kQuit } kind = kQuit;
  int count = 0;
  std::string frame{};
};

// Ties three parties together: the benchmark thread that calls the public methods, the session
// started on runner_ that calls the Handler methods, and the gateway's Script. The benchmark
// thread steers Script through commands_ and learns of progress from the running totals tasks_ and
// read_; ended_ releases its waits when either side stops. Start must return true before Inbound,
// Outbound or ReaderClock is used, and Stop must run before destruction.
class Env : public session::Handler {
 public:
  bool Start() {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    if (!pki) return false;
    // The gateway gets only a raw pointer to this context, so it moves out of the local pki into a
    // member declared before gw_, which is therefore destroyed after it.
    sctx_ = std::move(pki->server);
    Result<std::unique_ptr<fakegateway::FakeGateway>> gw =
        fakegateway::FakeGateway::Start(sctx_.get(), [this](fakegateway::Peer& p) { Script(p); });
    if (!gw) return false;
    gw_ = std::move(*gw);

    session::Config cfg;
    cfg.tls = tls::Config{};
    cfg.tls->roots = pki->roots;
    Result<crypto::PrivateKey> key = crypto::GenerateKey();
    if (!key) return false;
    cfg.identity = {.node_id = "node1", .key = *key};
    cfg.hello.node_id = "node1";
    cfg.url = gw_->URL("/v1/ws");
    cfg.gateway_id = "gw1";
    cfg.handler = this;
    cfg.log = log::Discard();
    // The configuration is captured by copy because Start returns while the session still runs.
    // Its handler is a bare pointer to this Env, which must therefore outlive the thread.
    runner_ = std::thread([this, cfg] {
      session::Run(ctx::Background(), cfg);
      {
        std::lock_guard lk(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    // Welcome sets session_ on success; a handshake that fails on either side sets ended_ instead,
    // so this wait finishes in both cases.
    cv_.wait(lk, [&] { return session_ || ended_; });
    return session_ != nullptr;
  }

  // Also works after a failed Start: with no thread to join and no gateway, the last two steps do
  // nothing. Commands are taken in order, so the quit comes after work already queued.
  void Stop() {
    Push({.kind = Command::kQuit});
    if (runner_.joinable()) runner_.join();
    gw_.reset();
  }

  // Inbound: the gateway sends count frames; waits until the Handler has all of them.
  void Inbound(int count, const std::string& frame) {
    uint64_t target;
    {
      std::lock_guard lk(mu_);
      // The target is fixed before the command is queued, or frames handled in between would be
      // counted into it. The totals are never reset: with 512 tasks seen, a batch of 256 waits for
      // 768.
      target = tasks_ + static_cast<uint64_t>(count);
    }
    Push({.kind = Command::kSend, .count = count, .frame = frame});
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tasks_ >= target || ended_; });
  }

  // Outbound: count Sends; waits until the gateway has read them all.
  bool Outbound(int count, std::string_view payload) {
    uint64_t target;
    {
      std::lock_guard lk(mu_);
      target = read_ + static_cast<uint64_t>(count);
    }
    // Queued before the first Send so that the gateway drains the connection while this thread
    // writes; a batch of 8 large frames is 2 MiB, too much to leave to the buffers in between.
    Push({.kind = Command::kRead, .count = count});
    for (int i = 0; i < count; ++i) {
      if (session_->Send(proto::kFrameResult, payload)) return false;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return read_ >= target || ended_; });
    // False even when the whole batch was read, if the session has ended by now, so the caller
    // stops instead of starting another batch.
    return !ended_;
  }

  // Needs no lock once Start has returned true: Welcome stores the clock before it publishes
  // session_ under mu_, and Start reads session_ under the same mutex.
  clockid_t ReaderClock() const { return reader_clock_; }

  // session::Handler
  void Cancel(const proto::TaskRef&) override {}
  void Config(const proto::NodeConfig&) override {}
  void ResultAck(const proto::TaskRef&) override {}
  void Upgrade(const proto::Upgrade&) override {}
  void Task(const proto::Task&) override {
    {
      std::lock_guard lk(mu_);
      ++tasks_;
    }
    // Runs for each frame on the reader's thread, so this lock and wake-up are part of the inbound
    // cpu_us_per_frame.
    cv_.notify_all();
  }
  void Welcome(std::shared_ptr<session::Session> s, const proto::Welcome&,
               const session::Clock&) override {
    // Taken here because this call runs on the session's reader thread, whose processor time the
    // inbound benchmark then reads from outside.
    pthread_getcpuclockid(pthread_self(), &reader_clock_);
    {
      std::lock_guard lk(mu_);
      session_ = std::move(s);
    }
    cv_.notify_all();
  }

 private:
  // Wakes everyone, since Script shares cv_ with the waits in Start, Inbound and Outbound; a
  // single wake-up could go to a thread whose condition is still false.
  void Push(Command c) {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(std::move(c));
    }
    cv_.notify_all();
  }

  void Script(fakegateway::Peer& p) {
    // Sets ended_ on each way out of Script, a failed handshake or a broken connection included,
    // so that no waiting caller hangs.
    struct End {
      Env* e;
      ~End() {
        {
          std::lock_guard lk(e->mu_);
          e->ended_ = true;
        }
        e->cv_.notify_all();
      }
    } end{this};
    // The client speaks first, gets the challenge and answers it; the two frames only have to
    // arrive, as their content is not looked at.
    if (!p.Accept() || !p.ReadFrame() || !p.SendChallenge("1.gw1.bench") || !p.ReadFrame()) {
      return;
    }
    p.SendWelcome("s1", "gw1", 300);
    for (;;) {
      Command c;
      {
        std::unique_lock lk(mu_);
        // ended_ does not wake this wait, so even after the session is gone Script stays here
        // until Stop queues kQuit.
        cv_.wait(lk, [&] { return !commands_.empty(); });
        c = std::move(commands_.front());
        commands_.pop_front();
      }
      if (c.kind == Command::kQuit) {
        p.SendError("bye", "bench done");
        p.WaitGone();
        return;
      }
      for (int i = 0; i < c.count; ++i) {
        if (c.kind == Command::kSend ? !p.WriteText(c.frame) : !p.ReadText()) return;
      }
      if (c.kind == Command::kRead) {
        {
          // Raised once per batch, after its last frame, whereas tasks_ grows frame by frame.
          std::lock_guard lk(mu_);
          read_ += static_cast<uint64_t>(c.count);
        }
        cv_.notify_all();
      }
    }
  }

  testcerts::SSLCtxPtr sctx_;
  std::unique_ptr<fakegateway::FakeGateway> gw_;
  std::thread runner_;
  clockid_t reader_clock_ = CLOCK_THREAD_CPUTIME_ID;

  // Guards the members below; reader_clock_ is ordered by the hand-over of session_ instead.
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<session::Session> session_;
  std::deque<Command> commands_;
  uint64_t tasks_ = 0;
  uint64_t read_ = 0;
  bool ended_ = false;
};

// Points at main's local Env, set only after Start succeeded and before any benchmark runs.
Env* g_env = nullptr;

void Report(benchmark::State& state, int64_t frames, std::size_t size, double cpu) {
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(size));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] =
      benchmark::Counter(static_cast<double>(frames) * static_cast<double>(size),
                         benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  // Seconds to microseconds per frame: 0.5 s over 100,000 frames is 5. The test covers a run that
  // failed before its first batch.
  state.counters["cpu_us_per_frame"] = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
}

// One iteration is a whole batch, which spreads the cost of the thread hand-over: 256 frames of
// 200 bytes, or 8 of 256 KiB.
int Batch(std::size_t size) { return size < 4096 ? 256 : 8; }

void BM_GatewayToHandler(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string frame =
      std::string(R"({"t":"task","d":)") +
      Payload("task", size, R"("kind":"ping","deadline_unix_ms":1796169600000,)") + "}";
  const int batch = Batch(size);
  int64_t frames = 0;
  // A thread's clock counts from its start, so only the difference across the loop belongs to this
  // run.
  const double cpu0 = CPUSeconds(g_env->ReaderClock());
  for (auto _ : state) {
    g_env->Inbound(batch, frame);
    frames += batch;
  }
  Report(state, frames, frame.size(), CPUSeconds(g_env->ReaderClock()) - cpu0);
}

void BM_SenderToGateway(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string payload = Payload("result", size, R"("status":"ok",)");
  const int batch = Batch(size);
  int64_t frames = 0;
  // Send is called on this thread, so its own clock is the right one here.
  const double cpu0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    if (!g_env->Outbound(batch, payload)) {
      state.SkipWithError("the session ended");
      break;
    }
    frames += batch;
  }
  Report(state, frames, size, CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
}

// Real time is needed because this thread mostly sleeps while others work; rates over its
// processor time would come out far too high.
BENCHMARK(BM_GatewayToHandler)->Arg(200)->Arg(256 << 10)->UseRealTime();
BENCHMARK(BM_SenderToGateway)->Arg(200)->Arg(256 << 10)->UseRealTime();

}  // namespace
}  // namespace velmar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmar::Env env;
  if (!env.Start()) {
    fprintf(stderr, "cannot start the session against the fake gateway\n");
    // Needed on failure too: destroying Env with runner_ still joinable would terminate the
    // process.
    env.Stop();
    return 1;
  }
  velmar::g_env = &env;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  env.Stop();
  return 0;
}
