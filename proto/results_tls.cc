/*
 * Trims what a TLS peer sent to fixed limits and turns raw bytes into base64 text for a result.
 * The functions are independent of one another, and shorten or leave out data rather than report
 * an error.
 */
#include "proto/results_tls.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto/encoding.h"

namespace velmar::proto {

std::vector<std::string> CapSANs(std::vector<std::string> dns_names,
                                 std::span<const std::string> ips) {
  std::vector<std::string> sans = std::move(dns_names);
  for (const std::string& ip : ips) {
    // DNS names take the places first: 150 names leave room for 50 addresses, 200 or more leave
    // none.
    if (sans.size() >= kMaxSANs) break;
    sans.push_back(ip);
  }
  if (sans.size() > kMaxSANs) sans.resize(kMaxSANs);
  return sans;
}

std::vector<CertInfo> CapCerts(std::vector<CertInfo> certs) {
  if (certs.size() > kMaxCerts) certs.resize(kMaxCerts);
  return certs;
}

std::span<const std::string_view> TLSVersions() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::array<std::string_view, 4> kAll = {"TLS 1.3", "TLS 1.2", "TLS 1.1",
                                                           "TLS 1.0"};
  return kAll;
}

std::vector<std::string> CapChain(std::span<const crypto::Bytes> ders) {
  std::vector<std::string> chain;
  size_t total = 0;
  for (const crypto::Bytes& der : ders.first(std::min(ders.size(), kMaxChainCerts))) {
    total += der.size();
    // Counts DER bytes, not base64 text: sizes 20000, 10000 and 5000 reach 35000 at the third, so
    // two are listed.
    if (total > kMaxChainBytes) break;
    chain.push_back(crypto::Base64Encode(der));
  }
  return chain;
}

std::string CapOCSP(crypto::ByteView response) {
  if (response.empty() || response.size() > kMaxOCSPBytes) return {};
  return crypto::Base64Encode(response);
}

std::vector<std::string> CapSCTs(std::span<const crypto::Bytes> scts) {
  std::vector<std::string> out;
  for (const crypto::Bytes& sct : scts) {
    if (out.size() == kMaxSCTs) break;
    // A skipped entry uses up none of the kMaxSCTs places.
    if (sct.empty() || sct.size() > kMaxSCTBytes) continue;
    out.push_back(crypto::Base64Encode(sct));
  }
  return out;
}

}  // namespace velmar::proto
