/*
 * Exercises resolution, the name filter and the dial hooks, mostly as tables of inputs and
 * expected outcomes. HostGuard builds a real guard over fixed local networks, while FakeResolver
 * supplies the answers and records each question, so that tests can also prove that no lookup took
 * place. PlainChecker and OpenChecker replace the guard where a test must tell Resolve's own rules
 * from the checker's. One test uses real loopback sockets to show that a refusal comes before any
 * connection.
 */
#include "netguard/resolve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/netip/sockaddr.h"
#include "netguard/rules.h"

namespace velmar::netguard {
namespace {

// The result is dereferenced unchecked, so s must be an address that parses; a zone, as in
// fe80::1%eth0, is accepted.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// Keeps the order of the list, which matters because Resolve returns the first usable address of a
// family.
std::vector<netip::Addr> IPs(std::initializer_list<std::string_view> l) {
  std::vector<netip::Addr> v;
  for (std::string_view s : l) v.push_back(IP(s));
  return v;
}

// Answers from a table and records what it was asked.
class FakeResolver : public Resolver {
 public:
  // The host must be spelled exactly as it will be asked, trailing dot included; a second call for
  // the same host replaces its answers. Neither setter takes the lock, so set everything up before
  // lookups run on other threads.
  void Answer(std::string host, std::vector<netip::Addr> addrs) { answers_[host] = addrs; }
  void FailWith(Error err) { fail_ = err; }

  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view network,
                                               std::string_view host) const override {
    std::lock_guard lock(mu_);
    // Recorded before any failure is returned, so Asked also lists questions that got no answer.
    asked_.push_back(fmt::format("{} {}", network, host));
    if (fail_) return Fail(fail_);
    auto it = answers_.find(std::string(host));
    if (it == answers_.end()) return Fail(errors::New("fake: no such name"));
    return it->second;
  }

  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::map<std::string, std::vector<netip::Addr>> answers_;
  Error fail_;
  mutable std::mutex mu_;
  // Mutable, like the mutex, because the lookup that appends to it is const in the Resolver
  // interface.
  mutable std::vector<std::string> asked_;
};

// A guard whose host has the public subnet 93.184.0.0/24 and the next hop 93.184.9.1.
std::shared_ptr<Guard> HostGuard(std::vector<std::string> prefixes = {"93.184.0.0/24"}) {
  LocalNets nets;
  for (const std::string& p : prefixes) nets.prefixes.push_back(*netip::ParsePrefix(p));
  nets.gateways.push_back(IP("93.184.9.1"));
  // The networks are captured by value, since the guard may call the source after this function
  // has returned.
  Result<std::shared_ptr<Guard>> g = New({}, nullptr, [nets] { return Result<LocalNets>(nets); });
  EXPECT_TRUE(g) << g.error().Message();
  return *g;
}

// The guard's judgement without its OwnNetworker side, like a counting wrapper.
class PlainChecker : public Checker {
 public:
  explicit PlainChecker(std::shared_ptr<const Checker> inner) : inner_(std::move(inner)) {}
  // The refusals are the same as the inner checker's, but the dynamic_cast in Resolve sees this
  // class, which is no OwnNetworker, and so cannot reach the guard's view of its networks.
  Error Check(const netip::Addr& a) const override { return inner_->Check(a); }

 private:
  std::shared_ptr<const Checker> inner_;
};

// Allows everything.
class OpenChecker : public Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

// What a case expects: an address, a refusal (reason, address, host) or a resolve failure.
struct Want {
  // Fields are tested in this order and the first non-empty one of addr, reason and resolve_cause
  // selects the kind of outcome, so a case sets just one of the three.
  std::string addr{};
  std::string reason{};
  // Left empty, it demands that the refusal carry no address, as for "[]", where nothing could be
  // parsed.
  std::string blocked_ip{};
  std::string resolve_cause{};  // the text of a ResolveError's cause
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so the
// caller's loop goes on with its next case; the caller's SCOPED_TRACE then tells which case
// failed.
void ExpectOutcome(const Result<netip::Addr>& got, const Want& want, std::string_view host) {
  if (!want.addr.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, IP(want.addr));
    return;
  }
  ASSERT_FALSE(got) << "gave " << got->ToString();
  if (!want.reason.empty()) {
    const BlockedError* b = errors::As<BlockedError>(got.error());
    ASSERT_NE(b, nullptr) << got.error().Message();
    EXPECT_TRUE(IsBlocked(got.error()));
    EXPECT_EQ(b->reason, want.reason);
    EXPECT_EQ(b->host, host);
    EXPECT_EQ(b->ip, want.blocked_ip.empty() ? netip::Addr() : IP(want.blocked_ip));
    // A refusal by Resolve itself arrives bare. One that comes out of the resolver is wrapped in a
    // ResolveError and would fail here.
    EXPECT_EQ(errors::As<ResolveError>(got.error()), nullptr) << "a refusal, not a failure";
    return;
  }
  const ResolveError* r = errors::As<ResolveError>(got.error());
  ASSERT_NE(r, nullptr) << got.error().Message();
  EXPECT_EQ(r->host, host);
  EXPECT_EQ(r->err.Message(), want.resolve_cause);
  EXPECT_EQ(got.error().Message(),
            fmt::format("netguard: resolve {}: {}", host, want.resolve_cause));
}

TEST(Resolve, LiteralsAreCheckedNeverResolved) {
  struct Case {
    std::string host;
    Family family;
    Want want;
  };
  const Case cases[] = {
      {"8.8.8.8", 0, {.addr = "8.8.8.8"}},
      {"8.8.8.8", 4, {.addr = "8.8.8.8"}},
      {"8.8.8.8", 6, {.resolve_cause = "address is not IPv6"}},
      {"2001:4860::1", 4, {.resolve_cause = "address is not IPv4"}},
      {"[2001:4860::1]", 6, {.addr = "2001:4860::1"}},
      {"::1", 0, {.reason = "loopback", .blocked_ip = "::1"}},
      {"[::1]", 0, {.reason = "loopback", .blocked_ip = "::1"}},
      {"[]", 0, {.reason = "invalid"}},
      {"", 0, {.reason = "invalid"}},
      {"fe80::1%eth0", 0, {.reason = "zone", .blocked_ip = "fe80::1%eth0"}},
      // The checker judges before the family is looked at.
      {"10.0.0.1", 6, {.reason = "private", .blocked_ip = "10.0.0.1"}},
      {"::ffff:8.8.8.8", 0, {.reason = "ipv4_mapped", .blocked_ip = "::ffff:8.8.8.8"}},
      {"93.184.0.7", 0, {.reason = "local_subnet", .blocked_ip = "93.184.0.7"}},
      {"127.1", 0, {.reason = "numeric_host", .blocked_ip = "127.0.0.1"}},
      {"2130706433", 0, {.reason = "numeric_host", .blocked_ip = "127.0.0.1"}},
      {"0x7f000001", 0, {.reason = "numeric_host", .blocked_ip = "127.0.0.1"}},
      {"8.8.8.8.", 0, {.reason = "numeric_host", .blocked_ip = "8.8.8.8"}},
  };
  std::shared_ptr<Guard> guard = HostGuard();
  // One resolver serves all cases, so the single check after the loop covers each of them.
  FakeResolver r;
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{:?} family {}", tc.host, tc.family));
    ExpectOutcome(Resolve(ctx::Background(), *guard, r, tc.host, tc.family), tc.want, tc.host);
  }
  EXPECT_TRUE(r.Asked().empty());
}

TEST(Resolve, OwnRulesHoldWhateverTheChecker) {
  // Zones and numeric hosts are refused by Resolve itself, even for a checker that allows all.
  OpenChecker open;
  FakeResolver r;
  ExpectOutcome(Resolve(ctx::Background(), open, r, "[fe80::1%eth0]", 0),
                {.reason = "zone", .blocked_ip = "fe80::1%eth0"}, "[fe80::1%eth0]");
  // The leading zero makes 0177 octal: 64 + 56 + 7 = 127.
  ExpectOutcome(Resolve(ctx::Background(), open, r, "0177.0.0.1", 0),
                {.reason = "numeric_host", .blocked_ip = "127.0.0.1"}, "0177.0.0.1");
  // Loopback in plain notation passes, which shows that refusing it elsewhere is the checker's
  // decision and not a rule of Resolve.
  ExpectOutcome(Resolve(ctx::Background(), open, r, "127.0.0.1", 0), {.addr = "127.0.0.1"},
                "127.0.0.1");
  EXPECT_TRUE(r.Asked().empty());
}

TEST(Resolve, RefusalTextNamesTheHostAsWritten) {
  std::shared_ptr<Guard> guard = HostGuard();
  FakeResolver r;
  Result<netip::Addr> got = Resolve(ctx::Background(), *guard, r, "[::1]", 0);
  ASSERT_FALSE(got);
  // The checker sees only ::1 and names no host; Resolve adds the text as written, so brackets
  // appear in the quoted part alone.
  EXPECT_EQ(got.error().Message(), "netguard: blocked ::1 (\"[::1]\"): loopback");
}

struct NameCase {
  std::vector<netip::Addr> answers;
  Family family;
  Want want;
};

// Each case gets a fresh resolver, so the record must hold exactly one question. That question is
// "ip" for each family, which proves that the name was looked up for both at once and not again
// per family.
void RunNameCases(const Checker& checker, std::span<const NameCase> cases) {
  for (const NameCase& tc : cases) {
    std::string answers;
    for (const netip::Addr& a : tc.answers) answers += a.ToString() + " ";
    SCOPED_TRACE(fmt::format("answers {}family {}", answers, tc.family));
    FakeResolver r;
    r.Answer("svc.example", tc.answers);
    ExpectOutcome(Resolve(ctx::Background(), checker, r, "svc.example", tc.family), tc.want,
                  "svc.example");
    EXPECT_EQ(r.Asked(), std::vector<std::string>{"ip svc.example"});
  }
}

TEST(Resolve, NamesByAnswersAndFamily) {
  const NameCase cases[] = {
      // One refused answer spoils the whole name, wherever it stands and whatever the family.
      {IPs({"93.184.1.1", "10.0.0.1"}), 0, {.reason = "private", .blocked_ip = "10.0.0.1"}},
      {IPs({"10.0.0.1", "93.184.1.1"}), 0, {.reason = "private", .blocked_ip = "10.0.0.1"}},
      {IPs({"2001:4860::1", "10.0.0.1"}), 6, {.reason = "private", .blocked_ip = "10.0.0.1"}},
      // IPv4 is preferred when either family will do.
      {IPs({"2001:4860::1", "93.184.1.1"}), 0, {.addr = "93.184.1.1"}},
      {IPs({"2001:4860::1", "93.184.1.1"}), 6, {.addr = "2001:4860::1"}},
      {IPs({"2001:4860::1", "2001:4860::2"}), 0, {.addr = "2001:4860::1"}},
      {IPs({"2001:4860::1"}), 4, {.resolve_cause = "no address of the requested family"}},
      {{}, 0, {.resolve_cause = "no address of the requested family"}},
      // Mapped answers count as the IPv4 address they carry, and are judged as such.
      {IPs({"::ffff:93.184.1.1"}), 4, {.addr = "93.184.1.1"}},
      {IPs({"::ffff:10.0.0.1"}), 0, {.reason = "private", .blocked_ip = "10.0.0.1"}},
      // The host's own network: passed over while another answer serves.
      {IPs({"93.184.0.5", "93.184.1.1"}), 0, {.addr = "93.184.1.1"}},
      {IPs({"93.184.0.5"}), 0, {.reason = "local_subnet", .blocked_ip = "93.184.0.5"}},
      {IPs({"93.184.9.1", "93.184.0.5"}),
       4,
       {.reason = "default_gateway", .blocked_ip = "93.184.9.1"}},
      // An own-network answer of a family that was not asked for is no reason to refuse.
      {IPs({"93.184.0.5"}), 6, {.resolve_cause = "no address of the requested family"}},
      {IPs({"93.184.0.5", "2001:4860::1"}), 0, {.addr = "2001:4860::1"}},
      // Still refused outright: an answer that any rule before the host's networks refuses.
      {IPs({"93.184.0.5", "192.168.1.1", "93.184.1.1"}),
       0,
       {.reason = "private", .blocked_ip = "192.168.1.1"}},
  };
  // The temporary shared_ptr lives until the end of this full expression, so the guard outlasts
  // the whole run.
  RunNameCases(*HostGuard(), cases);
}

TEST(Resolve, FakeIPAnswersAreNeverTakenForTheOwnNetwork) {
  // A DNS-rewriting proxy on the host may route its fake range locally; still refused outright.
  std::shared_ptr<Guard> guard = HostGuard({"198.18.0.0/15"});
  const NameCase cases[] = {
      {IPs({"198.18.0.5", "93.184.1.1"}), 0, {.reason = "reserved", .blocked_ip = "198.18.0.5"}},
  };
  RunNameCases(*guard, cases);
}

TEST(Resolve, WithoutOwnNetworkEveryRefusalIsFinal) {
  PlainChecker plain(HostGuard());
  const NameCase cases[] = {
      {IPs({"93.184.0.5", "93.184.1.1"}),
       0,
       {.reason = "local_subnet", .blocked_ip = "93.184.0.5"}},
      {IPs({"93.184.1.1"}), 0, {.addr = "93.184.1.1"}},
  };
  RunNameCases(plain, cases);
}

TEST(Resolve, ResolverFailureIsWrapped) {
  std::shared_ptr<Guard> guard = HostGuard();
  // Kept in a variable so that errors::Is can look for this very error inside the wrapped one.
  const Error dns = errors::New("lookup svc.example: no such host");
  FakeResolver r;
  r.FailWith(dns);
  Result<netip::Addr> got = Resolve(ctx::Background(), *guard, r, "svc.example", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), dns));
  // Callers tell a refusal from a lookup failure by this test, so a plain resolver error must not
  // count as blocked.
  EXPECT_FALSE(IsBlocked(got.error()));
  const ResolveError* re = errors::As<ResolveError>(got.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->host, "svc.example");
  EXPECT_EQ(got.error().Message(),
            "netguard: resolve svc.example: lookup svc.example: no such host");
}

TEST(PublicNames, RefusesLocalNamesAndQualifiesTheRest) {
  auto inner = std::make_shared<FakeResolver>();
  // Stored under the dotted name only: if the filter passed "example.com" on unqualified, the fake
  // would know no such name and the case would fail.
  inner->Answer("example.com.", IPs({"93.184.1.1"}));
  std::shared_ptr<const Resolver> pub = PublicNames(inner);
  struct Case {
    std::string host;
    std::string reason;  // empty: passed on
  };
  const Case cases[] = {
      {"printer", "local_name"}, {"printer.", "local_name"},
      {"nas.lan", "local_name"}, {"NAS.Home.Arpa", "local_name"},
      {".", "invalid"},          {"", "invalid"},
      {"example.com", ""},       {"example.com.", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    // "ip6" differs from the "ip" that Resolve uses, so the record below shows that the network is
    // handed on unchanged. The fake does not filter by it and still answers with an IPv4 address.
    Result<std::vector<netip::Addr>> got = pub->LookupNetIP(ctx::Background(), "ip6", tc.host);
    if (tc.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, IPs({"93.184.1.1"}));
      continue;
    }
    ASSERT_FALSE(got);
    const BlockedError* b = errors::As<BlockedError>(got.error());
    ASSERT_NE(b, nullptr) << got.error().Message();
    EXPECT_EQ(b->reason, tc.reason);
    // The refusal keeps the dot and the letter case of the input, as in "printer." and
    // "NAS.Home.Arpa".
    EXPECT_EQ(b->host, tc.host);
    EXPECT_FALSE(b->ip.IsValid());
  }
  // Only the two public names reached the wrapped resolver, both fully qualified.
  EXPECT_EQ(inner->Asked(), (std::vector<std::string>{"ip6 example.com.", "ip6 example.com."}));
}

TEST(PublicNames, RefusalInsideResolveIsAFailureAroundTheRefusal) {
  auto inner = std::make_shared<FakeResolver>();
  std::shared_ptr<Guard> guard = HostGuard();
  // Resolve wraps whatever error its resolver returns, so the filter's refusal ends up inside a
  // ResolveError. Both types must be reachable from the one error, unlike refusals of literals,
  // which carry no ResolveError.
  Result<netip::Addr> got = Resolve(ctx::Background(), *guard, *PublicNames(inner), "printer", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsBlocked(got.error()));
  ASSERT_NE(errors::As<ResolveError>(got.error()), nullptr);
  EXPECT_EQ(errors::As<BlockedError>(got.error())->reason, "local_name");
  EXPECT_TRUE(inner->Asked().empty());
}

TEST(DialHooks, ControlJudgesTheDialledAddress) {
  struct Case {
    std::string address;
    std::string reason;  // empty: allowed
    std::string host;    // of the refusal
  };
  const Case cases[] = {
      {"93.184.1.1:443", "", ""},
      {"[2001:4860::1]:53", "", ""},
      {"10.0.0.1:0", "invalid", "10.0.0.1:0"},
      {"93.184.1.1", "invalid", "93.184.1.1"},
      {"2001:4860::1:53", "invalid", "2001:4860::1:53"},
      {"[fe80::1%eth0]:53", "zone", ""},
      {"[::1]:443", "loopback", ""},
      {"93.184.0.9:80", "local_subnet", ""},
      {"[::ffff:10.0.0.1]:80", "ipv4_mapped", ""},
  };
  // The hook owns its share of the guard, so nothing else here needs to keep it alive.
  net::Control hook = Control(HostGuard());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    // The hook ignores the descriptor, so -1 will do in place of a socket.
    Error err = hook("tcp", tc.address, -1);
    if (tc.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const BlockedError* b = errors::As<BlockedError>(err);
    ASSERT_NE(b, nullptr) << err.Message();
    EXPECT_EQ(b->reason, tc.reason);
    EXPECT_EQ(b->host, tc.host);
  }
}

TEST(DialHooks, SystemResolverPassesOnlyItsOwnAddress) {
  struct Case {
    std::string network;
    std::string address;
    std::string reason;  // empty: allowed
  };
  const Case cases[] = {
      {"udp", "127.0.0.53:53", ""},         {"tcp", "127.0.0.53:53", ""},
      {"udp4", "127.0.0.53:53", ""},        {"tcp", "127.0.0.53:853", "loopback"},
      {"udp", "127.0.0.54:53", "loopback"}, {"ip", "127.0.0.53:53", "loopback"},
      {"udp", "93.184.1.1:53", ""},         {"udp", "10.0.0.1:53", "private"},
  };
  net::Dialer d = SystemResolverDialer(HostGuard(), netip::AddrPort(IP("127.0.0.53"), 53));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.network + " " + tc.address);
    Error err = d.control(tc.network, tc.address, -1);
    if (tc.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const BlockedError* b = errors::As<BlockedError>(err);
    ASSERT_NE(b, nullptr) << err.Message();
    EXPECT_EQ(b->reason, tc.reason);
  }
}

TEST(DialHooks, SystemResolverWithoutPortPassesNothing) {
  // The dialled address equals the configured resolver and is one the guard allows, so only the
  // port test can produce this refusal.
  net::Dialer d = SystemResolverDialer(std::make_shared<PlainChecker>(HostGuard()),
                                       netip::AddrPort(IP("93.184.1.1"), 0));
  Error err = d.control("udp", "93.184.1.1:0", -1);
  ASSERT_TRUE(IsBlocked(err)) << err.Message();
  EXPECT_EQ(errors::As<BlockedError>(err)->reason, "invalid");
}

// A real listener on loopback: the guard's dialer must refuse it even though no name was
// resolved, and must refuse before the connection is attempted.
TEST(DialHooks, GuardedDialerRefusesAnAddressNobodyResolved) {
  // Port 0 lets the kernel choose a free port; the real one is read back through LocalAddr after
  // listen.
  sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(IP("127.0.0.1"), 0));
  net::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(listener.FD(), 4), 0);
  const netip::AddrPort target = *listener.LocalAddr();

  net::Dialer guarded = Dialer(HostGuard());
  Result<net::Socket> s = guarded.Dial(ctx::Background(), "tcp", target);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsBlocked(s.error())) << s.error().Message();
  EXPECT_EQ(errors::As<BlockedError>(s.error())->reason, "loopback");
  // The second way in, by host text and port, must meet the same hook.
  Result<net::Socket> by_host =
      guarded.DialHost(ctx::Background(), "tcp", "127.0.0.1", target.Port());
  ASSERT_FALSE(by_host);
  EXPECT_TRUE(IsBlocked(by_host.error())) << by_host.error().Message();
  // A listening socket becomes readable once a connection is waiting, even before accept, so a
  // zero-timeout poll that returns 0 shows that none arrived. This must run before the permitted
  // dial below, which does leave one waiting.
  pollfd p{listener.FD(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the listener";

  // The same dialer with a checker that allows the address connects.
  Result<net::Socket> open =
      Dialer(std::make_shared<OpenChecker>()).Dial(ctx::Background(), "tcp", target);
  // Proves that the listener was reachable all along, so the refusals above came from the guard
  // and not from a dead socket.
  EXPECT_TRUE(open) << open.error().Message();
}

TEST(IsBlocked, SeesThroughWrapping) {
  const Error refusal = Blocked("", IP("10.0.0.1"), kReasonPrivate);
  EXPECT_TRUE(IsBlocked(refusal));
  EXPECT_TRUE(IsBlocked(errors::Errorf("upgrade: download: {}", refusal)));
  EXPECT_TRUE(IsBlocked(ResolveFailed("x", refusal)));
  // The same words as a real refusal, but without the type: detection goes by the error's type and
  // not by its text.
  EXPECT_FALSE(IsBlocked(errors::New("netguard: blocked 10.0.0.1: private")));
  EXPECT_FALSE(IsBlocked(ResolveFailed("x", ErrNoAddress)));
  // An empty Error means success, so callers may pass a result on without testing it first.
  EXPECT_FALSE(IsBlocked({}));
}

}  // namespace
}  // namespace velmar::netguard
