/*
 * Tests the session's helpers one by one and then the order of frames in a handshake. The helper
 * tests compare results and, where a logger is taken, the lines it wrote to a memory sink. The
 * handshake tests build frames from raw JSON, feed them to a Handshake with made-up times and
 * compare the step, the error text or the deadline, so no connection and no waiting is involved.
 * Many inputs sit right at a limit, so a changed limit has to be changed here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "proto/signing.h"
#include "runtime/session/internal.h"

namespace velmar::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// sink stands before log because the logger's options take it; members are initialised in the
// order of declaration.
struct Logged {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger log{log::Options{
      .level = log::Level::kDebug, .err_out = nullptr, .sink = sink, .clock = nullptr}};
};

// Encodes with the same arguments as the check inside fitHello, so both measure the same number of
// bytes. Zero means that the hello could not be encoded.
size_t HelloFrameSize(const proto::Hello& h) {
  velmar::Result<std::string> f = proto::Encode(proto::kFrameHello, 1, h);
  return f ? f->size() : 0;
}

// The limit counts bytes. "ab" and the euro sign make 5, so a cut at 4 falls inside the sign and
// drops it whole, and a lone sign cut at 2 leaves nothing.
TEST(CutTest, NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},      {"abcdef", 3, "abc"},
      {"ab" + euro, 4, "ab"}, {"ab" + euro, 5, "ab" + euro},
      {euro + euro, 3, euro}, {euro, 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.in, c.n), c.want) << c.in << " " << c.n;
}

// Zero and less fall back to 25 s, and 301 is held at 300. The ping limit is the interval kept
// between 5 and 10 s, so 1 s gives 5 and 7 s passes unchanged.
TEST(PeriodTest, IntervalAndPingLimit) {
  struct Case {
    long sec;
    seconds interval, ping;
  } cases[] = {{0, seconds(25), seconds(10)},    {-5, seconds(25), seconds(10)},
               {301, seconds(300), seconds(10)}, {1, seconds(1), seconds(5)},
               {7, seconds(7), seconds(7)},      {60, seconds(60), seconds(10)}};
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatInterval(c.sec), c.interval) << c.sec;
    EXPECT_EQ(pingTimeout(heartbeatInterval(c.sec)), c.ping) << c.sec;
  }
}

// Both ends belong to the range, and one millisecond outside either is refused. The two figures
// follow from sysinfo::TimeFloor and have to move with it.
TEST(PlausibleServerTimeTest, FloorToHundredYears) {
  const int64_t floor_ms = 1796083200000;    // 2026-12-01 00:00 UTC
  const int64_t hundred_ms = 4951756800000;  // 2126-12-01 00:00 UTC
  EXPECT_FALSE(plausibleServerTime(floor_ms - 1));
  EXPECT_TRUE(plausibleServerTime(floor_ms));
  EXPECT_TRUE(plausibleServerTime(hundred_ms));
  EXPECT_FALSE(plausibleServerTime(hundred_ms + 1));
  EXPECT_FALSE(plausibleServerTime(hundred_ms + int64_t{366} * 86400000));  // 101 years
  EXPECT_FALSE(plausibleServerTime(0));
}

// Without fallback the name must equal gateway_id. With it the list decides: an empty one refuses
// even gw1, the configured gateway, and GW9 does not match gw9. A nonce of "gw1" alone cannot be
// parsed, so its name is not compared.
TEST(CheckIssuerTest, NamesTheGatewayDialledOrAListedOne) {
  struct Case {
    bool fallback;
    std::vector<std::string> known;
    std::string nonce;
    std::string want;  // empty: accepted
  } cases[] = {
      {false, {}, "1.gw1.abc", ""},
      {false,
       {},
       "1.gw2.abc",
       R"(session: challenge of gateway "gw2", not of "gw1", the gateway dialed; not signing)"},
      {false,
       {},
       "gw1",
       "session: invalid challenge: the nonce is not in the protocol's format; not signing"},
      {true,
       {},
       "1.gw1.abc",
       R"(session: challenge of gateway "gw1", which the gateway list does not name; not signing)"},
      {true, {"gwa", "gw9"}, "7.gw9.x", ""},
      {true,
       {"GW9"},
       "7.gw9.x",
       R"(session: challenge of gateway "gw9", which the gateway list does not name; not signing)"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.gateway_id = "gw1";
    cfg.fallback = c.fallback;
    cfg.known_gateways = c.known;
    Error err = checkIssuer(cfg, c.nonce);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.nonce;
  }
}

TEST(FitHelloTest, ListsTheLongestPrefixOfIDsThatFits) {
  Logged l;
  proto::Hello h{.node_id = "node1"};
  // 256 ids of 64 bytes are 16384 bytes before any quotes or other fields, so the whole list
  // cannot fit.
  for (int i = 0; i < 256; ++i) h.buffered_tasks.push_back(std::string(64, 'a' + i % 26));
  ASSERT_GE(HelloFrameSize(h), kHelloLimit);
  auto [fit, err] = fitHello(h, l.log);
  ASSERT_FALSE(err) << err.Message();
  const size_t n = fit.buffered_tasks.size();
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 256u);
  EXPECT_TRUE(
      std::equal(fit.buffered_tasks.begin(), fit.buffered_tasks.end(), h.buffered_tasks.begin()));
  EXPECT_LT(HelloFrameSize(fit), kHelloLimit);
  // The next id in line must tip the frame over the limit; otherwise a shorter prefix than
  // possible was taken.
  fit.buffered_tasks.push_back(h.buffered_tasks[n]);
  EXPECT_GE(HelloFrameSize(fit), kHelloLimit);
  EXPECT_TRUE(l.sink->Has({"INFO", "hello would be too large, listing fewer buffered_tasks",
                           "listed=" + std::to_string(n), "buffered=256"}));
}

TEST(FitHelloTest, ExactLimit) {
  // A hello padded to a frame of exactly `size` bytes, carrying one buffered id.
  auto padded = [](size_t size) {
    proto::Hello h{.node_id = "node1", .buffered_tasks = {"t1"}};
    h.cpu_model = "x";
    // An ASCII letter adds one byte to the frame, so the missing length is the number to append.
    // Starting from "x" has the field's name and quotes counted already.
    h.cpu_model.append(size - HelloFrameSize(h), 'x');
    return h;
  };
  Logged l;
  proto::Hello fits = padded(kHelloLimit - 1);
  ASSERT_EQ(HelloFrameSize(fits), kHelloLimit - 1);
  auto [same, err1] = fitHello(fits, l.log);
  EXPECT_FALSE(err1);
  EXPECT_EQ(same.buffered_tasks.size(), 1u);

  // At the limit itself the hello is too large. With one id the search has nothing between 0 and 1
  // to try, so it settles on an empty list.
  proto::Hello over = padded(kHelloLimit);
  ASSERT_EQ(HelloFrameSize(over), kHelloLimit);
  auto [shorter, err2] = fitHello(over, l.log);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(shorter.buffered_tasks.empty());
  EXPECT_LT(HelloFrameSize(shorter), kHelloLimit);
}

TEST(FitHelloTest, DropsTheUpgradeReportOnlyWhenIDsAreNotEnough) {
  Logged l;
  proto::Hello h{.node_id = "node1", .buffered_tasks = {"t1", "t2"}};
  // 10000 + 8000 bytes are above 16384 without any id, so dropping ids cannot help, while 10000
  // without the report fits.
  h.cpu_model = std::string(10000, 'c');
  h.last_upgrade = proto::UpgradeReport{.from_version = std::string(8000, 'v')};
  auto [fit, err] = fitHello(h, l.log);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fit.last_upgrade);
  EXPECT_TRUE(fit.buffered_tasks.empty());  // ids are not tried again
  EXPECT_TRUE(l.sink->Has({"WARN", "dropping last_upgrade", "buffered_tasks=2", "limit=16384"}));

  // 17000 bytes are too many by themselves, with or without the report. h still holds its ids and
  // its report here, as fitHello works on its own copy.
  h.cpu_model = std::string(17000, 'c');
  auto [none, err2] = fitHello(h, l.log);
  EXPECT_EQ(err2.Message(), "session: hello does not fit in 16384 bytes");
  h.last_upgrade.reset();
  auto [none2, err3] = fitHello(h, l.log);
  EXPECT_EQ(err3.Message(), "session: hello does not fit in 16384 bytes");
}

proto::Frame TaskFrame(std::string d) { return proto::Frame{.t = proto::kFrameTask, .d = {d}}; }

// Three outcomes: a task as sent, a task stripped to its usable identifiers, or none. "t2" has a
// text for ip_version, which fails the full decode, so its ids are read alone and its params are
// lost. "t3" to "t5" decode well but break a limit: 65 bytes of ref, a space in test_id, 33 bytes
// of kind. The bad field and the params are emptied.
TEST(DecodeTaskTest, UsableIdentifiers) {
  const std::string id65(65, 'a');
  struct Case {
    std::string payload;
    bool usable;
    proto::Task want;  // identifiers and params compared
    std::string warning;
  } cases[] = {
      {R"({"task_id":"t1","test_id":"x-1","kind":"ping","ref":"r","ip_version":4,)"
       R"("params":{"count":3},"deadline_unix_ms":5})",
       true,
       {.task_id = "t1",
        .test_id = "x-1",
        .kind = "ping",
        .ref = "r",
        .params = {R"({"count":3})"}},
       ""},
      {R"({"task_id":"","kind":"ping"})", false, {}, "task frame without a usable task_id dropped"},
      {R"({"task_id":")" + id65 + R"("})", false, {}, "task_id_bytes=65"},
      {R"({"task_id":"a.b"})", false, {}, "task frame without a usable task_id dropped"},
      {R"({"task_id":"t2","kind":"dns","ip_version":"four","params":{"q":1}})",
       true,
       {.task_id = "t2", .kind = "dns"},
       "malformed task payload"},
      {R"({"task_id":"t3","kind":"dns","ref":")" + id65 + R"(","params":{"q":1}})",
       true,
       {.task_id = "t3", .kind = "dns"},
       "task with oversized or invalid identifiers"},
      {R"({"task_id":"t4","test_id":"a b","kind":"dns","params":{}})",
       true,
       {.task_id = "t4", .kind = "dns"},
       "task with oversized or invalid identifiers"},
      {R"({"task_id":"t5","kind":")" + std::string(33, 'k') + R"(","params":{}})",
       true,
       {.task_id = "t5"},
       "task with oversized or invalid identifiers"},
      {"", false, {}, "task frame without a usable task_id dropped"},
  };
  for (const Case& c : cases) {
    Logged l;
    std::optional<proto::Task> t = decodeTask(TaskFrame(c.payload), l.log);
    ASSERT_EQ(t.has_value(), c.usable) << c.payload;
    if (t) {
      EXPECT_EQ(t->task_id, c.want.task_id);
      EXPECT_EQ(t->test_id, c.want.test_id);
      EXPECT_EQ(t->kind, c.want.kind);
      EXPECT_EQ(t->ref, c.want.ref);
      EXPECT_EQ(t->params, c.want.params) << c.payload;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(l.sink->Lines().empty()) << c.payload;
    } else {
      EXPECT_TRUE(l.sink->Has({"WARN", c.warning})) << c.payload;
    }
  }
}

TEST(RemoteErrorTest, CutsCodeAndMessage) {
  const std::string euro = "\xE2\x82\xAC";
  std::string code = "x";
  while (code.size() < 100) code += euro;  // 1 + 3k bytes: byte 64 is inside a character
  const std::string msg(600, 'm');
  Error err = remoteError(proto::Frame{
      .t = proto::kFrameError, .d = {R"({"code":")" + code + R"(","message":")" + msg + R"("})"}});
  const RemoteError* re = errors::As<RemoteError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code, code.substr(0, 64));
  EXPECT_EQ(re->message, msg.substr(0, 512));
  EXPECT_EQ(err.Message(), "gateway error " + re->code + ": " + re->message);

  // Without a payload, code and message stay empty, but the error keeps its type.
  Error empty = remoteError(proto::Frame{.t = proto::kFrameError});
  ASSERT_NE(errors::As<RemoteError>(empty), nullptr);
  EXPECT_EQ(empty.Message(), "gateway error : ");
}

// ---- the handshake's states

constexpr const char* kNonce = "1.gw1.abc";

// Takes the type and the payload as raw text, so that unexpected types and broken payloads can be
// fed too.
proto::Frame F(std::string_view t, std::string d = "") {
  return proto::Frame{.t = proto::FrameType(t), .d = {std::move(d)}};
}
// The default time is one day after the floor, 1796083200000 + 86400000, and the default nonce
// names gw1 as the fixture's config does, so a plain Challenge() is accepted.
proto::Frame Challenge(int64_t ms = 1796169600000, std::string nonce = kNonce) {
  return F("challenge",
           R"({"nonce":")" + nonce + R"(","server_time_ms":)" + std::to_string(ms) + "}");
}
proto::Frame Park(int64_t max_ms) {
  return F("park", R"({"max_ms":)" + std::to_string(max_ms) + "}");
}
proto::Frame Welcome() { return F("welcome", R"({"session_id":"s","gateway_id":"gw1"})"); }

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() {
    cfg_.handshake_timeout = seconds(15);
    cfg_.gateway_id = "gw1";
    cfg_.identity.node_id = "node1";
    cfg_.park_budget = seconds(25);
  }

  // Feeds the frames one second apart; answers are taken as sent. The last frame's outcome.
  velmar::Result<Handshake::Step> Feed(Handshake& hs, const std::vector<proto::Frame>& frames) {
    velmar::Result<Handshake::Step> step = Handshake::Step{};
    for (const proto::Frame& f : frames) {
      now_ += seconds(1);
      step = hs.OnFrame(f, now_, clock::Time::FromUnixMillis(1));
      // The first refusal ends the run, so a later frame cannot hide it.
      if (!step) return step;
      // The handshake does not count an answer until it is told; without this call a welcome would
      // be refused for want of a challenge.
      if (step->kind == Handshake::Step::kAnswer) hs.AuthSent();
    }
    return step;
  }

  Config cfg_;
  Steady::time_point start_ = Steady::now();
  Steady::time_point now_ = start_;
};

TEST_F(HandshakeTest, FrameOrders) {
  // In the failing cases it is the last frame that is refused. A park after an answer makes a new
  // challenge necessary, at most two answers are given, and a park may not ask for more than the
  // one before, even with a challenge between them: 3000 then 4000 is refused.
  struct Case {
    std::vector<proto::Frame> frames;
    std::string want;  // empty: welcomed by the last frame
  } cases[] = {
      {{Challenge(), Welcome()}, ""},
      {{Park(5000), Challenge(), Welcome()}, ""},
      {{Challenge(), Park(1000), Challenge(), Welcome()}, ""},
      {{Challenge(), Park(2000), Park(2000), Challenge(), Welcome()}, ""},
      {{Challenge(), Park(1000), Welcome()}, R"(session: got "welcome", want challenge)"},
      {{Welcome()}, R"(session: got "welcome", want challenge)"},
      {{Challenge(), Challenge()}, "session: a challenge after the auth without a park before it"},
      {{Challenge(), Park(1000), Challenge(), Challenge()}, "session: a second challenge twice"},
      {{Challenge(), Park(1000), Challenge(), Park(1000)},
       "session: park after the second challenge"},
      {{Park(999)}, "session: park with max_ms 999, below 1000"},
      {{Park(2000), Park(2001)}, "session: park with max_ms 2001, more than the 2000 before"},
      {{Park(3000), Challenge(), Park(4000)},
       "session: park with max_ms 4000, more than the 3000 before"},
      {{F("park", "[1]")}, "session: invalid park: proto: decode park payload"},
      {{F("task", "{}")}, R"(session: got "task", want challenge)"},
      {{Challenge(), F("hb")}, R"(session: got "hb", want welcome)"},
      {{Challenge(), F("welcome", R"({"session_id":7})")}, "session: invalid welcome: proto:"},
      {{Challenge(1796083200000 - 1)}, "session: invalid challenge"},
      {{Challenge(1796083200000)}, "kAnswer"},
      {{Challenge(4951756800000 + int64_t{366} * 86400000)}, "session: invalid challenge"},
      {{Challenge(1796169600000, std::string(159, 'n') + ".x")}, "session: invalid challenge"},
      {{Challenge(1796169600000, "1.gw1/abc")}, "session: invalid challenge"},
      {{F("challenge", R"({"nonce":5})")}, "session: invalid challenge"},
      {{Challenge(1796169600000, "1.gw2.abc")}, R"(challenge of gateway "gw2", not of "gw1")"},
      {{F("error", R"({"code":"auth_failed","message":"no"})")}, "gateway error auth_failed: no"},
  };
  // want is a part of the error text unless it is empty or "kAnswer", which asks for an accepted
  // challenge.
  for (const Case& c : cases) {
    Handshake hs(cfg_, start_);
    velmar::Result<Handshake::Step> step = Feed(hs, c.frames);
    if (c.want.empty()) {
      ASSERT_TRUE(step) << step.error().Message();
      EXPECT_EQ(step->kind, Handshake::Step::kWelcomed);
    } else if (c.want == "kAnswer") {
      ASSERT_TRUE(step) << step.error().Message();
      EXPECT_EQ(step->kind, Handshake::Step::kAnswer);
    } else {
      ASSERT_FALSE(step) << c.want;
      EXPECT_THAT(step.error().Message(), HasSubstr(c.want));
    }
  }
}

TEST_F(HandshakeTest, ParkWithoutTheFeature) {
  // A zero budget turns the feature off: the park is refused as a frame out of place, whatever its
  // max_ms.
  cfg_.park_budget = seconds(0);
  Handshake hs(cfg_, start_);
  velmar::Result<Handshake::Step> step = Feed(hs, {Park(5000)});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().Message(),
            R"(session: got "park", want challenge (handshake_park not declared))");
}

TEST_F(HandshakeTest, AnswerSignsTheNonceAndKeepsTheClock) {
  Handshake hs(cfg_, start_);
  const clock::Time at = clock::Time::FromUnixMillis(42);
  velmar::Result<Handshake::Step> step = hs.OnFrame(Challenge(1796169600123), now_, at);
  ASSERT_TRUE(step);
  ASSERT_EQ(step->kind, Handshake::Step::kAnswer);
  EXPECT_EQ(step->auth.node_id, "node1");
  EXPECT_EQ(step->auth.nonce, kNonce);
  EXPECT_EQ(step->auth.signature, proto::SignAuth(cfg_.identity.key, "node1", kNonce));
  EXPECT_EQ(hs.LastClock().server_time_ms, 1796169600123);
  EXPECT_EQ(hs.LastClock().at.UnixMillis(), 42);
  EXPECT_EQ(hs.Deadline(), start_ + seconds(15));  // no park: the deadline stays
}

TEST_F(HandshakeTest, ParkDeadlines) {
  cfg_.park_budget = seconds(40);
  Handshake hs(cfg_, start_);
  const Steady::time_point t0 = start_ + seconds(1);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE expects success. The
  // request alone would run to 60 + 3 = 63 s; the budget cuts it to 28.
  ASSERT_FALSE(hs.Park(t0, 60000));
  EXPECT_EQ(hs.Deadline(), t0 + seconds(28));  // the budget is capped at 28 s
  // A repeated park during the same park can only shorten the wait.
  ASSERT_FALSE(hs.Park(t0 + seconds(2), 60000));
  EXPECT_EQ(hs.Deadline(), t0 + seconds(28));
  // 3 + 2 + 3 = 8 s after t0 is sooner than 28, so it takes effect.
  ASSERT_FALSE(hs.Park(t0 + seconds(3), 2000));
  EXPECT_EQ(hs.Deadline(), t0 + seconds(3) + milliseconds(2000) + seconds(3));
  EXPECT_EQ(hs.ParkedAt(t0 + seconds(4)), seconds(4));

  // The challenge ends the park; after a park the next frame is due within 15 s.
  const Steady::time_point t1 = t0 + seconds(5);
  velmar::Result<Handshake::Step> step = hs.OnFrame(Challenge(), t1, clock::Time{});
  ASSERT_TRUE(step);
  hs.AuthSent();
  EXPECT_EQ(hs.Deadline(), t1 + seconds(15));
  // The park lasted from t0 to t1, 5 s; time after the challenge no longer counts as parked.
  EXPECT_EQ(hs.ParkedAt(t1 + seconds(100)), seconds(5));

  // A second park gets what is left of the budget.
  cfg_.park_budget = seconds(10);
  const Steady::time_point t2 = t1 + seconds(1);
  // 1000 is allowed since the last request was 2000.
  ASSERT_FALSE(hs.Park(t2, 1000));
  EXPECT_EQ(hs.Deadline(), t2 + seconds(4));  // 1 s + 3 s slack, within 10 - 5 s left
  // The candidate is 1 + 1 + 3 = 5 s after t2, equal to the limit of 10 - 5 s but later than the
  // running deadline of 4 s.
  ASSERT_FALSE(hs.Park(t2 + seconds(1), 1000));
  EXPECT_EQ(hs.Deadline(), t2 + seconds(4));  // the later candidate does not extend it
  // hs reads the budget from cfg_ at each Park, so the smaller one counts at once.
  cfg_.park_budget = seconds(7);
  ASSERT_FALSE(hs.Park(t2 + seconds(1), 1000));
  EXPECT_EQ(hs.Deadline(), t2 + seconds(2));  // limit: start + 7 s - 5 s parked before
}

}  // namespace
}  // namespace velmar::session
