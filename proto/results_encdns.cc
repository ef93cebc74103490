/*
 * Builds parts of an encrypted-DNS result: a TLS summary that takes its verification outcome from
 * the arguments, an error list cut to its first kMaxEDE entries, and header flags turned into
 * names.
 */
#include "proto/results_encdns.h"

#include <utility>

namespace velmar::proto {

EncDNSTLS MakeEncDNSTLS(TLSInfo info, bool verified, std::string verify_error) {
  return EncDNSTLS{.version = std::move(info.version),
                   .cipher = std::move(info.cipher),
                   .alpn = std::move(info.alpn),
                   .certs = std::move(info.certs),
                   .leaf_spki = std::move(info.leaf_spki),
                   .verified = verified,
                   .verify_error = std::move(verify_error)};
}

std::vector<EDE> CapEDE(std::vector<EDE> ede) {
  if (ede.size() > kMaxEDE) ede.resize(kMaxEDE);
  return ede;
}

std::vector<std::string> FlagNames(const DNSHeaderFlags& f) {
  std::vector<std::string> names;
  // The row order fixes the output order, so rd and cd set give "rd", "cd"; moving a row changes
  // what is written.
  const std::pair<bool, const char*> flags[] = {{f.aa, "aa"}, {f.tc, "tc"}, {f.rd, "rd"},
                                                {f.ra, "ra"}, {f.ad, "ad"}, {f.cd, "cd"}};
  for (const auto& [set, name] : flags) {
    if (set) names.emplace_back(name);
  }
  return names;
}

}  // namespace velmar::proto
