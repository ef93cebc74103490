/*
 * Fills in defaults for the parameters of each test kind and checks them against fixed limits.
 * Normalize comes first: it cleans up words and replaces zero or empty values. Validate changes
 * nothing and returns the first broken rule, or an empty Error; it expects normalized values, so a
 * count of 0 or a lower-case HTTP method is refused if Normalize was skipped. Rules common to
 * several kinds live in small helpers that return an Error in the same way. The JSON members just
 * convert the record and call neither step.
 */
#include "proto/params.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/netip/netip.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "proto/param_error.h"
#include "proto/validators.h"

namespace velmar::proto {
namespace {

// ---- limits ----

constexpr long kMaxURLBytes = 2048;
constexpr long kMaxHeaders = 20;
constexpr long kMaxHeaderValueBytes = 1024;
constexpr long kMaxRedirects = 5;
constexpr long kMaxHTTPTimeoutMs = 30000;
constexpr long kMaxKeywords = 10;
// Counted in bytes, not characters: a keyword in a non-Latin script reaches the limit sooner.
constexpr long kMaxKeywordBytes = 100;

constexpr long kMaxPingCount = 20;
constexpr long kMinPingIntervalMs = 200;
constexpr long kMaxPingIntervalMs = 1000;
constexpr long kMaxPingSizeBytes = 1400;
// The refusal text in TCPingParams::Validate spells this lower bound out as 100; change both
// together.
constexpr long kMinTCPingTimeoutMs = 100;
constexpr long kMaxTCPingTimeoutMs = 10000;
constexpr long kMinStreamDurationSec = 60;
constexpr long kMaxStreamDurationSec = 1800;
// Both stream bounds also appear as literals in the refusal text of TCPingStreamParams::Validate.
// The upper one is also the default that its Normalize sets.
constexpr long kMinStreamTimeoutMs = 100;
constexpr long kMaxStreamTimeoutMs = 1000;

// Also the default for max_hops, so lowering it keeps the default valid.
constexpr long kMaxHops = 30;
constexpr long kMaxTraceQueries = 3;
constexpr long kMaxMTRRounds = 60;

constexpr long kMaxQueryCount = 5;
constexpr long kMinQueryTimeoutMs = 1000;
constexpr long kMaxQueryTimeoutMs = 15000;

constexpr long kMinTLSTimeoutMs = 1000;
constexpr long kMaxTLSTimeoutMs = 30000;

// PortRule and DoHParams::Validate repeat this number in their messages.
constexpr long kMaxPort = 65535;

// ---- text clean-ups ----

// The Unicode White_Space character whose UTF-8 encoding begins at s[i] and its length, or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  // Reads without a bounds check, so i must be below s.size() and every use beyond b(0) has to
  // follow a test of n. The cast matters because char may be signed, and then a byte such as 0xC2
  // would compare as negative.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t n = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && n >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  // The remaining forms take three bytes, so this test guards every b(1) and b(2) below.
  if (n < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char t = b(2);
    if (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..200A, 2028/9, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  return 0;
}

// The length of the white-space character that ends s[0, end), or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Tries each possible length and accepts it only if the character found there has exactly that
  // length. For "a" followed by C2 A0, length 1 sees a lone A0 and fails, then length 2 sees the
  // whole character and matches. The equality also rejects a match that would run past end.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

// s without leading and trailing white space (ASCII and the other Unicode spaces).
void Trim(std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Searches from begin on, so a backward step cannot take in bytes that the first loop has
    // already counted.
    const size_t n = SpaceBefore(std::string_view(s).substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  // The tail goes first, because both indexes refer to the original text. For "  ab " begin is 2
  // and end is 4; erasing the front first would leave end pointing two bytes too far. Text of
  // spaces alone gives begin equal to end and becomes empty.
  s.erase(end);
  s.erase(0, begin);
}

// Case folding of ASCII letters only (text::Upper): the accepted words are ASCII.
void TrimUpperOr(std::string& s, std::string_view fallback) {
  // Trimming comes before the test for empty, so a value of blanks also gets the fallback.
  Trim(s);
  s = text::Upper(s);
  if (s.empty()) s = fallback;
}

// Zero stands for "not given", so an explicit 0 gets the default too. Negative values are kept and
// left for the range checks to refuse.
void DefaultTo(long& v, long fallback) {
  if (v == 0) v = fallback;
}

void DefaultTo(std::string& s, std::string_view fallback) {
  if (s.empty()) s = fallback;
}

// ---- shared rules ----

bool InRange(long v, long lo, long hi) { return v >= lo && v <= hi; }

Error HostRule(std::string_view field, const std::string& host) {
  if (ValidHost(host)) return {};
  return ParamErrorf(std::string(field), "invalid host {}", text::Quote(host));
}

Error PortRule(long port) {
  if (InRange(port, 1, kMaxPort)) return {};
  return NewParamError("port", "must be 1..65535");
}

Error HTTPVersionRule(const std::string& v) {
  if (v == "auto" || v == "1.1" || v == "2" || v == "3") return {};
  return NewParamError("http_version", "must be auto, 1.1, 2 or 3");
}

Error IPRule(std::string_view field, const std::string& ip) {
  if (ParseIP(ip)) return {};
  return NewParamError(std::string(field),
                       "not an IP address (IPv4-mapped IPv6 literals are not accepted)");
}

// An empty address means that no override was asked for, and passes.
Error ResolveIPRule(const std::string& ip) {
  if (ip.empty()) return {};
  return IPRule("resolve_ip", ip);
}

// The name to query: a public IP address for PTR, a public domain name for every other type.
Error QueryNameRule(const std::string& type, const std::string& name) {
  // Relies on the type being upper case and supported already; the callers check the type first.
  // With any other spelling, a PTR query would be judged as a domain name.
  if (type != "PTR") return ValidPublicName(name);
  std::optional<netip::Addr> addr = ParseIP(name);
  if (!addr) {
    return NewParamError("name",
                         "PTR needs a plain IP address, not a name or an IPv4-mapped IPv6 literal");
  }
  if (!IsPublicIP(*addr)) {
    return ParamErrorf("name", "PTR address {} is not a public IP", text::Quote(name));
  }
  return {};
}

Error TLSNameRule(const std::string& tls_name) {
  // ValidPublicName returns an Error, so "not" here means that the name passed. Its own error is
  // dropped and replaced by one that names tls_name as the key at fault.
  if (tls_name.empty() || !ValidPublicName(tls_name)) return {};
  return NewParamError("tls_name", "must be a public domain name");
}

// ---- URLs ----

struct URLRules {
  bool https_only = false;  // doh: only https, and no fragment
};

// The URL rules that http and doh share: length, syntax, scheme, credentials (and for doh the
// fragment), then the host. On success `url` holds the parsed view.
Error URLRule(const std::string& text, URLRules rules, boost::urls::url_view& url) {
  // Length comes first, so an oversized text is never handed to the parser.
  if (text.size() > static_cast<size_t>(kMaxURLBytes)) {
    return ParamErrorf("url", "longer than {} bytes", kMaxURLBytes);
  }
  // A reference without a scheme parses, so that it is refused for its scheme rather than for
  // its syntax.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return NewParamError("url", parsed.error().message());
  // The view refers to the characters of text and owns nothing, so text must stay alive and
  // unchanged for as long as url is used.
  url = *parsed;
  // Schemes are case-insensitive, so "HTTPS" has to match. A text without a scheme gives an empty
  // string here and fails the comparison that follows.
  const std::string scheme = text::Lower(url.scheme());
  if (rules.https_only) {
    if (scheme != "https") return NewParamError("url", "scheme must be https");
  } else if (scheme != "http" && scheme != "https") {
    return NewParamError("url", "scheme must be http or https");
  }
  if (url.has_userinfo()) return NewParamError("url", "credentials in URL are not allowed");
  // The raw search refuses a '#' anywhere in the text, even one with nothing after it.
  if (rules.https_only && (url.has_fragment() || text.find('#') != std::string::npos)) {
    return NewParamError("url", "a fragment is not allowed");
  }
  // The host as it will be reached: percent escapes decoded, IPv6 without brackets. A bracketed
  // future-format literal names no address this agent can reach.
  const std::string host = url.host_address();
  if (url.host_type() == boost::urls::host_type::ipvfuture || !ValidHost(host)) {
    return ParamErrorf("url", "invalid host {}", text::Quote(host));
  }
  return {};
}

// A port text of decimal digits 1..65535 (leading zeros allowed).
bool ValidPortText(std::string_view p) {
  // Eight digits are at most 99999999, which cannot overflow a long. "00000443" therefore passes
  // as 443, while "0" reaches the range check and fails.
  if (p.empty() || p.size() > 8) return false;
  long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return InRange(v, 1, kMaxPort);
}

// A final "{?dns}" cut, and a missing path becomes "/dns-query", the address DoH servers answer
// at by convention.
void NormalizeDoHURL(std::string& text) {
  Trim(text);
  constexpr std::string_view kTemplate = "{?dns}";
  // Must happen before parsing, since braces are not legal URL characters and the template would
  // make the whole text fail.
  if (text.ends_with(kTemplate)) text.resize(text.size() - kTemplate.size());
  // Too long to pass anyway; not worth parsing.
  if (text.size() > static_cast<size_t>(kMaxURLBytes)) return;
  auto parsed = boost::urls::parse_uri_reference(text);
  // Leaves a text that is broken, or lacks a scheme or host, as it stands, so that Validate
  // reports the fault in the caller's own words.
  if (!parsed || !parsed->has_scheme() || parsed->host_address().empty()) return;
  const std::string_view path = parsed->encoded_path();
  // A bare "/" counts as a missing path; any other path is the caller's choice and is kept.
  if (!path.empty() && path != "/") return;
  boost::urls::url url(*parsed);
  url.set_scheme(text::Lower(url.scheme()));
  url.set_encoded_path("/dns-query");
  text = url.buffer();
}

template <class R>
Error DecodeRecord(std::string_view bytes, json::Mode mode, R& record) {
  return json::Decode(bytes, record, mode);
}

template <class R>
velmar::Result<std::string> EncodeRecord(const R& record) {
  return json::Encode(record);
}

}  // namespace

// The default port for a STARTTLS word. An empty word means plain TLS and gives 443; so does an
// unknown one, which TLSParams::Validate refuses afterwards.
long StartTLSPort(std::string_view starttls) {
  if (starttls == "imap") return 143;
  if (starttls == "pop3") return 110;
  if (starttls == "smtp") return 587;
  return 443;
}

// Returns the port to use, not the protocol. ICMP has no ports, so a given one is cleared;
// otherwise a given port wins over the default. An unknown protocol with port 0 keeps 0, and
// RouteRules then refuses the protocol before it looks at the port.
long NormalizeTraceProto(std::string_view protocol, long port) {
  if (protocol == "icmp") return 0;
  if (port != 0) return port;
  if (protocol == "tcp") return 80;
  if (protocol == "udp") return 33434;
  return port;
}

// ---- http ----

void HTTPParams::Normalize() {
  TrimUpperOr(method, "GET");
  DefaultTo(http_version, "auto");
  // Only names are trimmed; header values are sent as given. max_redirects gets no default either,
  // since 0 is a valid choice there.
  for (Header& h : headers) Trim(h.name);
  DefaultTo(timeout_ms, 30000);
}

Error HTTPParams::Validate() const {
  // Filled by URLRule but not read here; DoHParams::Validate uses its own copy to check the port.
  boost::urls::url_view parsed;
  if (Error err = URLRule(url, {.https_only = false}, parsed)) return err;
  if (method != "GET" && method != "HEAD") return NewParamError("method", "must be GET or HEAD");
  if (Error err = HTTPVersionRule(http_version)) return err;
  if (Error err = ResolveIPRule(resolve_ip)) return err;
  if (headers.size() > static_cast<size_t>(kMaxHeaders)) {
    return ParamErrorf("headers", "at most {} headers", kMaxHeaders);
  }
  for (const Header& h : headers) {
    // The syntax check runs first, so the lookup of forbidden names sees only well-formed ones: a
    // name with a stray space is reported as invalid.
    if (!ValidToken(h.name)) {
      return ParamErrorf("headers", "invalid header name {}", text::Quote(h.name));
    }
    if (IsForbiddenHeader(h.name)) {
      return ParamErrorf("headers", "header {} cannot be set", text::Quote(h.name));
    }
    if (h.value.size() > static_cast<size_t>(kMaxHeaderValueBytes)) {
      return ParamErrorf("headers", "value of {} longer than {} bytes", text::Quote(h.name),
                         kMaxHeaderValueBytes);
    }
    // The length of 3 is explicit because the set contains a NUL, at which a view built from the
    // literal alone would end. A CR or LF in a value could otherwise end the header line and begin
    // another.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return ParamErrorf("headers", "value of {} contains control characters", text::Quote(h.name));
    }
  }
  if (!InRange(max_redirects, 0, kMaxRedirects)) {
    return ParamErrorf("max_redirects", "must be 0..{}", kMaxRedirects);
  }
  if (!InRange(timeout_ms, 1, kMaxHTTPTimeoutMs)) {
    return ParamErrorf("timeout_ms", "must be 1..{}", kMaxHTTPTimeoutMs);
  }
  if (keywords.size() > static_cast<size_t>(kMaxKeywords)) {
    return ParamErrorf("keywords", "at most {} keywords", kMaxKeywords);
  }
  // An empty keyword is refused because it would be found in every text.
  for (const std::string& k : keywords) {
    if (k.empty() || k.size() > static_cast<size_t>(kMaxKeywordBytes)) {
      return ParamErrorf("keywords", "each keyword must be 1..{} bytes", kMaxKeywordBytes);
    }
  }
  return {};
}

// ---- ping and tcping ----

void PingParams::Normalize() {
  DefaultTo(count, 4);
  DefaultTo(interval_ms, 1000);
  DefaultTo(size_bytes, 56);
}

Error PingParams::Validate() const {
  if (Error err = HostRule("host", host)) return err;
  if (!InRange(count, 1, kMaxPingCount)) {
    return ParamErrorf("count", "must be 1..{}", kMaxPingCount);
  }
  if (!InRange(interval_ms, kMinPingIntervalMs, kMaxPingIntervalMs)) {
    return ParamErrorf("interval_ms", "must be {}..{}", kMinPingIntervalMs, kMaxPingIntervalMs);
  }
  if (!InRange(size_bytes, 1, kMaxPingSizeBytes)) {
    return ParamErrorf("size_bytes", "must be 1..{}", kMaxPingSizeBytes);
  }
  return {};
}

// The port has no default: a missing one stays 0 and PortRule refuses it.
void TCPingParams::Normalize() {
  DefaultTo(count, 4);
  DefaultTo(timeout_ms, 3000);
}

Error TCPingParams::Validate() const {
  if (Error err = HostRule("host", host)) return err;
  if (Error err = PortRule(port)) return err;
  if (!InRange(count, 1, kMaxPingCount)) {
    return ParamErrorf("count", "must be 1..{}", kMaxPingCount);
  }
  if (!InRange(timeout_ms, kMinTCPingTimeoutMs, kMaxTCPingTimeoutMs)) {
    return ParamErrorf("timeout_ms", "must be 100..{}", kMaxTCPingTimeoutMs);
  }
  return {};
}

// ---- streams ----

namespace {

// Shared by both stream kinds, whose default of 60 seconds is also the shortest duration accepted.
Error StreamDurationRule(long duration_sec) {
  if (InRange(duration_sec, kMinStreamDurationSec, kMaxStreamDurationSec)) return {};
  return ParamErrorf("duration_sec", "must be {}..{}", kMinStreamDurationSec,
                     kMaxStreamDurationSec);
}

}  // namespace

void PingStreamParams::Normalize() {
  DefaultTo(duration_sec, 60);
  DefaultTo(size_bytes, 56);
}

Error PingStreamParams::Validate() const {
  if (Error err = HostRule("host", host)) return err;
  if (Error err = StreamDurationRule(duration_sec)) return err;
  if (!InRange(size_bytes, 1, kMaxPingSizeBytes)) {
    return ParamErrorf("size_bytes", "must be 1..{}", kMaxPingSizeBytes);
  }
  return {};
}

void TCPingStreamParams::Normalize() {
  DefaultTo(duration_sec, 60);
  // Lower than the 3000 of TCPingParams, which would be over the limit for streams.
  DefaultTo(timeout_ms, 1000);
}

Error TCPingStreamParams::Validate() const {
  if (Error err = HostRule("host", host)) return err;
  if (Error err = PortRule(port)) return err;
  if (Error err = StreamDurationRule(duration_sec)) return err;
  if (!InRange(timeout_ms, kMinStreamTimeoutMs, kMaxStreamTimeoutMs)) {
    return NewParamError("timeout_ms", "must be 100..1000 for streams");
  }
  return {};
}

// ---- dns ----

namespace {

// ip, or ip:port with an IPv6 address in brackets; no zone, no IPv4-mapped address, no port 0.
bool ValidResolver(const std::string& resolver) {
  if (ParseIP(resolver)) return true;
  velmar::Result<netip::AddrPort> ap = netip::ParseAddrPort(resolver);
  if (!ap) return false;
  const netip::Addr& a = ap->Addr();
  return a.Zone().empty() && !a.Is4In6() && ap->Port() != 0;
}

}  // namespace

void DNSParams::Normalize() {
  TrimUpperOr(type, "A");
  DefaultTo(transport, "udp");
}

Error DNSParams::Validate() const {
  // Checked before the name, because the type decides whether the name must be an address or a
  // domain.
  if (!IsDNSType(type)) return ParamErrorf("type", "unsupported record type {}", text::Quote(type));
  if (Error err = QueryNameRule(type, name)) return err;
  if (!resolver.empty() && !ValidResolver(resolver)) {
    return NewParamError("resolver",
                         "must be ip or ip:port (IPv4-mapped IPv6 addresses and port 0 are not "
                         "accepted)");
  }
  if (transport != "udp" && transport != "tcp") {
    return NewParamError("transport", "must be udp or tcp");
  }
  if (trace && !resolver.empty()) {
    return NewParamError("trace", "trace starts at the root servers and cannot use a resolver");
  }
  return {};
}

// ---- trace and mtr ----

namespace {

void NormalizeRoute(std::string& protocol, long& port, long& max_hops) {
  // The protocol must be settled before the port. With an empty protocol, NormalizeTraceProto
  // would keep a given port; once it is "icmp", the port becomes 0.
  DefaultTo(protocol, "icmp");
  port = NormalizeTraceProto(protocol, port);
  DefaultTo(max_hops, kMaxHops);
}

Error RouteRules(const std::string& host, const std::string& protocol, long port, long max_hops) {
  if (Error err = HostRule("host", host)) return err;
  if (protocol != "icmp" && protocol != "udp" && protocol != "tcp") {
    return NewParamError("protocol", "must be icmp, udp or tcp");
  }
  // ICMP is exempt because its port has been normalized to 0, which PortRule would refuse.
  if (protocol != "icmp") {
    if (Error err = PortRule(port)) return err;
  }
  if (!InRange(max_hops, 1, kMaxHops)) return ParamErrorf("max_hops", "must be 1..{}", kMaxHops);
  return {};
}

}  // namespace

void TraceParams::Normalize() {
  NormalizeRoute(protocol, port, max_hops);
  DefaultTo(queries, 3);
}

Error TraceParams::Validate() const {
  if (Error err = RouteRules(host, protocol, port, max_hops)) return err;
  if (!InRange(queries, 1, kMaxTraceQueries)) {
    return ParamErrorf("queries", "must be 1..{}", kMaxTraceQueries);
  }
  return {};
}

void MTRParams::Normalize() {
  NormalizeRoute(protocol, port, max_hops);
  DefaultTo(rounds, 10);
}

Error MTRParams::Validate() const {
  if (Error err = RouteRules(host, protocol, port, max_hops)) return err;
  if (!InRange(rounds, 1, kMaxMTRRounds)) {
    return ParamErrorf("rounds", "must be 1..{}", kMaxMTRRounds);
  }
  return {};
}

// ---- pollution_probe ----

void PollutionParams::Normalize() { TrimUpperOr(type, "A"); }

Error PollutionParams::Validate() const {
  std::optional<netip::Addr> addr = ParseIP(probe_ip);
  // Called just for its message: the address has already failed to parse, so IPRule fails as well
  // and returns here. Below this line addr holds a value.
  if (!addr) return IPRule("probe_ip", probe_ip);
  if (!IsPublicIP(*addr))
    return ParamErrorf("probe_ip", "{} is not a public IP", text::Quote(probe_ip));
  if (Error err = ValidPublicName(name)) return err;
  if (type != "A" && type != "AAAA") return NewParamError("type", "must be A or AAAA");
  return {};
}

// ---- encrypted DNS ----

void EncQuery::NormalizeQuery() {
  TrimUpperOr(type, "A");
  DefaultTo(count, 2);
  DefaultTo(timeout_ms, 10000);
}

Error EncQuery::ValidateQuery() const {
  if (!IsEncDNSType(type))
    return ParamErrorf("type", "unsupported record type {}", text::Quote(type));
  if (Error err = QueryNameRule(type, name)) return err;
  if (!InRange(count, 1, kMaxQueryCount)) {
    return ParamErrorf("count", "must be 1..{}", kMaxQueryCount);
  }
  if (!InRange(timeout_ms, kMinQueryTimeoutMs, kMaxQueryTimeoutMs)) {
    return ParamErrorf("timeout_ms", "must be {}..{}", kMinQueryTimeoutMs, kMaxQueryTimeoutMs);
  }
  return {};
}

void DoHParams::Normalize() {
  NormalizeDoHURL(url);
  Trim(method);
  // Lower case here, while HTTPParams uses upper case: these words choose a DoH request style, and
  // "json" is not an HTTP method.
  method = text::Lower(method);
  DefaultTo(method, "post");
  DefaultTo(http_version, "auto");
  NormalizeQuery();
}

Error DoHParams::Validate() const {
  boost::urls::url_view parsed;
  if (Error err = URLRule(url, {.https_only = true}, parsed)) return err;
  // URLRule does not look at the port, so it is checked here, and only when the URL gives one.
  if (parsed.has_port() && !ValidPortText(parsed.port())) {
    return ParamErrorf("url", "port {} is outside 1-65535", text::Quote(parsed.port()));
  }
  if (method != "get" && method != "post" && method != "json") {
    return NewParamError("method", "must be post, get or json");
  }
  if (Error err = HTTPVersionRule(http_version)) return err;
  if (Error err = ResolveIPRule(resolve_ip)) return err;
  return ValidateQuery();
}

void DoTParams::Normalize() {
  // 853 is the standard port for DNS over TLS.
  DefaultTo(port, 853);
  Trim(tls_name);
  NormalizeQuery();
}

Error DoTParams::Validate() const {
  if (Error err = HostRule("host", host)) return err;
  if (Error err = PortRule(port)) return err;
  if (Error err = TLSNameRule(tls_name)) return err;
  return ValidateQuery();
}

// ---- tls ----

void TLSParams::Normalize() {
  Trim(tls_name);
  Trim(starttls);
  // Has to come before the port default, which compares lower-case words: " IMAP " becomes "imap"
  // and gives 143. Unfolded, it would fall through to 443.
  starttls = text::Lower(starttls);
  DefaultTo(timeout_ms, 20000);
  DefaultTo(port, StartTLSPort(starttls));
}

Error TLSParams::Validate() const {
  if (Error err = HostRule("host", host)) return err;
  if (Error err = PortRule(port)) return err;
  if (Error err = TLSNameRule(tls_name)) return err;
  if (!starttls.empty() && starttls != "smtp" && starttls != "imap" && starttls != "pop3") {
    return NewParamError("starttls", "must be smtp, imap, pop3 or empty");
  }
  if (!InRange(timeout_ms, kMinTLSTimeoutMs, kMaxTLSTimeoutMs)) {
    return ParamErrorf("timeout_ms", "must be {}..{}", kMinTLSTimeoutMs, kMaxTLSTimeoutMs);
  }
  return {};
}

// ---- JSON ----

#define VELMAR_PARAMS_JSON(R)                                    \
  Error R::DecodeJSON(std::string_view bytes, json::Mode mode) { \
    return DecodeRecord(bytes, mode, *this);                     \
  }                                                              \
  velmar::Result<std::string> R::EncodeJSON() const { return EncodeRecord(*this); }

// A new parameter type needs its own line here to get DecodeJSON and EncodeJSON. EncQuery has
// none, as it is used through DoHParams and DoTParams.
VELMAR_PARAMS_JSON(HTTPParams)
VELMAR_PARAMS_JSON(PingParams)
VELMAR_PARAMS_JSON(TCPingParams)
VELMAR_PARAMS_JSON(PingStreamParams)
VELMAR_PARAMS_JSON(TCPingStreamParams)
VELMAR_PARAMS_JSON(DNSParams)
VELMAR_PARAMS_JSON(TraceParams)
VELMAR_PARAMS_JSON(MTRParams)
VELMAR_PARAMS_JSON(PollutionParams)
VELMAR_PARAMS_JSON(DoHParams)
VELMAR_PARAMS_JSON(DoTParams)
VELMAR_PARAMS_JSON(TLSParams)

#undef VELMAR_PARAMS_JSON

}  // namespace velmar::proto
