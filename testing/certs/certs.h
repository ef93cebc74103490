// Certificates and keys for tests, made at test time with OpenSSL: a CA (with intermediates when a
// test needs a chain), leaf certificates for loopback names and addresses, expired or not yet
// valid ones, keys in PEM and DER, and OCSP responses to staple. Nothing here is meant for
// production code.
//
//   Result<testcerts::CA> ca = testcerts::CA::New();
//   Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
//   tempdir::TempDir dir;
//   Result<std::string> path = dir.Write("ca.pem", ca->Certificate().PEM());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"
#include "testing/tempdir/tempdir.h"

// OpenSSL's types, so that users of this header need not include OpenSSL unless they use them.
struct evp_pkey_st;
struct x509_st;

namespace velmar::testcerts {

enum class KeyKind { kEcP256, kRSA2048, kEd25519 };

// A private key (and its public half). Cheap to copy: copies share the key.
class Key {
 public:
  static Result<Key> Generate(KeyKind kind);

  // PKCS#8 private key.
  std::string PrivatePEM() const;
  crypto::Bytes PrivateDER() const;
  // SubjectPublicKeyInfo.
  std::string PublicPEM() const;
  crypto::Bytes PublicDER() const;

  evp_pkey_st* Get() const { return key_.get(); }
  KeyKind Kind() const { return kind_; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
  KeyKind kind_ = KeyKind::kEcP256;
};

// An X.509 certificate. Cheap to copy: copies share the certificate.
class Cert {
 public:
  Cert() = default;
  explicit Cert(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}

  std::string PEM() const;
  crypto::Bytes DER() const;
  // The DER of the certificate's SubjectPublicKeyInfo.
  crypto::Bytes SPKIDER() const;

  x509_st* Get() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

// The ASN.1 string type a subject attribute is written in.
enum class StringKind { kUTF8, kBMP, kIA5, kPrintable };

// One subject attribute: its type by short name ("CN", "OU", "emailAddress") or dotted OID.
struct NameAttr {
  std::string type;
  std::string value;  // UTF-8; converted for kBMP
  StringKind kind = StringKind::kUTF8;
  // Joins the previous attribute's relative distinguished name (a multi-valued RDN).
  bool same_rdn = false;
};

// What a new certificate says about itself.
struct CertOptions {
  std::string common_name = "velmar test";
  // When not empty, the whole subject in this order, instead of O=Velmar Tests and common_name.
  std::vector<NameAttr> subject;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // textual, "127.0.0.1", "::1"
  // Validity, relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  // Absolute validity in Unix seconds instead of the relative one, when set.
  std::optional<std::int64_t> not_before_unix;
  std::optional<std::int64_t> not_after_unix;
  // A private, non-critical extension of about this many bytes, to make a large certificate.
  std::size_t filler_bytes = 0;
  KeyKind key = KeyKind::kEcP256;
  // An issuing certificate (basic constraints CA, key usage keyCertSign) instead of a leaf.
  bool is_ca = false;
};

// A leaf for "localhost", 127.0.0.1 and ::1.
CertOptions Localhost();

// A leaf that verification refuses whatever the roots: for "elsewhere.example" only, and expired
// a day ago. For tests where the key alone (a pin) has to decide.
CertOptions Unverifiable();

// A certificate with its key and the intermediates between it and the root (nearest first, the
// root itself not included).
struct Issued {
  Cert cert;
  Key key;
  std::vector<Cert> chain;

  // The certificate followed by its intermediates, as a server presents them.
  std::string ChainPEM() const;
};

// A certificate authority. Cheap to copy.
class CA {
 public:
  // A self-signed root.
  static Result<CA> New(std::string_view name = "Velmar Test Root",
                        KeyKind kind = KeyKind::kEcP256);

  // A certificate signed by this CA.
  Result<Issued> Issue(const CertOptions& options) const;

  // An intermediate CA signed by this one; what it issues carries it in its chain.
  Result<CA> Intermediate(std::string_view name, KeyKind kind = KeyKind::kEcP256) const;

  // A successful OCSP response that declares cert good (or revoked), signed by this CA.
  Result<crypto::Bytes> OCSPResponse(const Cert& cert, bool revoked = false) const;

  const Cert& Certificate() const { return self_.cert; }
  const Key& PrivateKey() const { return self_.key; }

 private:
  Issued self_;
  bool root_ = true;
};

// Tests written before testing/tempdir name it here; it is the same class.
using tempdir::TempDir;

}  // namespace velmar::testcerts
