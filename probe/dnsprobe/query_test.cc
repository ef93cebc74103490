/*
 * Runs Query against fake DNS servers and checks both sides: what the server received and what the
 * result or error says. Most tests start a server with a script, pass its address as the resolver
 * and then read the server's log for the number, ID and bytes of the queries. Tests of named
 * resolvers use a guard that allows loopback; those of the system resolver use the real rules and
 * inject the server through Env::system_dns. Timeouts are kept short where a test waits them out
 * and very long where something else must end the wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "probe/core/failure.h"
#include "probe/core/message.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/exchange.h"
#include "probe/dnsprobe/test_env.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::dnsprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using FQ = fakedns::Query;
using fakedns::Reply;
using fakedns::Send;
using fakedns::Spec;

// Longer than any loopback exchange on a busy machine, short enough for tests that wait it out.
constexpr auto kTimeout = 1s;

// Port 0 gives each server a free port of its own, so tests must read the real one from Addr(). A
// failed start is recorded as a test failure and returns null.
std::unique_ptr<fakedns::Server> Fake(fakedns::Script s, std::string_view addr = "127.0.0.1") {
  auto srv = fakedns::Server::Start(std::move(s), netip::AddrPort(*netip::ParseAddr(addr), 0));
  EXPECT_TRUE(srv.has_value()) << srv.error().Message();
  return srv ? std::move(*srv) : nullptr;
}

// Gives the same reply to every query. The spec is copied into the script, so a temporary may be
// passed.
fakedns::Script Answer(Spec spec) {
  return [spec](const FQ& q) { return Send(Reply(q, spec)); };
}

// An empty resolver stands for the system's; tables whose server is not running yet pass it and
// fill in the address later.
proto::DNSParams Params(std::string name, std::string type, std::string resolver,
                        std::string transport = "udp") {
  proto::DNSParams p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.resolver = std::move(resolver);
  p.transport = std::move(transport);
  return p;
}

// The fake servers live on loopback, which the real rules refuse for a named resolver, so these
// tests need a guard that lets it through.
Env LoopbackEnv() { return Env{.guard = testenv::Loopback(), .timeout = kTimeout}; }

proto::ErrorCode CodeOf(const Error& err) {
  return core::Classify(ctx::Background(), err, proto::kCodeDNSFailed).code;
}

// No server runs here: each case must fail on its parameters alone. The text is compared in full,
// so it must be the parameter's label and the quoted value and nothing more.
TEST(Query, InvalidParams) {
  struct Case {
    proto::DNSParams p;
    std::string msg;
  };
  // Types and transports are matched exactly: lower-case "aaaa", the numeric form "TYPE28" and
  // upper-case "UDP" are all refused. A resolver must be an address, so a host name fails, as does
  // a port above 65535.
  const std::vector<Case> cases = {
      {Params("a.zz", "aaaa", "127.0.0.1"), "record type \"aaaa\""},
      {Params("a.zz", "TYPE28", "127.0.0.1"), "record type \"TYPE28\""},
      {Params("a.zz", "A", "127.0.0.1", "UDP"), "transport \"UDP\""},
      {Params("a.zz", "A", "127.0.0.1", "quic"), "transport \"quic\""},
      {Params("a.zz", "A", "resolver.zz"), "resolver \"resolver.zz\""},
      {Params("a.zz", "A", "127.0.0.1:99999"), "resolver \"127.0.0.1:99999\""},
  };
  for (const Case& c : cases) {
    Outcome<proto::DNSResult> o = Query(ctx::Background(), LoopbackEnv(), c.p);
    EXPECT_FALSE(o.record.has_value());
    // Looks for the code in the error itself, not through CodeOf, so the test proves that Query
    // set it.
    const core::FailureRecord* f = errors::As<core::FailureRecord>(o.err);
    ASSERT_NE(f, nullptr) << c.msg;
    EXPECT_EQ(f->code, proto::kCodeInvalidParams) << c.msg;
    EXPECT_EQ(o.err.Message(), c.msg);
  }
}

// What the server saw and what the result says, for queries answered at once.
TEST(Query, Answered) {
  struct Case {
    std::string name;
    proto::DNSParams p;
    Spec spec;
    std::string want_qname;
    // The type's number as the server reads it from the query, for instance 15 for MX.
    std::uint16_t want_type;
    std::string want_rcode;
    std::vector<proto::DNSRecord> want_answers;
  };
  const std::vector<Case> cases = {
      {"dot appended",
       Params("a.zz", "A", ""),
       {.answer = {"a.zz. 60 IN A 192.0.2.1"}},
       "a.zz.",
       1,
       "NOERROR",
       {{"a.zz.", "A", 60, "192.0.2.1"}}},
      {"dot kept",
       Params("a.zz.", "MX", ""),
       {.answer = {"a.zz. 60 IN MX 10 mx.zz."}},
       "a.zz.",
       15,
       "NOERROR",
       {{"a.zz.", "MX", 60, "10 mx.zz."}}},
      {"PTR of IPv4",
       Params("192.0.2.1", "PTR", ""),
       {},
       "1.2.0.192.in-addr.arpa.",
       12,
       "NOERROR",
       {}},
      {"PTR of IPv6",
       Params("2001:db8::53", "PTR", ""),
       {},
       "3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.",
       12,
       "NOERROR",
       {}},
      {"PTR of a name", Params("host.zz", "PTR", ""), {}, "host.zz.", 12, "NOERROR", {}},
      {"NXDOMAIN", Params("no.zz", "A", ""), {.rcode = 3}, "no.zz.", 1, "NXDOMAIN", {}},
      {"code 11", Params("a.zz", "A", ""), {.rcode = 11}, "a.zz.", 1, "DSOTYPENI", {}},
      {"code 16 through the extended bits",
       Params("a.zz", "A", ""),
       {.rcode = 16},
       "a.zz.",
       1,
       "BADSIG",
       {}},
      {"code 30", Params("a.zz", "A", ""), {.rcode = 30}, "a.zz.", 1, "RCODE30", {}},
      {"TXT over TCP",
       Params("t.zz", "TXT", "", "tcp"),
       {.answer = {"t.zz. 5 IN TXT \"a b\" \"c\""}},
       "t.zz.",
       16,
       "NOERROR",
       {{"t.zz.", "TXT", 5, "\"a b\" \"c\""}}},
  };
  for (const Case& c : cases) {
    auto srv = Fake(Answer(c.spec));
    proto::DNSParams p = c.p;
    // The port is known only once the server runs, so the resolver is filled in on a copy of the
    // case.
    p.resolver = srv->Addr().ToString();
    Outcome<proto::DNSResult> o = Query(ctx::Background(), LoopbackEnv(), p);
    // A code such as NXDOMAIN is a result, not an error: the exchange itself worked.
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Message();
    ASSERT_TRUE(o.record.has_value()) << c.name;
    std::vector<FQ> got = srv->Received();
    // One query only: an error code in the reply must not cause a second attempt.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].name, c.want_qname) << c.name;
    EXPECT_EQ(got[0].type, c.want_type) << c.name;
    EXPECT_TRUE(got[0].rd) << c.name;
    EXPECT_EQ(got[0].tcp, p.transport == "tcp") << c.name;
    EXPECT_EQ(o.record->resolver, srv->Addr().ToString()) << c.name;
    EXPECT_EQ(o.record->transport, p.transport) << c.name;
    EXPECT_EQ(o.record->rcode, c.want_rcode) << c.name;
    EXPECT_EQ(o.record->answers, c.want_answers) << c.name;
    EXPECT_GE(o.record->time_ms, 0) << c.name;
    EXPECT_LT(o.record->time_ms, 1000) << c.name;
  }
}

// The resolver may be given with or without a port. Binding port 53 for the bare form is possible
// because the lab gives the test a network of its own.
TEST(Query, ResolverForms) {
  testenv::Lab lab;  // port 53 of our own
  ASSERT_TRUE(lab.Ok());
  struct Case {
    std::string addr;
    bool bare;  // written without a port: port 53
  };
  for (Case c : {Case{"127.0.0.1", false}, Case{"::1", false}, Case{"127.0.0.1", true}}) {
    auto srv = fakedns::Server::Start(Answer({}),
                                      netip::AddrPort(*netip::ParseAddr(c.addr), c.bare ? 53 : 0));
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    std::string resolver = c.bare ? c.addr : (*srv)->Addr().ToString();
    Outcome<proto::DNSResult> o =
        Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", resolver));
    ASSERT_FALSE(o.err) << resolver << ": " << o.err.Message();
    EXPECT_EQ(o.record->resolver, (*srv)->Addr().ToString()) << resolver;
    EXPECT_EQ((*srv)->Count(), 1) << resolver;
  }
}

// A UDP query lost once is sent again with the same ID; the result times the second only.
TEST(Query, UDPRetry) {
  auto srv = Fake([](const FQ& q) {
    // index 0 is the first query the server gets; dropping it makes the first attempt run into its
    // timeout.
    if (q.index == 0) return fakedns::Silence();
    return Send(Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}}));
  });
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", srv->Addr().ToString()));
  ASSERT_FALSE(o.err) << o.err.Message();
  std::vector<FQ> got = srv->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, got[1].id);
  // Equal bytes show that the packed query is sent again as it was, not built anew.
  EXPECT_EQ(got[0].wire, got[1].wire);
  // Had the lost attempt been counted, time_ms would be at least the 1000 ms it waited.
  double timeout_ms = std::chrono::duration<double, std::milli>(kTimeout).count();
  EXPECT_LT(o.record->time_ms, timeout_ms);
}

// For each way an exchange can go wrong, checks the error and how often the server was asked. The
// counts show what is retried: a lost UDP query is, once; a stalled TCP exchange or a bad reply is
// not.
TEST(Query, Failures) {
  struct Case {
    std::string name;
    fakedns::Script script;
    std::string transport;
    int want_udp;
    int want_tcp;
    std::string msg;  // part of the error's text
    bool timeout;
  };
  fakedns::Bytes garbage = {1, 2, 3, 4, 5};
  // A wrong ID is an error over TCP, where the reply belongs to the connection, while over UDP it
  // is passed over and the wait goes on.
  const std::vector<Case> cases = {
      {"both UDP attempts lost", [](const FQ&) { return fakedns::Silence(); }, "udp", 2, 0,
       "context deadline exceeded", true},
      {"TCP stall, one attempt", [](const FQ&) { return fakedns::Response{.stall = true}; }, "tcp",
       0, 1, "", true},
      {"garbage", [garbage](const FQ&) { return Send(garbage); }, "udp", 1, 0,
       "dnsprobe: malformed reply of 5 bytes", false},
      {"cut reply",
       [](const FQ& q) {
         fakedns::Bytes b = Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}});
         // Three bytes less than the records claim, so parsing runs off the end. Unlike the
         // garbage case, the header is intact.
         b.resize(b.size() - 3);
         return Send(b);
       },
       "udp", 1, 0, "dnsprobe: malformed reply", false},
      {"oversized UDP reply",
       [](const FQ& q) {
         // An A record takes at least 16 bytes even with a compressed name, so a hundred of them
         // need 1600, more than the 1232 the buffer holds.
         return Send(Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}, .repeat_answer = 100}));
       },
       "udp", 1, 0, "larger than the 1232-byte receive buffer", false},
      {"wrong ID over TCP", [](const FQ& q) { return Send(Reply(q, {.id = q.id ^ 1})); }, "tcp", 0,
       1, "reply ID does not match", false},
  };
  for (const Case& c : cases) {
    auto srv = Fake(c.script);
    Env env = LoopbackEnv();
    // Shorter than kTimeout because some cases wait it out, and the lost UDP query does so twice.
    env.timeout = 300ms;
    Outcome<proto::DNSResult> o =
        Query(ctx::Background(), env, Params("a.zz", "A", srv->Addr().ToString(), c.transport));
    EXPECT_FALSE(o.record.has_value()) << c.name;
    ASSERT_TRUE(o.err) << c.name;
    EXPECT_THAT(o.err.Message(), HasSubstr(c.msg)) << c.name;
    EXPECT_EQ(IsTimeout(o.err), c.timeout) << c.name << ": " << o.err.Message();
    // Query puts exchange errors in the DNS phase. Errors in the parameters return earlier and do
    // not get it.
    EXPECT_EQ(core::PhaseOf(o.err), core::kPhaseDNS) << c.name;
    EXPECT_EQ(CodeOf(o.err), c.timeout ? proto::kCodeTimeout : proto::kCodeDNSFailed) << c.name;
    EXPECT_EQ(srv->UDPCount(), c.want_udp) << c.name;
    EXPECT_EQ(srv->TCPCount(), c.want_tcp) << c.name;
  }
}

// A refused port is a definite answer from the kernel, so Query gives up at once where it would
// send a lost query again.
TEST(Query, RefusedPortIsNotRetried) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A bound socket that never reads keeps the port taken: the query is queued, not refused.
  auto srv = Fake([](const FQ&) { return fakedns::Silence(); });
  // Copied while the server is still alive; after the reset only this value remembers the port.
  netip::AddrPort closed = srv->Addr();
  srv.reset();  // now nothing listens there: the kernel answers port unreachable
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", closed.ToString()));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(net::ErrnoOf(o.err), ECONNREFUSED) << o.err.Message();
  EXPECT_FALSE(IsTimeout(o.err));
  // Not retried: one refusal, long before even one attempt's timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
}

// A stray UDP reply must not end the attempt. Both messages answer one query: the first has its
// ID's top bit flipped and is skipped, the second is taken.
TEST(Query, WrongIDThenRightOverUDP) {
  auto srv = Fake([](const FQ& q) {
    return fakedns::Response{.messages = {Reply(q, {.id = q.id ^ 0x8000}),
                                          Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.7"}})}};
  });
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", srv->Addr().ToString()));
  ASSERT_FALSE(o.err) << o.err.Message();
  ASSERT_EQ(o.record->answers.size(), 1u);
  EXPECT_EQ(o.record->answers[0].data, "192.0.2.7");
  // A count of 1 shows that the right reply was read within the same attempt, not fetched by a
  // second query.
  EXPECT_EQ(srv->Count(), 1);
}

// A truncated UDP reply is asked again once over TCP with the same query.
TEST(Query, TruncatedGoesToTCP) {
  auto srv = Fake([](const FQ& q) {
    // The first reply has only the truncation flag and no records, so the answers below can only
    // have come over TCP.
    if (!q.tcp) return Send(Reply(q, {.tc = true}));
    return Send(Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}, .repeat_answer = 300}));
  });
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", srv->Addr().ToString()));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.record->transport, "tcp");
  // The clock's name follows the exchange that gave the reply: "user" for this one over TCP,
  // "kernel" for plain UDP in the next test.
  EXPECT_EQ(o.record->rx_clock, "user");
  // The reply holds 300 records, but the result keeps no more than the section limit.
  EXPECT_EQ(o.record->answers.size(), proto::kMaxSectionRecords);
  std::vector<FQ> got = srv->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].tcp);
  EXPECT_TRUE(got[1].tcp);
  // The bytes match, so the ID does too: the TCP query is the UDP one over another transport.
  EXPECT_EQ(got[0].wire, got[1].wire);
}

// Over loopback UDP the receive time must come from the kernel; falling back to the program's own
// clock fails this test.
TEST(Query, KernelStampsOverLoopback) {
  auto srv = Fake(Answer({.answer = {"a.zz. 60 IN A 192.0.2.1"}}));
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", srv->Addr().ToString()));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.record->rx_clock, "kernel");
  EXPECT_EQ(o.record->transport, "udp");
}

// Cancelling must end a waiting Query with the context's error, without a record and without
// another attempt. Pollution differs: it keeps its record when cancelled.
TEST(Query, CancelledContext) {
  auto srv = Fake([](const FQ&) { return fakedns::Silence(); });
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread t([&, cancel = cancel] {
    // Cancel once the query has reached the server, so the cancellation meets a waiting read.
    while (srv->Count() == 0) ctx::Background().Wait(1ms);
    cancel();
  });
  Env env = LoopbackEnv();
  // With a minute per attempt, an early return can only come from the cancellation. The 30 s bound
  // below leaves a busy machine plenty of room and is still half of one attempt.
  env.timeout = 60s;
  auto start = std::chrono::steady_clock::now();
  Outcome<proto::DNSResult> o = Query(c, env, Params("a.zz", "A", srv->Addr().ToString()));
  t.join();
  EXPECT_TRUE(errors::Is(o.err, ctx::Canceled)) << o.err.Message();
  EXPECT_FALSE(o.record.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Still 1: the cancelled wait is not taken for a lost query and sent again.
  EXPECT_EQ(srv->Count(), 1);
}

TEST(Query, GuardRefusals) {
  // A named resolver the guard refuses is never asked.
  Env env{.guard = testenv::RealRules(), .timeout = kTimeout};
  // Covers a private, a loopback and two link-local addresses, written bare, with a port and in
  // brackets, so the guard is shown to see the address in every form PickServer accepts.
  for (std::string r : {"10.0.0.1", "127.0.0.1:5353", "[fe80::1]:53", "169.254.169.254"}) {
    Outcome<proto::DNSResult> o = Query(ctx::Background(), env, Params("a.zz", "A", r));
    // The error must still be recognisable as the guard's own, and it must also map to the policy
    // code.
    EXPECT_TRUE(netguard::IsBlocked(o.err)) << r << ": " << o.err.Message();
    EXPECT_FALSE(o.record.has_value()) << r;
    EXPECT_EQ(CodeOf(o.err), proto::kCodeBlockedByPolicy) << r;
  }
}

// The system resolver's answers, judged by the real rules.
TEST(Query, SystemResolverAnswers) {
  struct Case {
    std::string name;
    Spec spec;
    // The answers are withheld and a reason is given.
    bool blocked;
    // A fake address was seen. This is independent of blocked: either, both or neither may hold.
    bool synthetic;
  };
  // Names count as much as addresses: a target with one label or a local suffix blocks the reply.
  // In "a\\.b." the dot is escaped, so it is one label, though splitting the text at dots would
  // find two. An HTTPS target of "." does not block, so the hints decide, and one private hint
  // among public ones is enough. The NS record for "nas." would block if the authority section
  // were read.
  const std::vector<Case> cases = {
      {"public A", {.answer = {"a.zz. 60 IN A 93.184.216.34"}}, false, false},
      {"private A", {.answer = {"a.zz. 60 IN A 10.1.2.3"}}, true, false},
      {"loopback AAAA", {.answer = {"a.zz. 60 IN AAAA ::1"}}, true, false},
      {"mapped private AAAA", {.answer = {"a.zz. 60 IN AAAA ::ffff:192.168.1.1"}}, true, false},
      {"CNAME to a single label", {.answer = {"a.zz. 60 IN CNAME nas."}}, true, false},
      {"CNAME to a local suffix", {.answer = {"a.zz. 60 IN CNAME nas.local."}}, true, false},
      {"CNAME to a public name", {.answer = {"a.zz. 60 IN CNAME b.example.com."}}, false, false},
      {"one escaped label", {.answer = {"a.zz. 60 IN CNAME a\\.b."}}, true, false},
      {"MX to a single label", {.answer = {"a.zz. 60 IN MX 10 mail."}}, true, false},
      {"SRV to a local name", {.answer = {"a.zz. 60 IN SRV 0 0 80 x.lan."}}, true, false},
      {"HTTPS with target . and public hints",
       {.answer = {"a.zz. 60 IN HTTPS 1 . alpn=h2 ipv4hint=93.184.216.34 ipv6hint=2a00:1450::1"}},
       false,
       false},
      {"HTTPS with a private hint",
       {.answer = {"a.zz. 60 IN HTTPS 1 . ipv4hint=93.184.216.34,10.0.0.1"}},
       true,
       false},
      {"fake IP", {.answer = {"a.zz. 60 IN A 198.18.0.1"}}, false, true},
      {"fake IP, then private",
       {.answer = {"a.zz. 60 IN A 198.18.0.1", "a.zz. 60 IN A 10.0.0.1"}},
       true,
       true},
      {"private glue in additional",
       {.answer = {"a.zz. 60 IN A 93.184.216.34"}, .additional = {"ns.zz. 60 IN A 192.168.0.1"}},
       true,
       false},
      {"authority not examined",
       {.answer = {"a.zz. 60 IN A 93.184.216.34"}, .authority = {"zz. 60 IN NS nas."}},
       false,
       false},
  };
  for (const Case& c : cases) {
    auto srv = Fake(Answer(c.spec));
    netip::AddrPort at = srv->Addr();
    // The server's address is captured by value, and the empty resolver passed to Query below
    // makes PickServer call this function.
    Env env{.guard = testenv::RealRules(),
            .system_dns = [at]() -> Result<netip::AddrPort> { return at; },
            .timeout = kTimeout};
    Outcome<proto::DNSResult> o = Query(ctx::Background(), env, Params("a.zz", "A", ""));
    // A blocked answer is not an error: the record still arrives, with its answers removed.
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Message();
    EXPECT_EQ(o.record->resolver, "system") << c.name;
    EXPECT_EQ(o.record->answers_blocked, c.blocked) << c.name;
    EXPECT_EQ(o.record->blocked_reason, c.blocked ? "local_answer" : "") << c.name;
    // Withholding takes all the answers, public ones too, as in the case with private glue beside
    // a public address.
    EXPECT_EQ(o.record->answers.size(), c.blocked ? 0 : c.spec.answer.size()) << c.name;
    EXPECT_EQ(o.record->synthetic, c.synthetic) << c.name;
  }
}

// A named resolver's answers are reported as they are.
TEST(Query, NamedResolverAnswersUnjudged) {
  // The same kind of private address blocks the reply when it comes from the system resolver;
  // LocalAnswer is not called for a named one.
  auto srv = Fake(Answer({.answer = {"a.zz. 60 IN A 10.1.2.3"}}));
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), LoopbackEnv(), Params("a.zz", "A", srv->Addr().ToString()));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_FALSE(o.record->answers_blocked);
  ASSERT_EQ(o.record->answers.size(), 1u);
  EXPECT_EQ(o.record->answers[0].data, "10.1.2.3");
}

// Three failures in turn: the resolver stays silent, none is configured, and the reply arrives but
// cannot be judged.
TEST(Query, SystemResolverFailures) {
  auto silent = Fake([](const FQ&) { return fakedns::Silence(); });
  netip::AddrPort at = silent->Addr();
  Env env{.guard = testenv::RealRules(),
          .system_dns = [at]() -> Result<netip::AddrPort> { return at; },
          .timeout = 200ms};
  Outcome<proto::DNSResult> o = Query(ctx::Background(), env, Params("a.zz", "A", ""));
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(IsTimeout(o.err));
  // The text must say which server failed without giving its address. Both the form with the port
  // and the bare one are looked for, as Query redacts the two separately.
  std::string safe = core::SafeMessage(o.err);
  EXPECT_THAT(safe, HasSubstr("system resolver")) << safe;
  EXPECT_THAT(safe, Not(HasSubstr(at.ToString()))) << safe;
  EXPECT_THAT(safe, Not(HasSubstr("127.0.0.1"))) << safe;

  // Fails before any query is sent. The error gains a DNS failure code, but its text must stay as
  // it was.
  env.system_dns = []() -> Result<netip::AddrPort> {
    return Fail(errors::New("dnsprobe: no system resolver configured"));
  };
  o = Query(ctx::Background(), env, Params("a.zz", "A", ""));
  const core::FailureRecord* f = errors::As<core::FailureRecord>(o.err);
  ASSERT_NE(f, nullptr) << o.err.Message();
  EXPECT_EQ(f->code, proto::kCodeDNSFailed);
  EXPECT_EQ(o.err.Message(), "dnsprobe: no system resolver configured");

  // Unreadable local networks: the answer cannot be judged.
  auto srv = Fake(Answer({.answer = {"a.zz. 60 IN A 93.184.216.34"}}));
  netip::AddrPort ok = srv->Addr();
  // The address in the reply is public, so only the guard's failure to load the local networks can
  // cause the error. Calling the answer either blocked or fine would be a guess, so Query returns
  // an internal failure.
  env = Env{.guard = testenv::RealRules(/*loader_fails=*/true),
            .system_dns = [ok]() -> Result<netip::AddrPort> { return ok; },
            .timeout = kTimeout};
  o = Query(ctx::Background(), env, Params("a.zz", "A", ""));
  f = errors::As<core::FailureRecord>(o.err);
  ASSERT_NE(f, nullptr) << o.err.Message();
  EXPECT_EQ(f->code, proto::kCodeInternal);
  EXPECT_EQ(o.err.Message(), "local networks unavailable");
  // The exchange itself worked, yet the unjudged record must not come out beside the error.
  EXPECT_FALSE(o.record.has_value());
}

}  // namespace
}  // namespace velmar::dnsprobe
