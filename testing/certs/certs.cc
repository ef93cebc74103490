/*
 * Builds keys, X.509 certificates, CA chains and OCSP responses in memory with OpenSSL, and hands
 * them out as PEM or DER. CA::New makes a self-signed authority; Issue and Intermediate both go
 * through MakeCert, which fills in the fields, adds extensions and signs last. A CA holds its own
 * certificate, key and intermediates in self_, so each level passes its chain on to what it
 * issues. OpenSSL failures during generation and signing come back as errors carrying the
 * library's message.
 */
#include "testing/certs/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>

namespace velmar::testcerts {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Error OpensslFailure(std::string_view what) {
  // Takes the earliest queued error, nearest the root cause, and drops the rest so that a later
  // failure can't report a stale one. An empty queue gives the plain word, as in "testcerts:
  // serial: failed".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::array<char, 256> text{};
  if (code != 0) ERR_error_string_n(code, text.data(), text.size());
  return errors::Errorf("testcerts: {}: {}", what, code != 0 ? text.data() : "failed");
}

// Copies the bytes out, because data points into the BIO's own buffer and dies with it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Runs an i2d function with a null output pointer, which makes OpenSSL allocate the buffer; it is
// copied and freed here. Failure shows as an empty result, not as an Error, so callers that care
// must test for empty.
template <class F>
crypto::Bytes DER(F&& encode) {
  unsigned char* out = nullptr;
  int n = encode(&out);
  if (n <= 0) return {};
  crypto::Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// Takes over the caller's reference. A null x is accepted, since X509_free ignores null; MakeCert
// tests for it afterwards.
std::shared_ptr<X509> Shared(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

// Builds an extension from OpenSSL's config-style text. The context supplies what "hash" and
// "keyid:always" are computed from, so the subject's public key must be set first and the issuer
// must already carry a subject key identifier.
Error AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3{};
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return OpensslFailure(fmt::format("extension {}={}", OBJ_nid2sn(nid), value));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so ours is freed whether or not the add succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpensslFailure("add extension");
  return {};
}

Error SetSerial(X509* cert) {
  std::array<unsigned char, 8> raw{};
  if (RAND_bytes(raw.data(), raw.size()) != 1) return OpensslFailure("serial");
  // The two masks leave the first byte between 0x01 and 0x7f: 0x80 becomes 0x00 and then 0x01. A
  // set top bit would read as negative in DER, and a zero first byte would shorten the number.
  raw[0] &= 0x7f;  // keep it positive
  raw[0] |= 0x01;  // and of full length
  BIGNUM* bn = BN_bin2bn(raw.data(), raw.size(), nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok ? Error() : OpensslFailure("serial");
}

std::string SanList(const CertOptions& o) {
  std::string out;
  for (const std::string& d : o.dns_names) out += (out.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : o.ip_addresses) out += (out.empty() ? "IP:" : ",IP:") + ip;
  return out;
}

Error AddSubject(X509_NAME* name, const std::vector<NameAttr>& attrs) {
  for (const NameAttr& a : attrs) {
    ASN1_OBJECT* obj = OBJ_txt2obj(a.type.c_str(), 0);
    if (obj == nullptr) return OpensslFailure("subject type " + a.type);
    // A mask of a single type forces that encoding instead of letting OpenSSL choose one. Text the
    // type can't hold, such as an accented letter in an IA5 string, makes the copy below fail.
    unsigned long mask = B_ASN1_UTF8STRING;
    switch (a.kind) {
      case StringKind::kUTF8:
        break;
      case StringKind::kBMP:
        mask = B_ASN1_BMPSTRING;
        break;
      case StringKind::kIA5:
        mask = B_ASN1_IA5STRING;
        break;
      case StringKind::kPrintable:
        mask = B_ASN1_PRINTABLESTRING;
        break;
    }
    ASN1_STRING* str = nullptr;
    int type = ASN1_mbstring_copy(&str, reinterpret_cast<const unsigned char*>(a.value.data()),
                                  static_cast<int>(a.value.size()), MBSTRING_UTF8, mask);
    X509_NAME_ENTRY* entry =
        type < 0 ? nullptr
                 : X509_NAME_ENTRY_create_by_OBJ(nullptr, obj, type, ASN1_STRING_get0_data(str),
                                                 ASN1_STRING_length(str));
    // A set argument of -1 puts the entry into the previous RDN, giving a multi-valued one; 0
    // starts a new RDN. The count check makes same_rdn on the first attribute harmless, as there
    // is no RDN to join. The name keeps its own copy of the entry.
    bool ok = entry != nullptr &&
              X509_NAME_add_entry(name, entry, -1,
                                  a.same_rdn && X509_NAME_entry_count(name) > 0 ? -1 : 0) == 1;
    X509_NAME_ENTRY_free(entry);
    ASN1_STRING_free(str);
    ASN1_OBJECT_free(obj);
    if (!ok) return OpensslFailure("subject " + a.type + "=" + a.value);
  }
  return {};
}

// An extension of a private arc that nobody interprets: an OCTET STRING of n bytes.
Error AddFiller(X509* cert, std::size_t n) {
  ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
  ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
  std::string fill(n, 'f');
  unsigned char* der = nullptr;
  int len = -1;
  if (inner != nullptr &&
      ASN1_OCTET_STRING_set(inner, reinterpret_cast<const unsigned char*>(fill.data()),
                            static_cast<int>(n)) == 1) {
    // The string is encoded to DER first, because an extension's value is itself an OCTET STRING
    // wrapping the DER of its content. The certificate therefore grows by n bytes plus the
    // headers.
    len = i2d_ASN1_OCTET_STRING(inner, &der);
  }
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* ext = nullptr;
  if (obj && value && len > 0 && ASN1_OCTET_STRING_set(value, der, len) == 1) {
    // The 0 marks it non-critical, so verifiers that don't know the extension may ignore it.
    ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
  }
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  OPENSSL_free(der);
  ASN1_OCTET_STRING_free(inner);
  ASN1_OBJECT_free(obj);
  return ok ? Error() : OpensslFailure("filler extension");
}

// Signs a new certificate for key; issuer null means self-signed.
Result<std::shared_ptr<X509>> MakeCert(const CertOptions& o, const Key& key, const Issued* issuer) {
  std::shared_ptr<X509> cert = Shared(X509_new());
  X509* x = cert.get();
  if (x == nullptr || X509_set_version(x, X509_VERSION_3) != 1) return Fail(OpensslFailure("new"));
  if (Error err = SetSerial(x)) return Fail(err);
  std::time_t now = std::time(nullptr);
  // An absolute time wins over the offset from now. Offsets may be negative, which is how
  // Unverifiable gets a window wholly in the past.
  std::time_t from = o.not_before_unix ? *o.not_before_unix : now + o.not_before.count();
  std::time_t to = o.not_after_unix ? *o.not_after_unix : now + o.not_after.count();
  if (ASN1_TIME_set(X509_getm_notBefore(x), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), to) == nullptr) {
    return Fail(OpensslFailure("validity"));
  }
  std::vector<NameAttr> subject = o.subject;
  if (subject.empty()) subject = {{"O", "Velmar Tests"}, {"CN", o.common_name}};
  if (Error err = AddSubject(X509_get_subject_name(x), subject)) return Fail(err);
  // Self-signed means the certificate is its own issuer, so its subject must be filled in before
  // it is copied as the issuer name below.
  X509* issuer_cert = issuer ? issuer->cert.Get() : x;
  EVP_PKEY* signer = issuer ? issuer->key.Get() : key.Get();
  if (X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) != 1 ||
      X509_set_pubkey(x, key.Get()) != 1) {
    return Fail(OpensslFailure("issuer"));
  }
  std::vector<std::pair<int, std::string>> exts;
  if (o.is_ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}};
  } else {
    // RSA leaves also get keyEncipherment, which the RSA key exchange of TLS 1.2 and older uses;
    // EC and Ed25519 keys can't encrypt that way.
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, key.Kind() == KeyKind::kRSA2048
                                ? "critical,digitalSignature,keyEncipherment"
                                : "critical,digitalSignature"},
            {NID_ext_key_usage, "serverAuth,clientAuth"}};
  }
  exts.emplace_back(NID_subject_key_identifier, "hash");
  // Skipped when self-signed; otherwise it ties the certificate to the issuer's subject key
  // identifier, which each certificate made here has.
  if (issuer) exts.emplace_back(NID_authority_key_identifier, "keyid:always");
  if (std::string sans = SanList(o); !sans.empty()) exts.emplace_back(NID_subject_alt_name, sans);
  for (const auto& [nid, value] : exts) {
    if (Error err = AddExtension(x, issuer_cert, nid, value)) return Fail(err);
  }
  if (o.filler_bytes > 0) {
    if (Error err = AddFiller(x, o.filler_bytes)) return Fail(err);
  }
  // Ed25519 signs the message itself, so it takes no digest.
  const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it. The digest follows the signer's key, not the subject's, as the two may differ
  // in kind.
  if (X509_sign(x, signer, md) <= 0) return Fail(OpensslFailure("sign"));
  return cert;
}

}  // namespace

Result<Key> Key::Generate(KeyKind kind) {
  EVP_PKEY* pkey = nullptr;
  switch (kind) {
    case KeyKind::kEcP256:
      pkey = EVP_EC_gen("P-256");
      break;
    case KeyKind::kRSA2048:
      pkey = EVP_RSA_gen(2048);
      break;
    case KeyKind::kEd25519:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (pkey == nullptr) return Fail(OpensslFailure("generate key"));
  Key k;
  // Copies of a Key share this one EVP_PKEY, freed with the last of them.
  k.key_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  k.kind_ = kind;
  return k;
}

// The null cipher and password leave the PEM unencrypted.
std::string Key::PrivatePEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

// i2d_PrivateKey writes the key type's traditional form where it has one, so for EC and RSA these
// bytes are not the PKCS#8 that PrivatePEM wraps.
crypto::Bytes Key::PrivateDER() const {
  return DER([&](unsigned char** out) { return i2d_PrivateKey(key_.get(), out); });
}

std::string Key::PublicPEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(b.get(), key_.get());
  return BioText(b.get());
}

crypto::Bytes Key::PublicDER() const {
  return DER([&](unsigned char** out) { return i2d_PUBKEY(key_.get(), out); });
}

std::string Cert::PEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert_.get());
  return BioText(b.get());
}

crypto::Bytes Cert::DER() const {
  // Qualified because the member DER hides the helper of the same name.
  return testcerts::DER([&](unsigned char** out) { return i2d_X509(cert_.get(), out); });
}

crypto::Bytes Cert::SPKIDER() const {
  return testcerts::DER(
      [&](unsigned char** out) { return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert_.get()), out); });
}

CertOptions Localhost() {
  CertOptions o;
  o.common_name = "localhost";
  o.dns_names = {"localhost"};
  o.ip_addresses = {"127.0.0.1", "::1"};
  return o;
}

// Fails on two counts: the window ended 24 hours ago, and the only DNS name is unrelated to
// localhost.
CertOptions Unverifiable() {
  CertOptions o;
  o.dns_names = {"elsewhere.example"};
  o.not_before = -std::chrono::hours(48);
  o.not_after = -std::chrono::hours(24);
  return o;
}

// Leaf first, then each issuer in turn, the order TLS servers load and send.
std::string Issued::ChainPEM() const {
  std::string out = cert.PEM();
  for (const Cert& c : chain) out += c.PEM();
  return out;
}

Result<CA> CA::New(std::string_view name, KeyKind kind) {
  Result<Key> key = Key::Generate(kind);
  if (!key) return Fail(key.error());
  CertOptions o;
  o.common_name = std::string(name);
  o.is_ca = true;
  o.not_after = std::chrono::hours(24 * 30);
  o.key = kind;
  Result<std::shared_ptr<X509>> cert = MakeCert(o, *key, nullptr);
  if (!cert) return Fail(cert.error());
  CA ca;
  ca.self_ = Issued{Cert(*cert), *key, {}};
  return ca;
}

Result<Issued> CA::Issue(const CertOptions& options) const {
  Result<Key> key = Key::Generate(options.key);
  if (!key) return Fail(key.error());
  Result<std::shared_ptr<X509>> cert = MakeCert(options, *key, &self_);
  if (!cert) return Fail(cert.error());
  Issued out{Cert(*cert), *key, {}};
  // The chain a server sends: this CA when it is an intermediate, then its own intermediates.
  if (!root_) {
    out.chain.push_back(self_.cert);
    out.chain.insert(out.chain.end(), self_.chain.begin(), self_.chain.end());
  }
  return out;
}

Result<CA> CA::Intermediate(std::string_view name, KeyKind kind) const {
  CertOptions o;
  o.common_name = std::string(name);
  o.is_ca = true;
  o.key = kind;
  o.not_after = std::chrono::hours(24 * 30);
  Result<Issued> issued = Issue(o);
  if (!issued) return Fail(issued.error());
  CA ca;
  ca.self_ = *issued;
  // Makes Issue add this CA to the chains it hands out; the copied self_ already holds the
  // intermediates above it.
  ca.root_ = false;
  return ca;
}

// The CA signs the answer itself, with no delegated responder. cert must be one this CA issued,
// since the ID combines cert's issuer name and serial with this CA's key.
Result<crypto::Bytes> CA::OCSPResponse(const Cert& cert, bool revoked) const {
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert.Get(), self_.cert.Get());
  ASN1_TIME* this_update = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next_update = X509_gmtime_adj(nullptr, 24 * 3600);
  // The chain stops at the first failure, so a null from any allocation never reaches the later
  // calls. The answer is valid from an hour ago, which tolerates clock skew, to a day ahead; a
  // revoked one also dates the revocation an hour back.
  bool ok =
      basic && id && this_update && next_update &&
      OCSP_basic_add1_status(
          basic, id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
          revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0, revoked ? this_update : nullptr,
          this_update, next_update) != nullptr &&
      OCSP_basic_sign(basic, self_.cert.Get(), self_.key.Get(), EVP_sha256(), nullptr, 0) == 1;
  OCSP_RESPONSE* resp = ok ? OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic) : nullptr;
  crypto::Bytes der;
  if (resp) der = DER([&](unsigned char** out) { return i2d_OCSP_RESPONSE(resp, out); });
  OCSP_RESPONSE_free(resp);
  OCSP_CERTID_free(id);
  OCSP_BASICRESP_free(basic);
  ASN1_TIME_free(this_update);
  ASN1_TIME_free(next_update);
  // One check covers each failure above, since der stays empty unless signing, wrapping and
  // encoding all worked.
  if (der.empty()) return Fail(OpensslFailure("ocsp response"));
  return der;
}

}  // namespace velmar::testcerts
