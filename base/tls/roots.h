// Trusted root certificates and the verification of a peer chain against them.
//
//   Result<tls::Roots> roots = tls::Roots::System();        // SSL_CERT_FILE / SSL_CERT_DIR
//   if (Error err = roots->AddPEMFile(extra_ca)) ...      // "tls: no certificate in <path>"
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

struct x509_store_st;

namespace velmar::tls {

// A pool of trusted certificates. A value: copies are cheap and independent (adding to one never
// changes another). Const use is safe from many threads at once.
class Roots {
 public:
  // An empty pool, which trusts nothing.
  Roots();

  // The system's roots, read now (and parsed when the pool is first used to verify), the way
  // OpenSSL finds them: the file named by SSL_CERT_FILE
  // (else OpenSSL's default file) and every certificate file in the directories of SSL_CERT_DIR
  // (a colon-separated list; else OpenSSL's default directory). Empty variables count as unset.
  // Every file in a directory is read, whatever its name, so stores named by another hash
  // scheme (Android's) work too. Fails when no certificate was found anywhere.
  static Result<Roots> System();

  // Adds every PEM certificate of the file. A file that cannot be read, or holds no certificate
  // that can be parsed, is an error naming the path; the pool is then unchanged.
  Error AddPEMFile(const std::string& path);

  // Adds every PEM certificate of the text; an error when there is none (origin names the text
  // in that error).
  Error AddPEM(std::string_view pem, std::string_view origin = "PEM data");

  // Adds one DER certificate.
  Error AddDER(crypto::ByteView der);

  // Adds every certificate of other.
  void AddAll(const Roots& other);

  // The number of distinct certificates.
  std::size_t Size() const;

  // The certificates in DER, in the order added.
  std::vector<crypto::Bytes> Certificates() const;

  // The OpenSSL store holding these certificates, built once per pool; shared, not to be
  // modified. Null only when OpenSSL cannot allocate.
  x509_store_st* Store() const;

  // The same pool (a copy of it shares it): lets caches key on a pool without holding it.
  const void* Identity() const { return impl_.get(); }

 private:
  struct Impl;
  Impl& Mutable();

  std::shared_ptr<Impl> impl_;
};

// The system roots, loaded once for the process on first use (an empty pool when none could be
// loaded). Connections without roots of their own use these.
const Roots& SystemRoots();

// A peer chain that did not verify, reachable with errors::As<VerifyError>. code is OpenSSL's
// X509_V_ERR_* value (for example X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_HOSTNAME_MISMATCH,
// X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY); -1 when the peer sent no certificate.
struct VerifyError {
  long code = 0;
  std::string reason;  // OpenSSL's text for code ("certificate has expired")
};

// Verifies a chain as a server presented it (leaf first, DER) against roots, now, for server
// authentication, and against name when it is not empty: a DNS name against the leaf's DNS names
// (wildcards in the leftmost label only, the subject's common name never), an IP literal (also
// in brackets) against its IP addresses. Certificates in roots are trust anchors even when they
// are not self-signed. Gives a VerifyError ("tls: certificate verification failed: ...").
Error VerifyChain(std::span<const crypto::Bytes> chain, std::string_view name, const Roots& roots);

}  // namespace velmar::tls
