/*
 * Picks one permitted address for a host text and builds the hooks that judge addresses again at
 * connect time. Resolve tries the text as a literal, then as a numeric form, and only then asks
 * the resolver, whose answers it sorts into usable and own-network ones before choosing by family.
 * The hooks share the checker by shared_ptr, so a dialer keeps it alive.
 */
#include "netguard/resolve.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "netguard/rules.h"

namespace velmar::netguard {
namespace {

// A refusal that names no host gets host, so the caller sees which of its targets was refused.
Error WithHost(const Error& err, std::string_view host) {
  // Errors without a BlockedError, and refusals that already name a host, pass through unchanged.
  // Otherwise a copy is rebuilt by Blocked, so that the message text carries the host too.
  const BlockedError* b = errors::As<BlockedError>(err);
  if (b == nullptr || !b->host.empty()) return err;
  BlockedError named = *b;
  named.host = std::string(host);
  return Blocked(std::move(named));
}

// Decides whether a refused answer may be passed over. A checker that is no OwnNetworker makes
// each refusal final, and ClassifyAnswer must give 0 before the checker's own networks count.
bool OwnNetwork(const Checker& checker, const netip::Addr& answer) {
  const auto* own = dynamic_cast<const OwnNetworker*>(&checker);
  return own != nullptr && ClassifyAnswer(answer) == 0 && own->OwnNetwork(answer);
}

// Family 0 matches nothing here, so callers must first expand it to 4 and 6.
bool OfFamily(const netip::Addr& a, Family family) {
  return (family == 4 && a.Is4()) || (family == 6 && a.Is6());
}

class PublicNamesResolver final : public Resolver {
 public:
  explicit PublicNamesResolver(std::shared_ptr<const Resolver> r) : r_(std::move(r)) {}

  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context& c, std::string_view network,
                                               std::string_view host) const override {
    std::string_view bare = host;
    // One dot is dropped just for the emptiness test, so "." counts as empty; refusals still quote
    // the host as passed.
    if (bare.ends_with('.')) bare.remove_suffix(1);
    if (bare.empty()) return Fail(Blocked(std::string(host), {}, kReasonInvalid));
    if (LocalName(host)) return Fail(Blocked(std::string(host), {}, kReasonLocalName));
    std::string fqdn(host);
    if (!host.ends_with('.')) fqdn += '.';
    return r_->LookupNetIP(c, network, fqdn);
  }

 private:
  const std::shared_ptr<const Resolver> r_;
};

constexpr std::array<std::string_view, 6> kResolverNetworks = {"tcp", "tcp4", "tcp6",
                                                               "udp", "udp4", "udp6"};

}  // namespace

std::string ResolveError::Text() const {
  return fmt::format("netguard: resolve {}: {}", host, err);
}

Error ResolveFailed(std::string host, Error cause) {
  ResolveError e{std::move(host), cause};
  // The text must be taken before e is moved away in the call below.
  std::string text = e.Text();
  return errors::Typed(std::move(e), std::move(text), std::move(cause));
}

Result<netip::Addr> Resolve(const ctx::Context& c, const Checker& checker, const Resolver& resolver,
                            std::string_view host, Family family) {
  std::string_view rest = host;
  if (rest.starts_with('[')) rest.remove_prefix(1);
  if (rest.ends_with(']')) rest.remove_suffix(1);
  if (rest.empty()) return Fail(Blocked(std::string(host), {}, kReasonInvalid));

  if (Result<netip::Addr> lit = netip::ParseAddr(rest); lit) {
    // Refused before the checker is asked, so a zone is rejected even by a checker that allows
    // everything.
    if (!lit->Zone().empty()) return Fail(Blocked(std::string(host), *lit, kReasonZone));
    if (Error err = checker.Check(*lit)) return Fail(WithHost(err, host));
    if (family == 0 || (family == 4 ? lit->Is4() : !lit->Is4())) return *lit;
    return Fail(ResolveFailed(std::string(host), errors::Errorf("address is not IPv{}", family)));
  }
  if (std::optional<netip::Addr> num = ParseNumericIPv4(rest)) {
    return Fail(Blocked(std::string(host), *num, kReasonNumericHost));
  }

  // Both families are requested even when one is wanted, so a refused answer of the other family
  // still counts.
  Result<std::vector<netip::Addr>> answers = resolver.LookupNetIP(c, "ip", rest);
  if (!answers) return Fail(ResolveFailed(std::string(host), answers.error()));

  std::vector<netip::Addr> usable;
  std::vector<netip::Addr> own;
  Error first_own;
  // No early return on a usable answer: a later one may still refuse the whole name.
  for (const netip::Addr& answer : *answers) {
    const netip::Addr a = answer.Unmap();
    Error err = checker.Check(a);
    if (!err) {
      usable.push_back(a);
      continue;
    }
    if (!OwnNetwork(checker, a)) return Fail(WithHost(err, host));
    if (!first_own) first_own = WithHost(err, host);
    own.push_back(a);
  }

  const std::vector<Family> tried = family == 0 ? std::vector<Family>{4, 6} : std::vector{family};
  for (Family f : tried) {
    for (const netip::Addr& a : usable) {
      if (OfFamily(a, f)) return a;
    }
  }
  for (Family f : tried) {
    for (const netip::Addr& a : own) {
      if (OfFamily(a, f)) return Fail(first_own);
    }
  }
  return Fail(ResolveFailed(std::string(host), ErrNoAddress));
}

std::shared_ptr<const Resolver> PublicNames(std::shared_ptr<const Resolver> r) {
  return std::make_shared<PublicNamesResolver>(std::move(r));
}

net::Control Control(std::shared_ptr<const Checker> checker) {
  return [checker = std::move(checker)](std::string_view, std::string_view address, int) -> Error {
    Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
    if (!ap || ap->Port() == 0) return Blocked(std::string(address), {}, kReasonInvalid);
    return checker->Check(ap->Addr());
  };
}

net::Dialer Dialer(std::shared_ptr<const Checker> checker) {
  return net::Dialer{.control = Control(std::move(checker))};
}

net::Dialer SystemResolverDialer(std::shared_ptr<const Checker> checker,
                                 const netip::AddrPort& resolver) {
  net::Control guarded = Control(std::move(checker));
  return net::Dialer{.control = [guarded = std::move(guarded), resolver](std::string_view network,
                                                                         std::string_view address,
                                                                         int fd) -> Error {
    Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
    // Port 0 is excluded before the comparison, so a resolver configured with port 0 matches
    // nothing and guarded refuses the address.
    if (ap && ap->Port() != 0 && *ap == resolver &&
        std::find(kResolverNetworks.begin(), kResolverNetworks.end(), network) !=
            kResolverNetworks.end()) {
      return {};
    }
    return guarded(network, address, fd);
  }};
}

bool IsBlocked(const Error& err) { return errors::As<BlockedError>(err) != nullptr; }

}  // namespace velmar::netguard
