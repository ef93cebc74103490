/*
 * Measures one TLS server: the host is resolved once, a main handshake takes any version from TLS
 * 1.0 to 1.3, and then the versions it did not settle on are tried one at a time. Run drives all
 * of this through Handshake, which dials, runs the STARTTLS dialogue if one is set, and negotiates
 * on a fresh connection. A Target carries the shared settings, and Run changes it in one place:
 * when ALPN is refused, the offer is dropped for the repeat and for the checks after it. Results
 * come back as Attempt values, which RecordDetails and VersionCheck turn into the record.
 */
#include "probe/tlsprobe/tlsprobe.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/net/dial.h"
#include "probe/core/failure.h"
#include "probe/core/stats.h"
#include "probe/tlsprobe/starttls.h"
#include "probe/tlsx/tlsx.h"

namespace velmar::tlsprobe {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The main handshake, its repeat without ALPN and the version checks all draw on this one budget.
constexpr int kMaxHandshakes = 6;
// The most one version check may take; Run shortens it when the soft deadline comes sooner.
constexpr std::chrono::seconds kCheckLimit(5);
constexpr nanoseconds kMaxReserve = std::chrono::milliseconds(250);

// Order matters: HandshakeConfig sends the first kTLS13Suites entries to the TLS 1.3 list and the
// rest to the list for older versions. A new 1.3 suite must go into the leading group, with
// kTLS13Suites raised to match.
constexpr std::array<Suite, 25> kSuites = {{
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
    {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
}};
constexpr std::size_t kTLS13Suites = 3;

// Run walks this table from top to bottom, so its order is also the order of the versions in the
// record.
constexpr std::array<std::pair<std::string_view, tls::Version>, 4> kVersions = {{
    {"TLS 1.3", tls::Version::kTLS13},
    {"TLS 1.2", tls::Version::kTLS12},
    {"TLS 1.1", tls::Version::kTLS11},
    {"TLS 1.0", tls::Version::kTLS10},
}};

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// What every handshake of one task shares.
struct Target {
  // Borrowed from Run's caller, so a Target must not outlive that call.
  const Env* env = nullptr;
  netip::AddrPort ap;
  // Empty when the host is an IP literal and no tls_name was given.
  std::string sni;
  // The name the certificate is checked against; unlike sni it falls back to the literal address.
  std::string name;
  std::string starttls;
  std::vector<std::string> alpn;
};

// The outcome of one handshake.
struct Attempt {
  // The three durations stay zero for a step that was not reached.
  nanoseconds connect{0};
  nanoseconds starttls{0};
  nanoseconds tls{0};
  // Set on success only, so a reader has to rule out err first.
  std::optional<tls::ConnState> cs;
  // Kept apart from err because a bad certificate does not fail the handshake.
  Error verify_err;
  Error err;
  // Stays 0 when the dial or the STARTTLS dialogue fails, and becomes 1 once TLS itself begins.
  int attempts = 0;
};

// check_chain: the main handshake's chain goes into the record; a version check's is never
// read, so it is not verified (a signature check per certificate spared).
Attempt Handshake(const ctx::Context& parent, const Target& t, tls::Version lo, tls::Version hi,
                  std::optional<SteadyTime> deadline, bool check_chain) {
  Attempt a;
  // Every wait below (dial, dialogue, handshake, close) ends with this context, so nothing has
  // to watch it and close the connection.
  auto [c, cancel] = deadline ? ctx::WithDeadline(parent, *deadline) : ctx::WithCancel(parent);
  Clock::time_point t0 = Clock::now();
  // The dialer carries the guard too, so an address that passed at resolution can still be refused
  // here.
  Result<net::Socket> sock = netguard::Dialer(t.env->guard).Dial(c, "tcp", t.ap);
  // Taken before the error check, so that a failed connect reports its time as well.
  a.connect = Clock::now() - t0;
  if (!sock) {
    a.err = core::InConnect(sock.error());
    return a;
  }
  auto stream = std::make_unique<tls::SocketStream>(std::move(*sock));
  if (!t.starttls.empty()) {
    t0 = Clock::now();
    Result<std::string> dialogue = StartTLS(c, *stream, t.starttls);
    a.starttls = Clock::now() - t0;
    if (!dialogue) {
      a.err = dialogue.error();
      return a;
    }
  }
  tls::Config cfg = HandshakeConfig(lo, hi);
  cfg.server_name = t.sni;
  cfg.verify_name = t.name;
  cfg.alpn = t.alpn;
  if (check_chain) {
    // The callback holds pointers into a and t instead of copies. That works because cfg and conn
    // are both gone by the time Handshake returns.
    Error* verify_err = &a.verify_err;
    const std::string* name = &t.name;
    const std::optional<tls::Roots>* roots = &t.env->root_cas;
    cfg.verify_callback = [verify_err, name, roots](const tls::ConnState& s) {
      *verify_err = tlsx::Verify(s, *name, *roots);
      return Error();  // recorded, never refused
    };
  }
  a.attempts = 1;
  t0 = Clock::now();
  Result<tls::Conn> conn = tls::Client(c, std::move(stream), cfg);
  a.tls = Clock::now() - t0;
  if (!conn) {
    a.err = core::InPhase(core::kPhaseTLS, conn.error());
    return a;
  }
  a.cs = conn->Summary();
  // The farewell needs the TLS connection still open, so it comes before Close.
  if (!t.starttls.empty()) Goodbye(c, *conn, t.starttls);
  // The measurement is complete; a close_notify that does not go out changes nothing.
  errors::Ignore(conn->Close(c));
  return a;
}

// Sorts a failed check in two: a refusal by the server counts as "no", while anything else, such
// as a time-out or a dropped connection, says nothing about the version and counts as "unknown".
proto::TLSVersionCheck VersionCheck(std::string_view version, const Attempt& a) {
  proto::TLSVersionCheck v;
  v.version = std::string(version);
  if (!a.err) {
    v.support = proto::kSupportYes;
    v.cipher = a.cs ? a.cs->cipher : std::string();
    return v;
  }
  v.support = RefusedVersion(a.err) ? proto::kSupportNo : proto::kSupportUnknown;
  v.reason = core::Explain(ctx::Background(), a.err, proto::kCodeTLSFailed).reason;
  return v;
}

// Needs a.cs to be set; Run calls it after main.err has been ruled out.
void RecordDetails(proto::TLSCheckResult& r, const Attempt& a) {
  const tls::ConnState& cs = *a.cs;
  r.tls = tlsx::Info(cs);
  // An empty verify_err means a passed check here, because the main handshake ran with check_chain
  // on. After a version check it would mean nothing.
  r.tls->verified = !a.verify_err;
  r.tls->leaf_spki = tlsx::LeafSPKI(cs);
  r.verify_error = tlsx::VerifyError(a.verify_err);
  // A zero group leaves the field empty, where GroupName would have given "CurveID(0)".
  if (cs.group_id != 0) r.group = GroupName(cs.group_id);
  r.chain = proto::CapChain(cs.peer_chain);
  r.ocsp = proto::CapOCSP(cs.ocsp);
  r.scts = proto::CapSCTs(cs.scts);
}

}  // namespace

std::span<const Suite> Suites() { return kSuites; }

std::string GroupName(std::uint16_t code) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 8> kGroups = {{
      {23, "CurveP256"},
      {24, "CurveP384"},
      {25, "CurveP521"},
      {29, "X25519"},
      {514, "MLKEM1024"},
      {4587, "SecP256r1MLKEM768"},
      {4588, "X25519MLKEM768"},
      {4589, "SecP384r1MLKEM1024"},
  }};
  for (const auto& [c, name] : kGroups) {
    if (c == code) return std::string(name);
  }
  return fmt::format("CurveID({})", code);
}

std::optional<SteadyTime> SoftDeadline(const ctx::Context& c, SteadyTime start) {
  std::optional<SteadyTime> d = c.Deadline();
  if (!d) return std::nullopt;
  // With 20 s to go a tenth is 2 s, so the 250 ms cap applies and the result is 19.75 s after
  // start. With 1 s the tenth is 100 ms and the result is 900 ms after start.
  return *d - std::min<nanoseconds>((*d - start) / 10, kMaxReserve);
}

bool IsIP(std::string_view host) { return netip::ParseAddr(Unbracketed(host)).has_value(); }

bool RefusedVersion(const Error& err) {
  if (!err) return false;
  if (errors::As<tls::AlertError>(err) != nullptr) return true;
  if (errors::As<tls::UnsupportedVersionError>(err) != nullptr) return true;
  // Catches an error that carries this text but not the type; the text may sit behind a prefix.
  return err.Message().find("tls: server selected unsupported protocol version") !=
         std::string::npos;
}

tls::Config HandshakeConfig(tls::Version lo, tls::Version hi) {
  tls::Config cfg;
  cfg.min_version = lo;
  cfg.max_version = hi;
  // Both lists are filled whatever lo and hi are; the version bounds decide which of them matters.
  for (std::size_t i = 0; i < kSuites.size(); ++i) {
    (i < kTLS13Suites ? cfg.tls13_ciphers : cfg.ciphers).emplace_back(kSuites[i].name);
  }
  cfg.verify = tls::VerifyMode::kCustom;
  // Debian's OpenSSL defaults to level 2, which would refuse on our side (SHA-1 signatures,
  // small keys) in a 1.2 or 1.3 check what the main handshake accepted.
  cfg.security_level = 0;
  // Accepts any certificate, which suits the version checks. Handshake puts its recording callback
  // in place of this one for the main handshake.
  cfg.verify_callback = [](const tls::ConnState&) { return Error(); };
  return cfg;
}

void Warm() {
  // Errors show again, with the task, at the first handshake.
  errors::Ignore(tls::Prepare(HandshakeConfig(tls::Version::kTLS10, tls::Version::kTLS13)));
  // The ranges prepared here mirror those Run passes to Handshake, so a new range there needs a
  // matching call here.
  for (const auto& [name, v] : kVersions) errors::Ignore(tls::Prepare(HandshakeConfig(v, v)));
}

Report Run(const ctx::Context& c, const Env& env, const proto::TLSParams& params) {
  const Clock::time_point start = Clock::now();
  proto::TLSCheckResult r;
  r.server.host = params.host;
  r.server.port = params.port;
  r.starttls = params.starttls;

  const bool literal = IsIP(params.host);
  Result<netip::Addr> ip = netguard::Resolve(c, *env.guard, *env.resolver, params.host, env.family);
  if (!ip) return Report{std::nullopt, core::InPhase(core::kPhaseDNS, ip.error())};
  // A literal needs no lookup, so its dns_ms stays as it was.
  if (!literal) r.timing.dns_ms = core::Ms(Clock::now() - start);
  r.server.ip = ip->ToString();

  Target t;
  t.env = &env;
  t.ap = netip::AddrPort(*ip, static_cast<std::uint16_t>(params.port));
  t.sni = params.tls_name;
  if (t.sni.empty() && !literal) t.sni = params.host;
  r.server.sni = t.sni;
  t.name = !t.sni.empty() ? t.sni : std::string(Unbracketed(params.host));
  t.starttls = params.starttls;
  if (t.starttls.empty()) t.alpn = {"h2", "http/1.1"};

  const std::optional<SteadyTime> d = SoftDeadline(c, start);
  Attempt main = Handshake(c, t, tls::Version::kTLS10, tls::Version::kTLS13, d, true);
  int count = main.attempts;
  if (main.err && !t.alpn.empty() && tlsx::IsNoApplicationProtocol(main.err)) {
    // Clearing the list in t, not in a copy, also keeps ALPN out of the version checks, which
    // would otherwise meet the same refusal.
    t.alpn.clear();
    // Replaces the first attempt entirely, so the recorded timings are those of the repeat, while
    // count keeps both.
    main = Handshake(c, t, tls::Version::kTLS10, tls::Version::kTLS13, d, true);
    count += main.attempts;
  }
  r.timing.connect_ms = core::Ms(main.connect);
  r.timing.starttls_ms = core::Ms(main.starttls);
  r.timing.tls_ms = core::Ms(main.tls);
  if (main.err) {
    r.timing.total_ms = core::Ms(Clock::now() - start);
    // An address the guard refused at the dial is not reported back.
    if (netguard::IsBlocked(main.err)) r.server.ip.clear();
    return Report{std::move(r), main.err};
  }
  RecordDetails(r, main);

  for (const auto& [name, v] : kVersions) {
    // The main handshake has already proved this version, so it is listed without another
    // connection.
    if (main.cs->version == static_cast<std::uint16_t>(v)) {
      r.versions.push_back({std::string(name), proto::kSupportYes, main.cs->cipher, {}});
      continue;
    }
    const Clock::time_point now = Clock::now();
    // Out of budget or time, the remaining versions are still listed, as unknown and with no
    // reason, which tells them apart from checks that ran and failed.
    if (count >= kMaxHandshakes || (d && now >= *d)) {
      r.versions.push_back({std::string(name), proto::kSupportUnknown, {}, {}});
      continue;
    }
    SteadyTime limit = now + kCheckLimit;
    if (d && *d < limit) limit = *d;
    Attempt check = Handshake(c, t, v, v, limit, false);
    r.versions.push_back(VersionCheck(name, check));
    // Tests the task's context, not the check's own limit. The interrupted version is already in
    // the list; those after it are left out.
    if (c.Done()) break;
    // A check that failed before TLS began still uses up one handshake of the budget.
    count += std::max(check.attempts, 1);
  }
  r.timing.total_ms = core::Ms(Clock::now() - start);
  return Report{std::move(r), Error()};
}

}  // namespace velmar::tlsprobe
