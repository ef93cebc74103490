/*
 * Turns OpenSSL's C-style results into the owned values and errors that the rest of base/tls uses.
 * DER becomes an X509Ptr and back, verification codes become a VerifyError, and a server name
 * becomes the host or address check of a verify parameter. Paths where OpenSSL fails also empty
 * the thread's error queue.
 */
#include "base/tls/internal.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/crypto/x509.h"
#include "base/netip/netip.h"

namespace velmar::tls::detail {

std::string TakeOpensslReason(std::string_view fallback) {
  // Peeking yields the oldest queued entry, and must come before the clear that discards it.
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  return fmt::format("OpenSSL error {:#x}", code);
}

X509Ptr ParseDER(crypto::ByteView der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the bytes it consumed, which is what the length check below relies on.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate mean the input is not one certificate.
  if (cert && p != der.data() + der.size()) cert.reset();
  if (!cert) ERR_clear_error();
  return cert;
}

X509Ptr PeerCertificate(crypto::ByteView der) {
  Result<crypto::Certificate> cert = crypto::Certificate::Parse(der);
  if (!cert || X509_up_ref(cert->Get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // The reference taken above belongs to the returned pointer; without it, this pointer and cert
  // would release the same one.
  return X509Ptr(cert->Get());
}

crypto::Bytes ToDER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  // i2d_X509 allocated out because it was null, so the bytes are copied and the buffer freed here.
  crypto::Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Error MakeVerifyError(long code) {
  // Negative codes are this component's own: VerifyChain passes -1 for an empty chain.
  std::string reason = code < 0 ? "the server sent no certificate"
                                : std::string(X509_verify_cert_error_string(code));
  std::string text = fmt::format("tls: certificate verification failed: {}", reason);
  return errors::Typed(VerifyError{code, std::move(reason)}, std::move(text));
}

std::string IPLiteral(std::string_view name) {
  std::string_view s = name;
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Result<netip::Addr> addr = netip::ParseAddr(s);
  if (!addr) return {};
  return addr->WithZone("").ToString();
}

Error SetVerifyName(X509_VERIFY_PARAM* param, std::string_view name) {
  if (name.empty()) return {};
  // Names match the way browsers and most clients match today: subject alternative names only,
  // a wildcard only as a whole leftmost label.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  std::string ip = IPLiteral(name);
  // The host goes in with its length because a string_view need not end in a null byte.
  int ok = ip.empty() ? X509_VERIFY_PARAM_set1_host(param, name.data(), name.size())
                      : X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  if (ok != 1) {
    return errors::Errorf("tls: cannot verify against the name {:?}: {}", name,
                          TakeOpensslReason());
  }
  return {};
}

}  // namespace velmar::tls::detail
