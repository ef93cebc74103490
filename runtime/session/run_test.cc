/*
 * Runs whole sessions against a scripted gateway in the same process. Where a gateway is needed, a
 * test gives Start a script that plays the other end, adjusts cfg_ and the recorder's hooks, and
 * calls Run on its own thread. It then compares the outcome, the error, the handler's events and
 * the frames the script collected. The script works on another thread, so a gateway is declared
 * after the variables its script refers to, and its destruction waits for the script to end. Fake
 * clocks take the place of real time where an exact duration matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto/encoding.h"
#include "proto/signing.h"
#include "runtime/session/internal.h"
#include "runtime/session/test_support.h"
#include "testing/fakegateway/fakegateway.h"

namespace velmar::session {
namespace {

using fakegateway::FakeGateway;
using fakegateway::Peer;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kGatewayID;
using testing::kNodeID;
using testing::kNonce;
using ::testing::StartsWith;

using Clk = std::chrono::steady_clock;

// What the gateway saw, filled by its script and read after Run returned.
struct Seen {
  std::mutex mu;
  std::string user_agent;
  std::string path;
  std::vector<fakegateway::Frame> frames;
  // Keeps frames in the order they arrived, which the tests rely on when they index into them.
  void Add(const fakegateway::Frame& f) {
    std::lock_guard lk(mu);
    frames.push_back(f);
  }
};

// Hello, challenge, auth; false when the client went away.
bool Login(Peer& p, Seen* seen, std::string_view nonce = kNonce) {
  // Stops just short of the welcome, so that each script decides what follows the auth. The
  // signature is not checked here; a test that cares reads the auth frame from seen, which may be
  // null.
  if (seen) {
    std::lock_guard lk(seen->mu);
    seen->user_agent = p.Header("User-Agent");
    seen->path = p.Path();
  }
  if (!p.Accept()) return false;
  std::optional<fakegateway::Frame> hello = p.ReadFrame();
  if (!hello) return false;
  if (seen) seen->Add(*hello);
  if (!p.SendChallenge(nonce)) return false;
  std::optional<fakegateway::Frame> auth = p.ReadFrame();
  if (!auth) return false;
  if (seen) seen->Add(*auth);
  return true;
}

// A fake clock that counts its readings: the node reads the time right after each handshake
// frame, so a script can wait until a frame it sent has been taken in.
class CountingClock : public clock::FakeClock {
 public:
  clock::Time Now() const override {
    // The time is taken before the count goes up. Whoever sees the higher count knows this reading
    // is finished, so moving the clock afterwards cannot change it.
    const clock::Time t = FakeClock::Now();
    {
      std::lock_guard lk(mu_);
      ++readings_;
    }
    cv_.notify_all();
    return t;
  }
  int Readings() const {
    std::lock_guard lk(mu_);
    return readings_;
  }
  // False when there were not more than n readings within 10 s.
  bool AwaitReadingsAbove(int n) const {
    std::unique_lock lk(mu_);
    // n must come from Readings() before the frame in question is sent. Taken later, it might
    // already include the awaited reading, and the wait would run out.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return readings_ > n; });
  }

 private:
  // Now() is const in the clock's interface but has to count, hence the mutable members.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int readings_ = 0;
};

class RunTest : public testing::Fixture {
 protected:
  // Points cfg_.url at the new gateway, so a Config copied from cfg_ earlier still lacks the
  // address. The caller must hold the result while Run is going. A failed start is recorded as a
  // test failure and gives null.
  std::unique_ptr<FakeGateway> Start(fakegateway::Handler h) {
    Result<std::unique_ptr<FakeGateway>> gw = FakeGateway::Start(sctx_.get(), std::move(h));
    EXPECT_TRUE(gw) << gw.error().Message();
    if (gw) cfg_.url = (*gw)->URL("/v1/ws");
    return gw ? std::move(*gw) : nullptr;
  }
};

// Sends good and broken frames of the known types in one session; the event list further down
// shows which of them reach the handler.
TEST_F(RunTest, HandshakeAndEveryGatewayFrame) {
  Seen seen;
  auto gw = Start([&](Peer& p) {
    if (!Login(p, &seen)) return;
    p.SendWelcome("s1", kGatewayID, 0);
    p.SendTask(R"({"task_id":"t1","kind":"ping","params":{"count":1}})");
    // No usable task_id, so decodeTask gives nothing and no event is recorded.
    p.SendTask(R"({"task_id":"","kind":"ping"})");
    // An empty id in a cancel does reach the handler, as the event "cancel:", whereas the empty
    // result ack below is dropped.
    p.SendCancel("");
    p.SendConfig(R"({"heartbeat_sec":7})");
    // Text where a number belongs fails to decode, so neither the interval nor the handler sees
    // this frame.
    p.SendConfig(R"({"heartbeat_sec":"x"})");
    p.SendResultAck("");
    p.SendResultAck("t9");
    p.SendUpgrade(R"({"version":"1.2.3"})");
    // After the welcome a challenge and a second welcome are just unknown types: no new auth is
    // sent and the session stays s1.
    p.SendChallenge(kNonce);
    p.SendWelcome("s2", kGatewayID);
    p.Send("something_new", "{}");
    p.SendError("bye", "done");
    p.WaitGone();
  });
  // 300 ids against a limit of 256, so b0 to b255 must remain and b256 to b299 must go.
  for (int i = 0; i < 300; ++i) cfg_.hello.buffered_tasks.push_back("b" + std::to_string(i));
  cfg_.hello.features = {"x"};
  cfg_.park_budget = std::chrono::seconds(5);
  cfg_.user_agent = "Velmar-Agent/1.0.0 (linux; amd64)";
  std::chrono::nanoseconds interval_after_config{};
  rec_.on_config = [&](const proto::NodeConfig&) {
    // Read inside the callback, which shows that the session has its new interval before the
    // handler hears of the config.
    interval_after_config = rec_.session->Interval();
  };

  auto [out, err] = session::Run(ctx::Background(), cfg_);
  const RemoteError* re = errors::As<RemoteError>(err);
  ASSERT_NE(re, nullptr) << err.Message();
  EXPECT_EQ(re->code, "bye");
  EXPECT_EQ(err.Message(), "gateway error bye: done");
  EXPECT_TRUE(out.welcomed);
  EXPECT_GT(out.connected.count(), 0);
  EXPECT_EQ(out.parked.count(), 0);
  EXPECT_THAT(rec_.Events(), ElementsAre("welcome:s1", "task:t1", "cancel:", "config:7", "ack:t9",
                                         "upgrade:1.2.3"));
  EXPECT_EQ(interval_after_config, std::chrono::seconds(7));
  EXPECT_EQ(rec_.clock.server_time_ms, fakegateway::kServerTimeMs);
  // Each ignored type must leave a debug line, as nothing else shows that the frame arrived.
  for (const char* type : {"challenge", "welcome", "something_new"}) {
    EXPECT_TRUE(sink_->Has({"DEBUG", "ignoring unknown frame type", std::string("type=") + type}));
  }

  EXPECT_EQ(seen.path, "/v1/ws");
  EXPECT_EQ(seen.user_agent, cfg_.user_agent);
  ASSERT_EQ(seen.frames.size(), 2u);
  const fakegateway::Frame& hf = seen.frames[0];
  EXPECT_EQ(hf.t, "hello");
  // Numbering starts at 1 with the hello, so the auth is 2 and the first frame after the handshake
  // is 3.
  EXPECT_EQ(hf.seq, 1u);
  // An empty list is written out as [] and not left out or sent as null.
  EXPECT_THAT(hf.d, HasSubstr(R"("capabilities":[])"));
  proto::Hello hello;
  ASSERT_FALSE(json::Decode(hf.d, hello));
  EXPECT_EQ(hello.protocol_version, 1);
  EXPECT_EQ(hello.channel, "stable");
  ASSERT_EQ(hello.buffered_tasks.size(), 256u);
  EXPECT_EQ(hello.buffered_tasks.back(), "b255");
  EXPECT_THAT(hello.features, ElementsAre("x", "handshake_park"));
  EXPECT_EQ(cfg_.hello.buffered_tasks.size(), 300u);  // the caller's copy is untouched

  const fakegateway::Frame& af = seen.frames[1];
  EXPECT_EQ(af.t, "auth");
  EXPECT_EQ(af.seq, 2u);
  proto::Auth auth;
  ASSERT_FALSE(json::Decode(af.d, auth));
  EXPECT_EQ(auth.node_id, kNodeID);
  EXPECT_EQ(auth.nonce, kNonce);
  // Checks the signature as a gateway would: against the message built from node id and nonce,
  // with the node's public key.
  Result<crypto::Bytes> sig = crypto::Base64Decode(auth.signature);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(
      crypto::Verify(cfg_.identity.key.Public(), proto::AuthMessage(kNodeID, kNonce), *sig));
}

// Without a budget nothing is added; with one the feature is appended, unless the caller has
// listed it already.
TEST_F(RunTest, ParkFeatureInTheHello) {
  struct Case {
    std::chrono::nanoseconds budget;
    std::vector<std::string> features, want;
  } cases[] = {
      {std::chrono::seconds(0), {"a"}, {"a"}},
      {std::chrono::seconds(1), {}, {"handshake_park"}},
      {std::chrono::seconds(1), {"handshake_park", "b"}, {"handshake_park", "b"}},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto gw = Start([&](Peer& p) {
      p.Accept();
      if (std::optional<fakegateway::Frame> f = p.ReadFrame()) seen.Add(*f);
      // An error straight after the hello ends the attempt early; the hello is all this test
      // needs.
      p.SendError("protocol_version", "old");
      p.WaitGone();
    });
    cfg_.park_budget = c.budget;
    cfg_.hello.features = c.features;
    auto [out, err] = session::Run(ctx::Background(), cfg_);
    EXPECT_NE(errors::As<RemoteError>(err), nullptr) << err.Message();
    EXPECT_FALSE(out.welcomed);
    ASSERT_EQ(seen.frames.size(), 1u);
    proto::Hello hello;
    ASSERT_FALSE(json::Decode(seen.frames[0].d, hello));
    EXPECT_EQ(hello.features, c.want);
  }
}

// Hello and auth take numbers 1 and 2, three racing threads share 3, 4 and 5, and a refused
// oversized frame must not use up 6.
TEST_F(RunTest, GaplessSequenceNumbersFromManyWriters) {
  Seen seen;
  auto gw = Start([&](Peer& p) {
    if (!Login(p, nullptr)) return;
    p.SendWelcome("s1", kGatewayID);
    // The three results are read before the task goes out, so that the frame sent by the task
    // handler is certain to be the last.
    for (int i = 0; i < 3; ++i) {
      if (std::optional<fakegateway::Frame> f = p.ReadFrame()) seen.Add(*f);
    }
    p.SendTask(R"({"task_id":"big"})");
    if (std::optional<fakegateway::Frame> f = p.ReadFrame()) seen.Add(*f);
    p.SendError("bye", "");
    p.WaitGone();
  });
  std::vector<std::jthread> writers;
  rec_.on_welcome = [&](std::shared_ptr<Session> s) {
    for (int i = 0; i < 3; ++i) {
      // Each thread holds its own shared pointer to the session, so it may still be running when
      // the welcome handler returns.
      writers.emplace_back([s, i] {
        EXPECT_FALSE(s->Send(proto::kFrameResult, R"({"task_id":"r)" + std::to_string(i) + "\"}"));
      });
    }
  };
  Error too_large;
  rec_.on_task = [&](const proto::Task&) {
    // The payload alone is as long as a whole frame may be, so with the type and number around it
    // the frame is over the limit.
    too_large = rec_.session->Send(proto::kFrameResult, std::string(proto::MaxFrameBytes, ' '));
    EXPECT_FALSE(rec_.session->Send(proto::kFrameResult, R"({"task_id":"after"})"));
  };
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  // Clearing the vector joins the threads, so their expectations have run before the results are
  // examined.
  writers.clear();
  EXPECT_NE(errors::As<RemoteError>(err), nullptr) << err.Message();
  EXPECT_TRUE(errors::Is(too_large, proto::ErrFrameTooLarge)) << too_large.Message();
  ASSERT_EQ(seen.frames.size(), 4u);
  std::vector<uint64_t> seqs;
  for (const auto& f : seen.frames) {
    EXPECT_EQ(f.t, "result");
    seqs.push_back(f.seq);
  }
  // The order shows that numbering and writing happen as one step: were they separate, a thread
  // could take 3 and write after the one with 4.
  EXPECT_THAT(seqs, ElementsAre(3, 4, 5, 6));
  EXPECT_EQ(seen.frames[3].d, R"({"task_id":"after"})");

  // The session outlives Run as the task manager's sender, refusing every frame.
  Error after = rec_.session->Send(proto::kFrameResult, "{}");
  // SameAs asks for the plain error with no cause wrapped around it.
  EXPECT_TRUE(after.SameAs(tasks::ErrNotConnected)) << after.Message();
}

// One way a gateway ends the attempt, and how the attempt must end.
struct Fault {
  // The rows below fill these fields by position, so a changed order has to be carried through the
  // whole table.
  const char* name;
  std::function<void(Peer&)> script;
  // Null when the row needs no change to the configuration.
  std::function<void(Config&)> tweak;
  std::string want;  // the error starts with it
  bool welcomed;
  // Null when the start of the message is proof enough.
  std::function<void(const Error&)> check;
};

// Once then has done its damage, the script waits for the node to leave. Returning at once could
// drop the connection and hide the node's own reaction.
void AfterWelcome(Peer& p, const std::function<void(Peer&)>& then) {
  if (!Login(p, nullptr)) return;
  p.SendWelcome("s1", kGatewayID);
  then(p);
  p.WaitGone();
}

TEST_F(RunTest, FaultsEndTheSessionWithTheirError) {
  const std::string task = R"({"t":"task","d":{"task_id":"t1","kind":"ping"}})";
  const Fault faults[] = {
      {"redirect",
       [](Peer& p) {
         // The redirect ends the attempt; the error carries the status and the target for the
         // caller to act on.
         p.Refuse(302, {{"Location", "wss://127.0.0.1:1/v1/ws"}});
       },
       nullptr, "session: dial wss://127.0.0.1:", false,
       [](const Error& err) {
         const ws::HandshakeError* he = errors::As<ws::HandshakeError>(err);
         ASSERT_NE(he, nullptr);
         EXPECT_EQ(he->status, 302);
         EXPECT_EQ(he->location, "wss://127.0.0.1:1/v1/ws");
       }},
      {"http version refused", [](Peer& p) { p.Refuse(505); }, nullptr, "session: dial ", false,
       [](const Error& err) {
         const ws::HandshakeError* he = errors::As<ws::HandshakeError>(err);
         ASSERT_NE(he, nullptr);
         EXPECT_EQ(he->status, 505);
       }},
      {"http2 only", [](Peer& p) { p.AnswerHTTP2(); }, nullptr, "session: dial ", false, nullptr},
      {"vanish mid-frame in the handshake",
       [](Peer& p) {
         p.Accept();
         p.ReadFrame();
         // Just the start of a message goes out before the connection vanishes, so no frame is
         // complete and the node is still waiting for the challenge.
         p.WritePartial(R"({"t":"challenge","d":{"nonce":"1.gw1.n0nce"}})", 12);
         p.Vanish();
       },
       nullptr, "session: waiting for challenge: ", false, nullptr},
      {"challenge before the clock floor",
       [](Peer& p) {
         p.Accept();
         p.ReadFrame();
         // One millisecond short of the floor, the nearest value that must be refused.
         p.SendChallenge(kNonce, 1796083200000 - 1);
         p.WaitGone();
       },
       nullptr, "session: invalid challenge", false, nullptr},
      {"error frame instead of the challenge",
       [](Peer& p) {
         p.Accept();
         p.ReadFrame();
         p.SendError("node_disabled", "off");
         p.WaitGone();
       },
       nullptr, "gateway error node_disabled: off", false,
       [](const Error& err) {
         ASSERT_NE(errors::As<RemoteError>(err), nullptr);
         EXPECT_EQ(errors::As<RemoteError>(err)->code, "node_disabled");
       }},
      {"no welcome",
       [](Peer& p) {
         // The auth is taken and nothing follows, so only the handshake deadline, cut to 300 ms by
         // this row, can end the wait.
         if (Login(p, nullptr)) p.WaitGone();
       },
       [](Config& c) { c.handshake_timeout = milliseconds(300); }, "session: waiting for welcome: ",
       false, [](const Error& err) { EXPECT_THAT(err.Message(), HasSubstr("deadline exceeded")); }},
      {"welcome session_id too long",
       [](Peer& p) {
         if (!Login(p, nullptr)) return;
         // One character over the limit of 64. The frame is a welcome, yet welcomed stays false
         // because Run checks the ids before it fills in the outcome.
         p.SendWelcome(std::string(65, 's'), kGatewayID);
         p.WaitGone();
       },
       nullptr, "session: invalid welcome: session_id or gateway_id too long", false, nullptr},
      {"vanish mid-frame after the welcome",
       [&](Peer& p) {
         AfterWelcome(p, [&](Peer& q) {
           q.WritePartial(task, 5);
           q.Vanish();
         });
       },
       nullptr, "session: read: ", true, nullptr},
      {"frame over MaxFrameBytes",
       [](Peer& p) {
         AfterWelcome(p, [](Peer& q) {
           const std::string head = R"({"t":"task","d":")";
           // Head, filler and the two closing characters add up to MaxFrameBytes + 1. That is just
           // within the connection's read limit, so the frame decoder is the one to refuse it.
           q.WriteText(head + std::string(proto::MaxFrameBytes - head.size() - 1, 'x') + "\"}");
         });
       },
       nullptr, "session: read: ", true,
       [](const Error& err) { EXPECT_TRUE(errors::Is(err, proto::ErrFrameTooLarge)); }},
      {"message over the read limit",
       [](Peer& p) {
         // Twice the frame size is beyond the read limit as well, so the WebSocket layer gives up
         // before the decoder sees anything.
         AfterWelcome(p, [](Peer& q) { q.WriteText(std::string(2 * proto::MaxFrameBytes, 'x')); });
       },
       nullptr, "session: read: ", true,
       [](const Error& err) { EXPECT_TRUE(errors::Is(err, ws::ErrReadLimit)); }},
      {"not JSON", [](Peer& p) { AfterWelcome(p, [](Peer& q) { q.WriteText("hello?"); }); },
       nullptr, "session: read: proto: decode frame", true, nullptr},
      {"no type", [](Peer& p) { AfterWelcome(p, [](Peer& q) { q.WriteText(R"({"seq":1})"); }); },
       nullptr, "session: read: proto: frame without type", true, nullptr},
      {"closed with a code",
       [](Peer& p) { AfterWelcome(p, [](Peer& q) { q.Close(4001, "go away"); }); }, nullptr,
       "session: read: ws: closed by the peer with status 4001", true,
       [](const Error& err) {
         // The close code and reason must still be reachable through the text that Dispatch puts
         // in front.
         const ws::CloseError* ce = errors::As<ws::CloseError>(err);
         ASSERT_NE(ce, nullptr);
         EXPECT_EQ(ce->code, 4001);
         EXPECT_EQ(ce->reason, "go away");
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // A fresh copy for each row, so that one row's tweak does not carry over to the next.
    Config cfg = cfg_;
    auto gw = Start(f.script);
    // Start has just written the new address to cfg_, after the copy was made, so it is brought
    // over here.
    cfg.url = cfg_.url;
    if (f.tweak) f.tweak(cfg);
    const Clk::time_point t0 = Clk::now();
    auto [out, err] = session::Run(ctx::Background(), cfg);
    // Makes a row fail if its fault is noticed only after some long timeout.
    EXPECT_LT(Clk::now() - t0, std::chrono::seconds(4));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(f.want));
    EXPECT_EQ(out.welcomed, f.welcomed);
    if (f.check) f.check(err);
    gw.reset();  // waits for the script
  }
}

// The sends run inside the welcome handler, so on Run's own thread and before Dispatch reads
// anything.
TEST_F(RunTest, WriteOverItsTimeLimitClosesTheSession) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto gw = Start([released](Peer& p) {
    if (!Login(p, nullptr)) return;
    p.SendWelcome("s1", kGatewayID);
    released.wait();  // reads nothing more, so the node's writes back up
  });
  cfg_.write_timeout = milliseconds(200);
  Error failed, after;
  int sent = 0;
  rec_.on_welcome = [&](std::shared_ptr<Session> s) {
    // At 256 KiB each, 400 sends come to 100 MiB, meant to be far more than the connection can
    // buffer, so a write has to stall and run into its 200 ms limit.
    const std::string big(256 << 10, 'x');
    while (sent < 400 && !(failed = s->Send(proto::kFrameResult, '"' + big + '"'))) ++sent;
    after = s->Send(proto::kFrameResult, "{}");
  };
  const Clk::time_point t0 = Clk::now();
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  // Lets the script end. Without it the gateway's destruction would wait for a script that is
  // itself waiting.
  release.set_value();
  EXPECT_LT(Clk::now() - t0, std::chrono::seconds(5));
  EXPECT_LT(sent, 400);
  EXPECT_TRUE(errors::Is(failed, tasks::ErrNotConnected)) << failed.Message();
  // The send that failed wraps the WebSocket cause around ErrNotConnected, while the next one
  // finds the session closed and gets the plain error.
  EXPECT_FALSE(failed.SameAs(tasks::ErrNotConnected));
  EXPECT_THAT(failed.Message(), StartsWith("tasks: not connected: ws: "));
  EXPECT_TRUE(after.SameAs(tasks::ErrNotConnected)) << after.Message();
  // Dispatch starts once the handler has returned, and its read then fails on the closed session.
  EXPECT_THAT(err.Message(), StartsWith("session: read: "));
  EXPECT_TRUE(out.welcomed);
}

// In fallback mode the gateway named in the nonce must be on the gateway list; with no list the
// node has to leave without sending an auth.
TEST_F(RunTest, FallbackWithoutAListSignsNothing) {
  std::atomic<bool> got_auth{false};
  auto gw = Start([&](Peer& p) {
    p.Accept();
    p.ReadFrame();
    p.SendChallenge(kNonce);
    // ReadFrame gives nothing when the node goes away, so the flag is set only if the node did
    // send another frame.
    if (p.ReadFrame()) got_auth = true;
  });
  cfg_.fallback = true;
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  EXPECT_EQ(err.Message(),
            R"(session: challenge of gateway "gw1", which the gateway list does not name; )"
            "not signing");
  // Waits for the script, so the flag has its final value when it is read below.
  gw.reset();
  EXPECT_FALSE(got_auth);
}

// Parks the node after its first auth and then challenges it again, with the park timed on a clock
// the script moves by hand.
TEST_F(RunTest, ParkThenSecondChallenge) {
  Seen seen;
  auto clk = std::make_shared<CountingClock>();
  auto gw = Start([&](Peer& p) {
    if (!Login(p, &seen)) return;
    // Noted before the park is sent, so that the node's reading for the park is sure to lift the
    // count above it.
    const int before = clk->Readings();
    p.SendPark(1000);
    // The park runs from the node's reading of the clock for it; then the gateway keeps the
    // node waiting.
    if (!clk->AwaitReadingsAbove(before)) return;
    // The park began at the reading just awaited, so the node reads the next challenge exactly 100
    // ms later on this clock.
    clk->Advance(milliseconds(100));
    p.SendChallenge("2.gw1.again");
    if (std::optional<fakegateway::Frame> f = p.ReadFrame()) seen.Add(*f);
    p.SendWelcome("s1", kGatewayID);
    p.SendError("bye", "");
    p.WaitGone();
  });
  cfg_.park_budget = std::chrono::seconds(5);
  cfg_.clock = clk;
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  EXPECT_NE(errors::As<RemoteError>(err), nullptr) << err.Message();
  EXPECT_TRUE(out.welcomed);
  EXPECT_EQ(out.parked, milliseconds(100));  // exactly the time that passed on the clock
  ASSERT_EQ(seen.frames.size(), 3u);
  EXPECT_EQ(seen.frames[2].t, "auth");
  // The second auth continues the numbering: hello 1, first auth 2, this one 3.
  EXPECT_EQ(seen.frames[2].seq, 3u);
  // The answer must carry the second nonce, not repeat the first.
  EXPECT_THAT(seen.frames[2].d, HasSubstr("2.gw1.again"));
}

// The failure comes during a park, so the outcome must include a park that never finished.
TEST_F(RunTest, ParkCountsUpToTheFailure) {
  auto gw = Start([&](Peer& p) {
    if (!Login(p, nullptr)) return;
    p.SendPark(1000);
    p.WaitGone();
  });
  // Shorter than the 1000 ms the gateway asks for, so the budget ends the wait.
  cfg_.park_budget = milliseconds(300);
  const Clk::time_point t0 = Clk::now();
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  EXPECT_LT(Clk::now() - t0, std::chrono::seconds(10));
  // The auth has already been sent, but a park puts the node back to waiting for a challenge, and
  // the message says so.
  EXPECT_THAT(err.Message(), StartsWith("session: waiting for challenge: "));
  EXPECT_FALSE(out.welcomed);
  EXPECT_GE(out.parked, milliseconds(300));  // the budget's wait ends no earlier
  EXPECT_LT(out.parked, std::chrono::seconds(3));
}

TEST_F(RunTest, HeartbeatsAndPings) {
  Seen seen;
  int pings = 0;
  auto gw = Start([&](Peer& p) {
    if (!Login(p, nullptr)) return;
    // One unit per heartbeat, with the unit set to 20 ms below.
    p.SendWelcome("s1", kGatewayID, 1);
    for (int i = 0; i < 3; ++i) {
      if (std::optional<fakegateway::Frame> f = p.ReadFrame()) seen.Add(*f);
    }
    // The third heartbeat has been read, but its ping may still be on the way, so just the first
    // two can be counted on.
    pings = p.Pings();
    p.SendError("bye", "");
    p.WaitGone();
  });
  cfg_.heartbeat_unit = milliseconds(20);
  cfg_.health = [] { return proto::Heartbeat{.running_tasks = 3, .uptime_sec = 9}; };
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  EXPECT_NE(errors::As<RemoteError>(err), nullptr) << err.Message();
  ASSERT_EQ(seen.frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.frames[i].t, "hb");
    // Hello and auth used 1 and 2, so the heartbeats are 3, 4 and 5.
    EXPECT_EQ(seen.frames[i].seq, 3 + i);
    // The payload is the health callback's record as encoded, with nothing added.
    EXPECT_EQ(seen.frames[i].d, *json::Encode(cfg_.health()));
  }
  EXPECT_GE(pings, 2);  // each heartbeat is followed by a ping
}

TEST_F(RunTest, UnansweredPingEndsTheSession) {
  auto gw = Start([&](Peer& p) {
    p.AnswerPings(false);
    // The script stays connected and silent, so the missing answer to the ping is what ends the
    // session.
    AfterWelcome(p, [](Peer&) {});
  });
  cfg_.heartbeat_unit = milliseconds(20);
  const Clk::time_point t0 = Clk::now();
  auto [out, err] = session::Run(ctx::Background(), cfg_);
  (void)out;
  // A first heartbeat after 25 units, a ping limit of 5: about 0.6 s.
  EXPECT_LT(Clk::now() - t0, std::chrono::seconds(10));
  // The ping's error reaches Dispatch through the ErrorSlot and takes the place of the read error
  // it caused.
  EXPECT_THAT(err.Message(), StartsWith("session: read: session: ping: "));
}

// Lowers the period from 60 units to 10 when 30 have already passed, so the heartbeat is overdue
// and must go out without the clock moving again.
TEST_F(RunTest, LowerPeriodSendsTheDueHeartbeatAtOnce) {
  // Starts at a value other than the expected zero, so a script that gives up early cannot pass.
  std::chrono::nanoseconds after_config{-1};
  std::string first;
  constexpr milliseconds kUnit(50);
  auto clk = std::make_shared<clock::FakeClock>();
  auto gw = Start([&](Peer& p) {
    if (!Login(p, nullptr)) return;
    p.SendWelcome("s1", kGatewayID, 60);
    // Advancing sooner could come before the thread starts its wait, which would then have the
    // whole 60 units ahead of it.
    if (!clk->AwaitWaiters(1)) return;  // the heartbeat thread waits for its first period
    clk->Advance(30 * kUnit);           // half way to the first heartbeat
    const clock::Time sent = clk->Now();
    p.SendConfig(R"({"heartbeat_sec":10})");
    if (std::optional<fakegateway::Frame> f = p.ReadFrame()) first = f->t;
    // Only the script moves this clock, so any difference would mean that the heartbeat had
    // waited.
    after_config = clock::Sub(clk->Now(), sent);
    p.SendError("bye", "");
    p.WaitGone();
  });
  cfg_.heartbeat_unit = kUnit;
  cfg_.clock = clk;
  // Should the heartbeat wait for time that never passes, this ends the session.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  auto [out, err] = session::Run(c, cfg_);
  gw.reset();  // waits for the script
  EXPECT_NE(errors::As<RemoteError>(err), nullptr) << err.Message();
  EXPECT_EQ(first, "hb");
  // Not a whole new period of 10, nor any time at all: the clock stood still until it came.
  EXPECT_EQ(after_config, std::chrono::nanoseconds::zero());
}

// Dispatch must return the caller's cancellation as it is, without "session: read:" in front.
TEST_F(RunTest, CallerCancelAfterWelcomeGivesItsOwnError) {
  auto gw = Start([](Peer& p) { AfterWelcome(p, [](Peer&) {}); });
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancels from inside the handler, when the outcome already says welcomed but no later frame has
  // been read.
  rec_.on_welcome = [&](std::shared_ptr<Session>) { cancel(); };
  auto [out, err] = session::Run(c, cfg_);
  EXPECT_TRUE(err.SameAs(ctx::Canceled)) << err.Message();
  EXPECT_TRUE(out.welcomed);
  // The connected time starts before the handler is called, so it is positive even though the
  // session ends at once.
  EXPECT_GT(out.connected.count(), 0);
}

TEST_F(RunTest, FailuresBeforeTheDialDialNothing) {
  // In the second case the 20000 characters of cpu_model alone exceed 16384 bytes. Dropping
  // buffered ids and last_upgrade cannot help, so fitHello returns an error.
  struct Case {
    const char* name;
    std::function<void(Config&)> tweak;
    std::string want;
  } cases[] = {
      {"zero key", [](Config& c) { c.identity.key = crypto::PrivateKey{}; },
       "session: identity has no valid private key"},
      {"hello too large", [](Config& c) { c.hello.cpu_model = std::string(20000, 'c'); },
       "session: hello does not fit in 16384 bytes"},
  };
  for (const Case& c : cases) {
    Config cfg = cfg_;
    cfg.url = "wss://127.0.0.1:9/v1/ws";
    int dials = 0;
    // Stands in for opening a socket. If Run got as far as dialling, the count would rise and the
    // error would be a different one.
    cfg.dial = [&](const ctx::Context&, std::string_view, std::uint16_t) -> Result<net::Socket> {
      ++dials;
      return Fail(errors::New("no"));
    };
    // Runs last, so a case can override anything set above.
    c.tweak(cfg);
    auto [out, err] = session::Run(ctx::Background(), cfg);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_FALSE(out.welcomed);
    EXPECT_EQ(dials, 0) << c.name;
  }
}

TEST_F(RunTest, CallerCancelDuringTheDial) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cfg_.url = "wss://127.0.0.1:9/v1/ws";
  cfg_.dial = [&](const ctx::Context& dc, std::string_view, std::uint16_t) -> Result<net::Socket> {
    // Cancels the caller's context while the dial is in progress. The dial's context derives from
    // it, so the wait below ends at once and not at the handshake deadline.
    cancel();
    dc.WaitDone();
    return Fail(dc.Err());
  };
  auto [out, err] = session::Run(c, cfg_);
  EXPECT_THAT(err.Message(), StartsWith("session: dial wss://127.0.0.1:9/v1/ws: "));
  // Before the welcome the cancellation arrives wrapped in the dial error, hence Is here, where
  // the test after the welcome uses SameAs.
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
  EXPECT_FALSE(out.welcomed);
}

}  // namespace
}  // namespace velmar::session
