#include "base/crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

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
  altered_sig[sig.size() - 1] ^= 1;
  EXPECT_FALSE(pub->VerifyDigest(altered_digest, sig));
  EXPECT_FALSE(pub->VerifyDigest(digest, altered_sig));
  EXPECT_FALSE(pub->VerifyDigest(digest, SignDigest(other, digest)));
  EXPECT_FALSE(pub->VerifyDigest(digest, {}));
}

TEST(ECDSA, RefusesKeysOfOtherKinds) {
  for (testcerts::KeyKind kind : {testcerts::KeyKind::kRSA2048, testcerts::KeyKind::kEd25519}) {
    testcerts::Key key = testcerts::Key::Generate(kind).value();
    EXPECT_FALSE(ECDSAP256PublicKey::FromSPKIDER(key.PublicDER()));
  }
  Bytes trailing = testcerts::Key::Generate(testcerts::KeyKind::kEcP256).value().PublicDER();
  trailing.push_back(0);
  EXPECT_FALSE(ECDSAP256PublicKey::FromSPKIDER(trailing));
  EXPECT_FALSE(ECDSAP256PublicKey::FromSPKIDER({}));
}

TEST(Certificate, ParseTakesExactlyOneDERCertificate) {
  testcerts::CA ca = testcerts::CA::New().value();
  Bytes der = ca.Certificate().DER();
  EXPECT_TRUE(Certificate::Parse(der));
  der.push_back(0);
  EXPECT_FALSE(Certificate::Parse(der));
  der.resize(der.size() / 2);
  EXPECT_FALSE(Certificate::Parse(der));
  EXPECT_FALSE(Certificate::Parse({}));
}

TEST(Certificate, ECDSAKeyOnlyForP256Certificates) {
  testcerts::CA ec = testcerts::CA::New("ec", testcerts::KeyKind::kEcP256).value();
  testcerts::CA rsa = testcerts::CA::New("rsa", testcerts::KeyKind::kRSA2048).value();
  EXPECT_TRUE(Certificate::Parse(ec.Certificate().DER())->ECDSAP256Key());
  EXPECT_FALSE(Certificate::Parse(rsa.Certificate().DER())->ECDSAP256Key());
}

// A root, an intermediate and a leaf for localhost, parsed.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::CA root_ca = testcerts::CA::New("chain root", testcerts::KeyKind::kRSA2048).value();
    testcerts::CA inter_ca = root_ca.Intermediate("chain intermediate").value();
    testcerts::Issued issued = inter_ca.Issue(testcerts::Localhost()).value();
    root_.Add(Certificate::Parse(root_ca.Certificate().DER()).value());
    inter_.Add(Certificate::Parse(inter_ca.Certificate().DER()).value());
    leaf_ = Certificate::Parse(issued.cert.DER()).value();
  }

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
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (err) {
      EXPECT_TRUE(err.Message().starts_with("crypto: x509: verify: ")) << err.Message();
    }
  }
}

}  // namespace
}  // namespace velmar::crypto
