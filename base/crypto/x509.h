// X.509 certificates: parsing and verification of a server's chain at a given time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/crypto/ecdsa.h"
#include "base/errors/errors.h"

struct x509_st;

namespace velmar::crypto {

// One attribute of a distinguished name, in the order the certificate holds them.
struct NameAttribute {
  std::string oid;    // dotted ("2.5.4.3" for the common name)
  std::string value;  // the value as UTF-8; empty when it is no string type or not convertible
  Bytes value_der;    // the DER of the value (tag, length and content)
  int rdn = 0;        // the index of the relative distinguished name it belongs to

  bool operator==(const NameAttribute&) const = default;
};

// A parsed certificate. Cheap to copy: copies share it.
class Certificate {
 public:
  // A certificate from exactly one DER encoding; trailing bytes fail. The certificates parsed
  // most recently are kept by their encoding and shared: OpenSSL 3.0 spends a fraction of a
  // millisecond decoding each one's key, and one handshake's chain is read in turn by the chain
  // check, the pin and the summary.
  static Result<Certificate> Parse(ByteView der);

  // Shares cert, which OpenSSL parsed from der already (a handshake's peer chain), with later
  // Parse calls on the same bytes. Takes a reference of its own; cert must not be changed
  // afterwards.
  static Certificate Share(x509_st* cert, ByteView der);

  // The certificate's key when it is an ECDSA P-256 key; otherwise an error.
  Result<ECDSAP256PublicKey> ECDSAP256Key() const;

  // The subject and issuer names, attribute by attribute.
  std::vector<NameAttribute> Subject() const;
  std::vector<NameAttribute> Issuer() const;

  // The validity bounds in Unix seconds (UTC), negative before 1970; read without a time_t, so
  // dates past 2038 and before 1901 keep their value. 0 when the field cannot be read.
  std::int64_t NotBefore() const;
  std::int64_t NotAfter() const;

  // The DNS names of the subject alternative names, in certificate order.
  std::vector<std::string> DNSNames() const;
  // The IP addresses of the subject alternative names (4 or 16 bytes each), in certificate
  // order; entries of another length are skipped.
  std::vector<Bytes> IPAddresses() const;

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
