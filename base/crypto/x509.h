// X.509 certificates: parsing and verification of a server's chain at a given time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/crypto/ecdsa.h"
#include "base/errors/errors.h"

struct x509_st;

namespace velmar::crypto {

// A parsed certificate. Cheap to copy: copies share it.
class Certificate {
 public:
  // A certificate from exactly one DER encoding; trailing bytes fail.
  static Result<Certificate> Parse(ByteView der);

  // The certificate's key when it is an ECDSA P-256 key; otherwise an error.
  Result<ECDSAP256PublicKey> ECDSAP256Key() const;

  x509_st* Get() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

// A set of certificates: the trusted roots, or the intermediates a server sent.
class CertPool {
 public:
  void Add(Certificate cert) { certs_.push_back(std::move(cert)); }
  const std::vector<Certificate>& Certificates() const { return certs_; }

 private:
  std::vector<Certificate> certs_;
};

// What a server's chain is verified against.
struct VerifyOptions {
  // Trusted roots; a chain must end in one of them. Null trusts nothing.
  const CertPool* roots = nullptr;
  // Certificates that may stand between the leaf and a root; null means none.
  const CertPool* intermediates = nullptr;
  // The name the leaf must be valid for; empty skips the name check.
  std::string dns_name;
  // The time at which every certificate of the chain must be valid.
  std::chrono::system_clock::time_point time{};
};

// Verifies that leaf chains up to one of the roots, is valid at the given time and for the given
// name, and may authenticate a TLS server. Fails with "crypto: x509: verify: <reason>".
Error VerifyServerChain(const Certificate& leaf, const VerifyOptions& options);

}  // namespace velmar::crypto
