/*
 * Drives the probe against gateways running on loopback and checks both the error it returns and
 * the frames it sends. A Script says how a gateway behaves, Scripted turns it into a connection
 * handler, and the handler records what it saw in a Seen under that record's mutex. The ProbeTest
 * fixture supplies fresh certificates, a signing key and a complete Config. Closed ports and
 * listeners that never accept stand for paths that give no answer. Since handlers run beside the
 * test, a test waits for the connection to end before it inspects the frames received.
 */
#include "runtime/gwprobe/gwprobe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/encoding.h"
#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "base/ws/ws.h"
#include "proto/frame.h"
#include "proto/signing.h"
#include "testing/certs/certs.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/peers/peers.h"

namespace velmar::gwprobe {
namespace {

using fakegateway::FakeGateway;
using fakegateway::Peer;

constexpr std::string_view kGatewayID = "gw1";
// The middle part has to equal kGatewayID, or the probe refuses to sign.
constexpr std::string_view kNonce = "1700000000.gw1.abcdef";

// How a scripted gateway behaves after the hello.
struct Script {
  // Zero lets the WebSocket upgrade go ahead.
  int refuse = 0;                           // answer this HTTP status instead of 101
  // Empty means that the normal challenge is sent.
  std::string first = "";                   // frame sent instead of the challenge
  std::string nonce = std::string(kNonce);  // the challenge's nonce
  // Without a value the gateway never closes and just holds the connection.
  std::optional<std::pair<int, std::string>> close = std::pair<int, std::string>{1000, "ok"};
  // Takes precedence over close when it is not empty.
  std::string after_auth = "";  // frame sent instead of the close
};

// What a scripted gateway saw.
struct Seen {
  // Guards the other fields, which the handler fills while the test may be reading them.
  std::mutex mu;
  // Counted before the gateway refuses or accepts, so refused requests are included.
  int connections = 0;
  std::string path, user_agent, hello;
  std::optional<std::string> after_hello;  // the auth, or nothing when none came
};

std::string Challenge(std::string_view nonce) {
  return *proto::Encode(proto::kFrameChallenge, 1,
                        proto::Challenge{.nonce = std::string(nonce), .server_time_ms = 1});
}

// The script is copied into the handler, but seen is kept as a pointer and has to outlive it. Each
// test therefore declares its Seen ahead of the gateway.
fakegateway::Handler Scripted(Script s, Seen* seen) {
  return [s, seen](Peer& p) {
    {
      // Each lock covers only the recording. Holding it across the network calls would block a
      // test that wants to look at the record while the handler waits for the client.
      std::lock_guard lock(seen->mu);
      ++seen->connections;
      seen->path = p.Path();
      seen->user_agent = p.Header("User-Agent");
    }
    if (s.refuse) return p.Refuse(s.refuse);
    if (!p.Accept()) return;
    std::optional<std::string> hello = p.ReadText();
    {
      std::lock_guard lock(seen->mu);
      seen->hello = hello.value_or("");
    }
    // The client went away without a hello, so there is nobody to challenge.
    if (!hello) return;
    p.WriteText(s.first.empty() ? Challenge(s.nonce) : s.first);
    // Waits for the auth, or returns nothing when the client drops the connection instead of
    // signing.
    std::optional<std::string> auth = p.ReadText();
    {
      std::lock_guard lock(seen->mu);
      seen->after_hello = auth;
    }
    if (!auth) return;
    if (!s.after_auth.empty()) {
      p.WriteText(s.after_auth);
    } else if (s.close) {
      p.Close(static_cast<std::uint16_t>(s.close->first), s.close->second);
    }
    // Holds the connection until the client drops it.
    while (p.ReadText()) {
    }
  };
}

// A loopback port that refuses connections.
std::string ClosedAddr() { return testpeers::Loopback(testpeers::FreePort()).ToString(); }

// A loopback listener that never accepts: connects succeed, TLS never starts.
using Silent = testpeers::SilentListener;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    // Pin of the server side of this PKI, for the tests that use direct addresses.
    pin_ = pki_.Pin();
    auto base = std::make_shared<tls::Config>();
    // Trusting the test's own roots lets the named URL pass certificate verification without a
    // pin.
    base->roots = pki_.roots;
    cfg_.tls = base;
    // A fixed, nonzero seed of 32 bytes gives the same key in each run.
    const std::string seed(32, '\x07');
    Result<crypto::PrivateKey> key = crypto::PrivateKeyFromSeed(crypto::AsBytes(seed));
    ASSERT_TRUE(key);
    cfg_.identity = {.node_id = "node1", .key = *key};
    cfg_.hello.node_id = "node1";
    // Filled here, along with the upgrade report below, so that the probe has something to strip
    // from its hello.
    cfg_.hello.buffered_tasks = {"t1", "t2"};
    cfg_.hello.last_upgrade = proto::UpgradeReport{};
    cfg_.hello.features = {"f1"};
    cfg_.user_agent = "velmar-agent/test";
    // Longer than the five-second wait for the close, so that wait can run out before the whole
    // budget does.
    cfg_.timeout = std::chrono::seconds(10);
  }

  // EXPECT cannot stop the calling test, so a failed start returns null and each caller asserts on
  // the pointer.
  std::unique_ptr<FakeGateway> Start(Script s, Seen* seen) {
    Result<std::unique_ptr<FakeGateway>> gw =
        FakeGateway::Start(pki_.server.get(), Scripted(std::move(s), seen));
    EXPECT_TRUE(gw) << gw.error().Message();
    return gw ? std::move(*gw) : nullptr;
  }

  // The gateway reached by its named URL only.
  proto::GatewayInfo Named(const FakeGateway& gw) const {
    // Leaves the pin and the addresses empty, so the named URL is the only path.
    return {.id = std::string(kGatewayID),
            .url = "wss://localhost:" + std::to_string(gw.Port()) + "/v1/ws"};
  }

  testcerts::LocalTLS pki_;
  std::string pin_;
  Config cfg_;
};

TEST(ProbeURLTest, Rules) {
  struct Case {
    // The rows cover a kept prefix, dropped user information, query and fragment, a trailing slash
    // that stops the session path from matching, and a bracketed IPv6 host.
    std::string in, want;
  } cases[] = {
      {"wss://gw.example:8443/base/v1/ws?x=1#frag", "wss://gw.example:8443/base/v1/rtt-probe"},
      {"wss://user:pw@gw.example/v1/ws", "wss://gw.example/v1/rtt-probe"},
      {"wss://gw.example/v1/ws/", "wss://gw.example/v1/rtt-probe"},
      {"wss://gw.example/other", "wss://gw.example/v1/rtt-probe"},
      {"wss://gw.example", "wss://gw.example/v1/rtt-probe"},
      {"ws://[::1]:80/v1/ws", "ws://[::1]:80/v1/rtt-probe"},
  };
  for (const Case& tc : cases) {
    Result<std::string> got = ProbeURL(tc.in);
    ASSERT_TRUE(got) << tc.in << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  // All three parse as URIs. The first has the wrong scheme and the other two have no host, so
  // they share one message.
  for (std::string bad : {"https://gw.example/v1/ws", "wss:///v1/ws", "wss:opaque"}) {
    Result<std::string> got = ProbeURL(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(),
              "gwprobe: gateway URL \"" + bad + "\" is not a ws:// or wss:// URL with a host");
  }
  // The space makes the parser itself fail. Its wording comes from the library, so only the prefix
  // is compared.
  Result<std::string> junk = ProbeURL("wss://gw example/");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Message().starts_with("gwprobe: invalid gateway URL: "));
}

TEST(DirectCandidatesTest, OnlyWithValidPinAndValidAddrs) {
  const std::string pin = crypto::Base64Encode(std::string(32, 'p'));
  // The second address uses a host name and must be left out, so three entries give two candidates
  // in their given order.
  proto::GatewayInfo gw{.id = "gw1",
                        .url = "wss://gw.example/v1/ws",
                        .addrs = {"192.0.2.1:443", "gw.example:443", "[2001:db8::1]:8443"},
                        .cert_pin = pin};
  std::vector<gwselect::Candidate> got = DirectCandidates(gw);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].url, "wss://192.0.2.1:443/v1/rtt-probe");
  EXPECT_EQ(got[1].url, "wss://[2001:db8::1]:8443/v1/rtt-probe");
  for (const auto& c : got) {
    EXPECT_EQ(c.id, "gw1");
    EXPECT_EQ(c.pin, pin);
  }
  gw.cert_pin = "";
  EXPECT_TRUE(DirectCandidates(gw).empty());
  // A malformed pin has the same effect as an empty one: no direct candidates, even though the
  // addresses are good.
  gw.cert_pin = "not-a-pin";
  EXPECT_TRUE(DirectCandidates(gw).empty());
}

TEST(EncodeHelloTest, AdjustsACopyAndLimitsTheSize) {
  proto::Hello h{.node_id = "n1", .buffered_tasks = {"t1"}, .features = {"f"}};
  h.last_upgrade = proto::UpgradeReport{};
  Result<std::string> frame = EncodeHello(h);
  ASSERT_TRUE(frame) << frame.error().Message();
  // The caller's record still has its default protocol version and its task id, which proves that
  // the adjustments were made on a copy.
  EXPECT_EQ(h.protocol_version, 0);
  EXPECT_EQ(h.buffered_tasks.size(), 1u);
  Result<proto::Frame> f = proto::Decode(*frame);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->t, proto::kFrameHello);
  EXPECT_EQ(f->seq, 1u);
  Result<proto::Hello> sent = proto::Payload<proto::Hello>(f->t, f->d);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->protocol_version, 1);
  EXPECT_EQ(sent->channel, "stable");
  EXPECT_TRUE(sent->buffered_tasks.empty());
  EXPECT_FALSE(sent->last_upgrade);
  EXPECT_EQ(sent->features, std::vector<std::string>{"f"});
  // The key itself must be absent from the text; decoding alone could not tell that from an empty
  // list.
  EXPECT_EQ(std::string_view(*frame).find("buffered_tasks"), std::string_view::npos);
  // An unset list of capabilities, by contrast, is written out as an empty array.
  EXPECT_NE(std::string_view(*frame).find("\"capabilities\":[]"), std::string_view::npos);

  // This one value already fills the 16384 bytes, so the frame around it is certain to exceed the
  // limit.
  h.cpu_model = std::string(kMaxHelloBytes, 'x');
  frame = EncodeHello(h);
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().Message().ends_with("bytes, it must stay below 16384"));
}

TEST_F(ProbeTest, AcceptedProbeSendsTheProbeHelloAndSignedAuth) {
  Seen seen;
  auto gw = Start({}, &seen);
  ASSERT_TRUE(gw);
  Error err = Probe(ctx::Background(), cfg_, Named(*gw));
  ASSERT_FALSE(err) << err.Message();
  // Waits before taking the lock, because the handler needs the same mutex to record the auth and
  // could not finish while the test held it.
  ASSERT_TRUE(gw->WaitEnded(1));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.path, "/v1/rtt-probe");
  EXPECT_EQ(seen.user_agent, "velmar-agent/test");
  EXPECT_EQ(seen.hello.find("buffered_tasks"), std::string::npos);
  ASSERT_TRUE(seen.after_hello);
  Result<proto::Frame> f = proto::Decode(*seen.after_hello);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->t, proto::kFrameAuth);
  EXPECT_EQ(f->seq, 2u);
  Result<proto::Auth> auth = proto::Payload<proto::Auth>(f->t, f->d);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->node_id, "node1");
  EXPECT_EQ(auth->nonce, kNonce);
  // Ed25519 signatures are deterministic, so signing the same values again gives the same text to
  // compare with.
  EXPECT_EQ(auth->signature, proto::SignProbeAuth(cfg_.identity.key, "node1", kNonce));
  // The signature for a session over the same nonce must differ, so that a probe's auth cannot
  // serve as a session's.
  EXPECT_NE(auth->signature, proto::SignAuth(cfg_.identity.key, "node1", kNonce));
}

TEST_F(ProbeTest, OutcomeOfEachGatewayAnswer) {
  const std::string error_frame = *proto::Encode(
      proto::kFrameError, 0, proto::ErrorFrame{.code = "busy", .message = "try later"});
  // A well-formed frame of a kind that is wrong at either point of the exchange.
  const std::string welcome = *proto::Encode(proto::kFrameWelcome, 1);
  // Each row changes one part of the default script, which on its own leads to success. The rows
  // with a first frame or a bad nonce end before the auth; the others test the reaction to it.
  struct Case {
    std::string name;
    Script script;
    std::string want;  // empty: success
    bool rate_limited = false;
  } cases[] = {
      {"1000 any reason", {.close = std::pair<int, std::string>{1000, "whatever"}}, ""},
      {"rate limited",
       {.close = std::pair<int, std::string>{1008, "probe rate limited"}},
       "gwprobe: the gateway rate-limited this node's probes",
       true},
      {"1008 other",
       {.close = std::pair<int, std::string>{1008, "nope"}},
       "gwprobe: gateway closed the connection with status 1008 (\"nope\")"},
      {"4000",
       {.close = std::pair<int, std::string>{4000, "x"}},
       "gwprobe: gateway closed the connection with status 4000 (\"x\")"},
      {"error frame first", {.first = error_frame}, "gwprobe: gateway error busy: try later"},
      {"other frame first", {.first = welcome}, "gwprobe: got \"welcome\", want challenge"},
      {"bad nonce", {.nonce = "bad nonce!"}, "gwprobe: invalid challenge"},
      {"error after auth", {.after_auth = error_frame}, "gwprobe: gateway error busy: try later"},
      {"frame after auth",
       {.after_auth = welcome},
       "gwprobe: got \"welcome\" after the auth, want the gateway's close"},
      {"junk after auth",
       {.after_auth = "not json"},
       "gwprobe: got \"\" after the auth, want the gateway's close"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record and a fresh gateway for each row keep the cases independent.
    Seen seen;
    auto gw = Start(tc.script, &seen);
    ASSERT_TRUE(gw);
    Error err = Probe(ctx::Background(), cfg_, Named(*gw));
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.want);
    }
    // Checked for the success row too, where the error is empty and must not match.
    EXPECT_EQ(errors::Is(err, ErrRateLimited), tc.rate_limited);
  }
}

// The challenge is well formed but names gw2 while the probe was aimed at gw1, so the exchange
// must end without an auth.
TEST_F(ProbeTest, NonceOfAnotherGatewayIsNotSigned) {
  Seen seen;
  auto gw = Start({.nonce = "1700000000.gw2.abcdef"}, &seen);
  ASSERT_TRUE(gw);
  Error err = Probe(ctx::Background(), cfg_, Named(*gw));
  EXPECT_EQ(err.Message(), "gwprobe: challenge of gateway \"gw2\", not of \"gw1\"; not signing");
  // The handler stores its second read only after the client has dropped the connection. Waiting
  // for the end makes the empty value below a result and not just an early look.
  ASSERT_TRUE(gw->WaitEnded(1));
  std::lock_guard lock(seen.mu);
  EXPECT_FALSE(seen.after_hello);
}

TEST_F(ProbeTest, PinnedDirectAddressesFirst) {
  Seen direct_seen, named_seen;
  auto direct = Start({}, &direct_seen);
  auto named = Start({}, &named_seen);
  ASSERT_TRUE(direct && named);
  proto::GatewayInfo info = Named(*named);
  info.cert_pin = pin_;
  // The first address refuses connections and the second is a working gateway, so the probe has to
  // move on exactly once and never reach the named URL.
  info.addrs = {ClosedAddr(), direct->Addr()};
  auto sink = std::make_shared<log::MemorySink>();
  // Both messages looked for below are logged at debug level, so the logger has to let that level
  // through.
  cfg_.log = log::Logger(log::Options{
      .level = log::Level::kDebug, .err_out = nullptr, .sink = sink, .clock = nullptr});
  Error err = Probe(ctx::Background(), cfg_, info);
  ASSERT_FALSE(err) << err.Message();
  int next_lines = 0, accepted_lines = 0;
  for (const std::string& line : sink->Lines()) {
    // The condition adds 1 for a line that has both the message and the gateway's id, and 0
    // otherwise.
    next_lines +=
        line.find("probe path got no HTTP response, trying the next one") != std::string::npos &&
        line.find("gw1") != std::string::npos;
    accepted_lines += line.find("probe accepted") != std::string::npos;
  }
  EXPECT_EQ(next_lines, 1);
  EXPECT_EQ(accepted_lines, 1);
  std::lock_guard l1(direct_seen.mu), l2(named_seen.mu);
  EXPECT_EQ(direct_seen.connections, 1);
  EXPECT_EQ(named_seen.connections, 0);
}

TEST_F(ProbeTest, HTTPAnswerStopsTheProbe) {
  Seen refusing_seen, named_seen;
  // Refuses with an HTTP status, which counts as an answer, so the working named gateway must not
  // be tried.
  auto refusing = Start({.refuse = 403}, &refusing_seen);
  auto named = Start({}, &named_seen);
  ASSERT_TRUE(refusing && named);
  proto::GatewayInfo info = Named(*named);
  info.cert_pin = pin_;
  info.addrs = {refusing->Addr()};
  Error err = Probe(ctx::Background(), cfg_, info);
  const std::string url = "wss://" + refusing->Addr() + "/v1/rtt-probe";
  EXPECT_TRUE(err.Message().starts_with("gwprobe: " + url + " answered HTTP 403: "))
      << err.Message();
  // The handshake error stays reachable beneath the added text, so callers can still get at it by
  // type.
  ASSERT_NE(errors::As<ws::HandshakeError>(err), nullptr);
  std::lock_guard l(named_seen.mu);
  EXPECT_EQ(named_seen.connections, 0);
}

TEST_F(ProbeTest, EveryUnansweredPathIsReportedInOrder) {
  proto::GatewayInfo info{.id = std::string(kGatewayID),
                          .url = "wss://" + ClosedAddr() + "/v1/ws",
                          .addrs = {ClosedAddr(), ClosedAddr()},
                          .cert_pin = pin_};
  Error err = Probe(ctx::Background(), cfg_, info);
  const JoinedError* joined = errors::As<JoinedError>(err);
  ASSERT_NE(joined, nullptr) << err.Message();
  // Two direct addresses and the named URL make three failures, since a refused connection does
  // not stop the probe.
  ASSERT_EQ(joined->errors.size(), 3u);
  const std::string urls[] = {"wss://" + info.addrs[0] + "/v1/rtt-probe",
                              "wss://" + info.addrs[1] + "/v1/rtt-probe", *ProbeURL(info.url)};
  std::string want_text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(joined->errors[i].Message().starts_with("gwprobe: dial " + urls[i] + ": "))
        << joined->errors[i].Message();
    // Rebuilds the joined text with a line break before each message but the first.
    want_text += (i ? "\n" : "") + joined->errors[i].Message();
  }
  EXPECT_EQ(err.Message(), want_text);
  // The first failure is also the cause of the joined error, so it is found without unpacking the
  // list.
  EXPECT_TRUE(errors::Is(err, joined->errors[0]));
}

TEST_F(ProbeTest, EachDirectPathGetsAShareOfTheBudget) {
  // Two direct paths that hang in the TLS handshake: with each limited to a third of the
  // budget, the named path still has time to succeed.
  Silent s1, s2;
  Seen seen;
  auto named = Start({}, &seen);
  ASSERT_TRUE(named);
  proto::GatewayInfo info = Named(*named);
  info.cert_pin = pin_;
  info.addrs = {s1.Addr(), s2.Addr()};
  // Split over three paths this gives 500 ms each. The two silent listeners use up about 1000 ms,
  // which leaves about 500 ms for the named gateway.
  cfg_.timeout = std::chrono::milliseconds(1500);
  Error err = Probe(ctx::Background(), cfg_, info);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(ProbeTest, WholeBudgetEndsAStalledGateway) {
  Silent s;
  proto::GatewayInfo info{.id = std::string(kGatewayID), .url = "wss://" + s.Addr() + "/v1/ws"};
  // The only path is also the last one, so it runs on the whole 200 ms. Its single error comes
  // back unjoined, and the deadline must still be recognisable in it.
  cfg_.timeout = std::chrono::milliseconds(200);
  Error err = Probe(ctx::Background(), cfg_, info);
  EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << err.Message();
}

TEST_F(ProbeTest, NoCloseWithinFiveSecondsAfterTheAuth) {
  Seen seen;
  // The gateway reads the auth and then stays quiet. The budget of ten seconds outlasts the close
  // wait, so the test takes about five seconds.
  auto gw = Start({.close = std::nullopt}, &seen);
  ASSERT_TRUE(gw);
  Error err = Probe(ctx::Background(), cfg_, Named(*gw));
  EXPECT_EQ(err.Message(), "gwprobe: no close from the gateway within 5s after the auth");
}

TEST_F(ProbeTest, PlainWsIsDialledWithoutTLS) {
  // A plain HTTP listener: an answer that parses proves no TLS was spoken.
  Silent listener;
  // Declared before the thread that fills it, so it still exists when the thread is joined on any
  // way out.
  std::string request;
  std::jthread server([&] {
    pollfd p{.fd = listener.FD(), .events = POLLIN, .revents = 0};
    // The limit of ten seconds keeps the thread from blocking in accept for ever if the probe
    // never dials.
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept(listener.FD(), nullptr, nullptr);
    char buf[4096];
    // Reads on until the blank line that ends the request headers, since they may arrive in
    // several pieces.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Any HTTP status other than an upgrade would do; the zero length tells the client that no
    // body follows.
    const std::string_view answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  });
  proto::GatewayInfo info{.id = std::string(kGatewayID),
                          .url = "ws://" + listener.Addr() + "/v1/ws"};
  Error err = Probe(ctx::Background(), cfg_, info);
  // Joined before request is read, because until then the server thread may still be appending to
  // it.
  server.join();
  EXPECT_TRUE(err.Message().starts_with("gwprobe: ws://" + listener.Addr() +
                                        "/v1/rtt-probe answered HTTP 403: "))
      << err.Message();
  EXPECT_TRUE(request.starts_with("GET /v1/rtt-probe HTTP/1.1\r\n")) << request;
}

TEST_F(ProbeTest, RefusedBeforeAnyDial) {
  Seen seen;
  auto gw = Start({}, &seen);
  ASSERT_TRUE(gw);
  {
    Config cfg = cfg_;
    // An all-zero key is how an identity without a key looks, and it is the first thing that Probe
    // checks.
    cfg.identity.key = {};
    EXPECT_EQ(Probe(ctx::Background(), cfg, Named(*gw)).Message(),
              "gwprobe: identity has no valid private key");
  }
  {
    Config cfg = cfg_;
    // The hello is too long to send, which must be noticed before any connection is made.
    cfg.hello.cpu_model = std::string(kMaxHelloBytes, 'x');
    EXPECT_TRUE(Probe(ctx::Background(), cfg, Named(*gw))
                    .Message()
                    .ends_with("bytes, it must stay below 16384"));
  }
  proto::GatewayInfo https = Named(*gw);
  // Points at the running gateway's own port, so a dial despite the wrong scheme would show up in
  // the count below.
  https.url = "https://localhost:" + std::to_string(gw->Port()) + "/v1/ws";
  EXPECT_TRUE(Probe(ctx::Background(), cfg_, https).Message().ends_with("with a host"));
  std::lock_guard lock(seen.mu);
  // One gateway serves all three refusals, so a single count of zero covers them together.
  EXPECT_EQ(seen.connections, 0);
}

}  // namespace
}  // namespace velmar::gwprobe
