/*
 * Tests ECDSA P-256 verification, certificate parsing with its accessors, and the verification of
 * server chains. Keys and certificates are generated at run time by testcerts and mostly reach the
 * code under test as DER, as they would from outside. The alternative name tests build their
 * extension directly with OpenSSL to get entries of unusual lengths.
 */
#include "base/crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/ecdsa.h"
#include "base/crypto/sha256.h"
#include "testing/certs/certs.h"

namespace velmar::crypto {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// An ECDSA signature over digest (not hashed again) with key.
Bytes SignDigest(const testcerts::Key& key, ByteView digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.Get(), nullptr), EVP_PKEY_CTX_free);
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  // The first call, without a buffer, only asks for the largest possible size. A DER signature is
  // often shorter, so the second call updates n and the buffer is cut to it; leftover bytes would
  // spoil the encoding.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()), 1);
  Bytes sig(n);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()), 1);
  sig.resize(n);
  return sig;
}

TEST(ECDSA, VerifiesDigestSignaturesOfItsKeyOnly) {
  testcerts::Key key = testcerts::Key::Generate(testcerts::KeyKind::kEcP256).value();
  testcerts::Key other = testcerts::Key::Generate(testcerts::KeyKind::kEcP256).value();
  Result<ECDSAP256PublicKey> pub = ECDSAP256PublicKey::FromSPKIDER(key.PublicDER());
  ASSERT_TRUE(pub) << pub.error().Message();
  const SHA256Digest digest = SHA256Sum("signed text");
  const Bytes sig = SignDigest(key, digest);
  EXPECT_TRUE(pub->VerifyDigest(digest, sig));

  SHA256Digest altered_digest = digest;
  altered_digest[5] ^= 1;
  Bytes altered_sig = sig;
  // The last byte belongs to the second number of the signature. Flipping its lowest bit leaves
  // the DER well formed, so the refusal comes from the signature check and not from decoding.
  altered_sig[sig.size() - 1] ^= 1;
  EXPECT_FALSE(pub->VerifyDigest(altered_digest, sig));
  EXPECT_FALSE(pub->VerifyDigest(digest, altered_sig));
  // A genuine signature over the same digest, but made with another key.
  EXPECT_FALSE(pub->VerifyDigest(digest, SignDigest(other, digest)));
  EXPECT_FALSE(pub->VerifyDigest(digest, {}));
}

TEST(ECDSA, RefusesKeysOfOtherKinds) {
  for (testcerts::KeyKind kind : {testcerts::KeyKind::kRSA2048, testcerts::KeyKind::kEd25519}) {
    testcerts::Key key = testcerts::Key::Generate(kind).value();
    EXPECT_FALSE(ECDSAP256PublicKey::FromSPKIDER(key.PublicDER()));
  }
  // A valid key with one extra byte: the decoder has to insist on using up its whole input.
  Bytes trailing = testcerts::Key::Generate(testcerts::KeyKind::kEcP256).value().PublicDER();
  trailing.push_back(0);
  EXPECT_FALSE(ECDSAP256PublicKey::FromSPKIDER(trailing));
  EXPECT_FALSE(ECDSAP256PublicKey::FromSPKIDER({}));
}

TEST(Certificate, ParseTakesExactlyOneDERCertificate) {
  testcerts::CA ca = testcerts::CA::New().value();
  Bytes der = ca.Certificate().DER();
  EXPECT_TRUE(Certificate::Parse(der));
  // The intact encoding was just parsed and may be cached. One byte more must not be answered from
  // there.
  der.push_back(0);
  EXPECT_FALSE(Certificate::Parse(der));
  // Half of the bytes end inside the certificate, which covers truncated input.
  der.resize(der.size() / 2);
  EXPECT_FALSE(Certificate::Parse(der));
  EXPECT_FALSE(Certificate::Parse({}));
}

// Parse keeps recent certificates by their bytes: whatever it kept or dropped, each encoding
// must give back its own certificate, also among ones of equal length.
TEST(Certificate, ParseGivesEachEncodingItsOwnCertificate) {
  std::vector<Bytes> ders;
  // More than the 32 entries the cache holds, so the rounds below meet both kept and dropped
  // certificates.
  for (int i = 0; i < 48; ++i) {
    // The two-digit number keeps the names equally long, so the encodings tend to have equal
    // lengths and differ only in content.
    ders.push_back(testcerts::CA::New(fmt::format("ca-{:02}", i)).value().Certificate().DER());
  }
  auto cn = [](const Certificate& c) {
    for (const NameAttribute& a : c.Subject()) {
      if (a.oid == "2.5.4.3") return a.value;
    }
    return std::string();
  };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < ders.size(); ++k) {
      // The middle round runs backwards. Going forwards each time would miss on every lookup,
      // because each entry is dropped before its turn comes again. With the cache to itself, round
      // 0 leaves 16 to 47, round 1 hits those and then reloads 15 to 0, and round 2 hits 0 to 31
      // before it misses.
      const std::size_t i = round == 1 ? ders.size() - 1 - k : k;
      Result<Certificate> c = Certificate::Parse(ders[i]);
      ASSERT_TRUE(c) << i;
      EXPECT_EQ(cn(*c), fmt::format("ca-{:02}", i)) << "round " << round;
    }
  }
}

TEST(Certificate, ECDSAKeyOnlyForP256Certificates) {
  testcerts::CA ec = testcerts::CA::New("ec", testcerts::KeyKind::kEcP256).value();
  testcerts::CA rsa = testcerts::CA::New("rsa", testcerts::KeyKind::kRSA2048).value();
  // Both certificates parse; only asking for the key tells them apart.
  EXPECT_TRUE(Certificate::Parse(ec.Certificate().DER())->ECDSAP256Key());
  EXPECT_FALSE(Certificate::Parse(rsa.Certificate().DER())->ECDSAP256Key());
}

// A root, an intermediate and a leaf for localhost, parsed.
class ChainTest : public ::testing::Test {
 protected:
  // The leaf is signed by the intermediate, not by the root, so neither pool is enough without the
  // other. The parsed certificates are built from DER and outlive the local authorities.
  void SetUp() override {
    testcerts::CA root_ca = testcerts::CA::New("chain root", testcerts::KeyKind::kRSA2048).value();
    testcerts::CA inter_ca = root_ca.Intermediate("chain intermediate").value();
    testcerts::Issued issued = inter_ca.Issue(testcerts::Localhost()).value();
    root_.Add(Certificate::Parse(root_ca.Certificate().DER()).value());
    inter_.Add(Certificate::Parse(inter_ca.Certificate().DER()).value());
    leaf_ = Certificate::Parse(issued.cert.DER()).value();
  }

  // empty_ is a pool without certificates, which the tests use beside the null pointer that stands
  // for no pool at all.
  CertPool root_, inter_, empty_;
  Certificate leaf_;
};

TEST_F(ChainTest, VerifiesOnlyACompleteChainForTheNameAtAValidTime) {
  const system_clock::time_point now = system_clock::now();
  struct Case {
    const char* name;
    VerifyOptions options;
    bool ok;
  };
  // The fields are roots, intermediates, name and time. The "intermediate as root" case fails
  // because an intermediate is not self-signed and OpenSSL by default does not end a chain at such
  // a certificate. The shifts of 400 days rely on the chain's validity reaching less far than that
  // in both directions.
  const Case cases[] = {
      {"complete", {&root_, &inter_, "localhost", now}, true},
      {"no name check", {&root_, &inter_, "", now}, true},
      {"other name", {&root_, &inter_, "example.invalid", now}, false},
      {"expired", {&root_, &inter_, "localhost", now + hours(24 * 400)}, false},
      {"not yet valid", {&root_, &inter_, "localhost", now - hours(24 * 400)}, false},
      {"intermediate missing", {&root_, &empty_, "localhost", now}, false},
      {"root untrusted", {&empty_, &inter_, "localhost", now}, false},
      {"intermediate as root", {&inter_, nullptr, "localhost", now}, false},
      {"no pools", {nullptr, nullptr, "localhost", now}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = VerifyServerChain(leaf_, c.options);
    // An Error is true when it holds a failure, so !err means the chain was accepted.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (err) {
      EXPECT_TRUE(err.Message().starts_with("crypto: x509: verify: ")) << err.Message();
    }
  }
}

// A certificate of ca whose alternative names are exactly names (built by hand, so that entries
// a certificate tool would refuse can be made), signed again by ca.
Bytes WithSANs(const testcerts::CA& ca, GENERAL_NAMES* names) {
  // Takes ownership of names and frees it once the extension has been encoded into the
  // certificate.
  Result<testcerts::Issued> leaf = ca.Issue(testcerts::CertOptions{});
  EXPECT_TRUE(leaf);
  X509* x = leaf->cert.Get();
  // ADD_REPLACE overwrites an alternative names extension that is already there and adds one
  // otherwise, so no second one appears beside it.
  EXPECT_EQ(X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE), 1);
  // Extensions are part of the signed content, so signing has to come after the change.
  EXPECT_GT(X509_sign(x, ca.PrivateKey().Get(), EVP_sha256()), 0);
  GENERAL_NAMES_free(names);
  return leaf->cert.DER();
}

GENERAL_NAME* Name(int type, std::string_view bytes) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  // Addresses are octet strings, while the DNS, email and URI names used here are IA5 strings.
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
  // set0 hands s over to g, so only g needs freeing, and the list it is pushed onto does that.
  GENERAL_NAME_set0_value(g, type, s);
  return g;
}

TEST(Certificate, NamesInOrderAndOnlyAddressesOfFourOrSixteenBytes) {
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  sk_GENERAL_NAME_push(names, Name(GEN_DNS, "b.example"));
  // The explicit length is needed because the literal contains zero bytes: without it the string
  // would end after 0a.
  sk_GENERAL_NAME_push(names, Name(GEN_IPADD, std::string("\x0a\x00\x00\x01", 4)));
  sk_GENERAL_NAME_push(names, Name(GEN_EMAIL, "x@y.example"));
  // Five bytes here and none in the last entry are neither IPv4 nor IPv6 lengths, so both must be
  // skipped without disturbing the others.
  sk_GENERAL_NAME_push(names, Name(GEN_IPADD, std::string("\x0a\x00\x00\x01\x05", 5)));
  sk_GENERAL_NAME_push(names, Name(GEN_DNS, "a.example"));
  sk_GENERAL_NAME_push(names, Name(GEN_IPADD, std::string(16, '\x01')));
  sk_GENERAL_NAME_push(names, Name(GEN_URI, "https://u.example/"));
  sk_GENERAL_NAME_push(names, Name(GEN_IPADD, ""));
  Result<Certificate> cert = Certificate::Parse(WithSANs(*ca, names));
  ASSERT_TRUE(cert) << cert.error().Message();
  // "b.example" before "a.example" shows that the names are not sorted.
  EXPECT_EQ(cert->DNSNames(), (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(cert->IPAddresses(), (std::vector<Bytes>{{10, 0, 0, 1}, Bytes(16, 1)}));
}

TEST(Certificate, NameAttributesWithTheirDERAndRDN) {
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  testcerts::CertOptions o;
  // The true on OU joins it to the CN before it, giving one name part with two attributes,
  // followed by the email address on its own.
  o.subject = {{"CN", "é"},
               {"OU", "u", testcerts::StringKind::kPrintable, true},
               {"emailAddress", "a@b", testcerts::StringKind::kIA5}};
  Result<testcerts::Issued> leaf = ca->Issue(o);
  ASSERT_TRUE(leaf);
  Result<Certificate> cert = Certificate::Parse(leaf->cert.DER());
  ASSERT_TRUE(cert);
  // DER orders the members of a multi-valued RDN by their encoding: OU before CN here.
  const std::vector<NameAttribute> want = {
      {"2.5.4.11", "u", {0x13, 0x01, 'u'}, 0},
      {"2.5.4.3", "é", {0x0c, 0x02, 0xc3, 0xa9}, 0},
      {"1.2.840.113549.1.9.1", "a@b", {0x16, 0x03, 'a', '@', 'b'}, 1},
  };
  const std::vector<NameAttribute> got = cert->Subject();
  // Stops the test on a size mismatch, since the loop indexes both lists.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].oid, want[i].oid) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].value_der, want[i].value_der) << i;
    EXPECT_EQ(got[i].rdn, want[i].rdn) << i;
  }
  EXPECT_EQ(cert->Issuer().size(), 2u);
  // A default Certificate holds no X509 object; the accessors must notice that before they call
  // OpenSSL.
  EXPECT_EQ(Certificate().Subject(), std::vector<NameAttribute>{});
  EXPECT_EQ(Certificate().NotAfter(), 0);
}

}  // namespace
}  // namespace velmar::crypto
