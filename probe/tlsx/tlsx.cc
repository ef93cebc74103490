/*
 * Turns the state of a TLS connection into result records and its errors into short codes. Info
 * walks the peer chain and hands each certificate to CertInfoOf, which renders both names through
 * DNText. Verify makes the error that VerifyError later reduces to a class, while
 * IsNoApplicationProtocol searches a handshake error for one alert. Nothing is kept between calls,
 * so the functions can be used in any order.
 */
#include "probe/tlsx/tlsx.h"

#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/netip/netip.h"
#include "base/tls/pin.h"

namespace velmar::tlsx {
namespace {

// The named types in the order the text lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNamedTypes = {{
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.3", "CN"},
    {"2.5.4.11", "OU"},
    {"2.5.4.10", "O"},
    {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.6", "C"},
}};

// Keeps the types that DNText writes in its first pass out of its second.
bool IsNamed(std::string_view oid) {
  for (const auto& [o, name] : kNamedTypes) {
    if (o == oid) return true;
  }
  return false;
}

std::string Escaped(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    bool escape = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                  c == ';' || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ');
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

// Appends "<type>=<v1>+<type>=<v2>..." for the attributes of oid, as a part of its own.
void AddPart(std::string& out, std::span<const crypto::NameAttribute> attrs, std::string_view oid,
             std::string_view type) {
  bool first = true;
  for (const crypto::NameAttribute& a : attrs) {
    if (a.oid != oid) continue;
    // A comma opens a new part unless the text is still empty; later values of the same type use a
    // plus sign. After "CN=x", the units b and a add ",OU=b" and then "+OU=a".
    out += first ? (out.empty() ? "" : ",") : "+";
    first = false;
    out += type;
    out += '=';
    // DNText passes the OID itself as the type when there is no short name, and that selects the
    // hex form.
    if (type == oid) {
      out += '#';
      out += crypto::HexEncode(a.value_der);
    } else {
      out += Escaped(a.value);
    }
  }
}

std::vector<std::string> IPTexts(const std::vector<crypto::Bytes>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const crypto::Bytes& b : ips) {
    // An entry that gives no address is dropped, so the result can be shorter than ips.
    if (std::optional<netip::Addr> a = netip::Addr::FromBytes(b)) out.push_back(a->ToString());
  }
  return out;
}

// OpenSSL's verifier codes by class. Self-signed and missing-issuer codes all mean that no
// trusted root was reached.
bool IsUnknownAuthority(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

bool IsNameMismatch(long code) {
  return code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

bool IsOutOfDate(long code) {
  return code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID;
}

// Depth first, each error before its causes, like errors::As, but looking at every typed value.
template <class F>
bool AnyVerifyCode(const Error& err, F&& test) {
  if (!err) return false;
  // A code that fails the test does not end the search: the causes below it are still visited.
  if (const tls::VerifyError* v = errors::AsOwn<tls::VerifyError>(err); v && test(v->code)) {
    return true;
  }
  for (const Error& cause : err.Causes()) {
    if (AnyVerifyCode(cause, test)) return true;
  }
  return false;
}

}  // namespace

std::string DNText(std::span<const crypto::NameAttribute> attributes) {
  std::string out;
  for (const auto& [oid, type] : kNamedTypes) AddPart(out, attributes, oid, type);
  // AddPart writes all values of a type at once, so a type seen again must be skipped or its whole
  // part would appear twice.
  std::vector<std::string_view> others;
  for (const crypto::NameAttribute& a : attributes) {
    if (IsNamed(a.oid) || std::find(others.begin(), others.end(), a.oid) != others.end()) continue;
    others.push_back(a.oid);
    AddPart(out, attributes, a.oid, a.oid);
  }
  return out;
}

proto::CertInfo CertInfoOf(crypto::ByteView der) {
  proto::CertInfo info;
  Result<crypto::Certificate> cert = crypto::Certificate::Parse(der);
  if (!cert) return info;
  info.subject = DNText(cert->Subject());
  info.issuer = DNText(cert->Issuer());
  info.not_before = cert->NotBefore();
  info.not_after = cert->NotAfter();
  std::vector<std::string> ips = IPTexts(cert->IPAddresses());
  // DNS names go in first, so addresses are the first to fall to the cap.
  info.sans = proto::CapSANs(cert->DNSNames(), ips);
  return info;
}

proto::TLSInfo Info(const tls::ConnState& state) {
  proto::TLSInfo info;
  info.version = tls::VersionName(state.version);
  info.cipher = !state.cipher.empty() ? state.cipher : fmt::format("0x{:04X}", state.cipher_id);
  info.alpn = state.alpn;
  // Certificates beyond the cap are not even parsed.
  const std::size_t n = std::min(state.peer_chain.size(), proto::kMaxCerts);
  info.certs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) info.certs.push_back(CertInfoOf(state.peer_chain[i]));
  return info;
}

Error Verify(const tls::ConnState& state, std::string_view name,
             const std::optional<tls::Roots>& roots) {
  // This error carries no verifier code, so VerifyError classes it as "invalid".
  if (state.peer_chain.empty()) return errors::New("tls: server sent no certificate");
  return tls::VerifyChain(state.peer_chain, name, roots ? *roots : tls::SystemRoots());
}

std::string LeafSPKI(const tls::ConnState& state) {
  if (state.peer_chain.empty()) return {};
  Result<crypto::SHA256Digest> d = tls::SPKISHA256(state.peer_chain.front());
  if (!d) return {};
  return crypto::Base64RawURLEncode(*d);
}

std::string VerifyError(const Error& err) {
  if (!err) return {};
  // Each class searches the whole error tree before the next is tried, so an unknown authority
  // deep down wins over a name mismatch at the top.
  if (AnyVerifyCode(err, IsUnknownAuthority)) return proto::kVerifyUnknownAuthority;
  if (AnyVerifyCode(err, IsNameMismatch)) return proto::kVerifyNameMismatch;
  if (AnyVerifyCode(err, IsOutOfDate)) return proto::kVerifyExpired;
  return proto::kVerifyInvalid;
}

bool IsNoApplicationProtocol(const Error& err) {
  if (!err) return false;
  if (const tls::AlertError* a = errors::AsOwn<tls::AlertError>(err); a && a->code == 120) {
    return true;
  }
  for (const Error& cause : err.Causes()) {
    if (IsNoApplicationProtocol(cause)) return true;
  }
  return false;
}

}  // namespace velmar::tlsx
