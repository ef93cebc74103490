// The checks of a bootstrap, whether fetched from the center or read from the cache.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>
#include <string>

#include "base/crypto/encoding.h"
#include "base/text/ascii.h"
#include "proto/gateway.h"
#include "proto/signing.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/internal.h"
#include "version/version.h"

namespace velmar::centerapi {

namespace internal {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20, while as unsigned it is 195 and passes.
bool IsControl(char ch) {
  auto u = static_cast<unsigned char>(ch);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

// Accepts absolute URLs alone: "gw.example/v1/ws" has no scheme and fails to parse, while
// "wss:gw.example" parses but has no authority, so its host is empty and it is refused below.
bool WssURL(std::string_view text) {
  boost::urls::result<boost::urls::url_view> u = boost::urls::parse_uri(text);
  if (!u) return false;
  if (!text::EqualFold(u->scheme(), "wss") || u->has_userinfo() || u->encoded_host().empty())
    return false;
  // A percent-encoded control byte would cut the name short wherever it is handed on as a C
  // string, so the decoded host must be free of them.
  std::string host = u->host();
  return std::ranges::none_of(host, IsControl);
}

}  // namespace internal

namespace {

// Length is counted in bytes, 1 to 32. The ranges are spelled out so that the locale has no say,
// and a dot or a space is refused.
bool GatewayID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::ranges::all_of(id, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

// The gateway record with its field names, as the refusal shows it; each field is cut, since
// nothing has checked its length yet.
std::string Describe(const proto::GatewayInfo& g) {
  using internal::Cut;
  // The addresses are joined first and cut as one field, so a long list takes no more room than
  // one long address. Doubled braces print as single ones.
  return fmt::format("{{ID:{} URL:{} Region:{} Addrs:[{}] CertPin:{}}}", Cut(g.id), Cut(g.url),
                     Cut(g.region), Cut(fmt::format("{}", fmt::join(g.addrs, " "))),
                     Cut(g.cert_pin));
}

// Having no addresses and no pin is fine. The texts quote g.id uncut, so GatewayID must have
// accepted it before this is called.
errors::Error ValidateDirect(const proto::GatewayInfo& g) {
  if (g.addrs.size() > kMaxDirectAddrs) {
    return errors::Errorf(
        "center: gateway {:?} lists {} IP-direct addresses, at most {} are allowed", g.id,
        g.addrs.size(), kMaxDirectAddrs);
  }
  for (const std::string& a : g.addrs) {
    if (Result<netip::AddrPort> ap = proto::ParseDirectAddr(a); !ap) {
      return errors::Errorf("center: gateway {:?}: {}", g.id, internal::Cut(ap.error()));
    }
  }
  if (!g.cert_pin.empty()) {
    if (Result<crypto::Bytes> pin = proto::ParsePin(g.cert_pin); !pin) {
      return errors::Errorf("center: gateway {:?}: {}", g.id, internal::Cut(pin.error()));
    }
  }
  return {};
}

}  // namespace

// Faults in the gateways or the fallback URL refuse the whole bootstrap, and the first one found
// is reported. A bad minimum version or upgrade offer costs just that field and adds a warning, so
// the gateways stay usable.
Result<Checked> ValidateBootstrap(const proto::Bootstrap& b) {
  if (b.gateways.size() > kMaxGateways) {
    return Fail(errors::New("center: too many gateways in bootstrap"));
  }
  // Holds views into b.gateways, which stays unchanged for the whole call. IDs are compared byte
  // by byte, so "gw" and "GW" are different gateways.
  std::set<std::string_view> seen;
  for (const proto::GatewayInfo& g : b.gateways) {
    if (!GatewayID(g.id) || !internal::WssURL(g.url)) {
      return Fail(errors::Errorf("center: invalid gateway {}", Describe(g)));
    }
    if (!seen.insert(g.id).second) {
      return Fail(errors::Errorf("center: duplicate gateway ID {:?} in bootstrap", g.id));
    }
    if (errors::Error err = ValidateDirect(g)) return Fail(err);
  }
  if (!b.fallback_url.empty() && !internal::WssURL(b.fallback_url)) {
    return Fail(errors::Errorf("center: invalid fallback URL {:?}", internal::Cut(b.fallback_url)));
  }

  // The soft checks edit this copy; the caller's bootstrap keeps the fields as they came.
  Checked out{.bootstrap = b, .warnings = {}};
  if (!b.min_agent_version.empty()) {
    if (Result<version::Semver> v = version::Parse(b.min_agent_version); !v) {
      out.bootstrap.min_agent_version.clear();
      out.warnings.push_back(
          fmt::format("center: ignoring the bootstrap's invalid min_agent_version: {}",
                      internal::Cut(v.error())));
    }
  }
  if (b.upgrade) {
    // A rollback is turned down before its fields are looked at, so even a well-formed one is
    // dropped, with this reason as the warning.
    errors::Error why =
        b.upgrade->rollback ? errors::New("it is a rollback") : proto::ValidateUpgrade(*b.upgrade);
    if (why) {
      out.bootstrap.upgrade.reset();
      out.warnings.push_back(fmt::format(
          "center: ignoring the bootstrap's invalid upgrade offer: {}", internal::Cut(why)));
    }
  }
  return out;
}

}  // namespace velmar::centerapi
