/*
 * These tests build throwaway certificate authorities, load them into root pools from DER, PEM
 * files and the environment, and then check which leaf chains verify and which pins match. An
 * Error is true when it holds a failure while a Result is true when it holds a value, so
 * EXPECT_FALSE around an Error-returning call means success. Pool contents are checked in two
 * ways: by count and DER bytes, and by verifying a freshly issued leaf, which also exercises the
 * OpenSSL store. ChainFixture supplies the shared three-authority setup for the chain tests, and
 * its ok flag must be checked before use.
 */
#include "base/tls/roots.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/tls/pin.h"
#include "testing/certs/certs.h"
#include "testing/scoped_env.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::tls {
namespace {

using testcerts::CA;
using testcerts::CertOptions;
using testcerts::Issued;

using testing::ScopedEnv;

// Compares whole DER encodings byte for byte, so a different certificate with the same subject
// name does not count as held.
bool Holds(const Roots& roots, const crypto::Bytes& der) {
  for (const crypto::Bytes& c : roots.Certificates()) {
    if (c == der) return true;
  }
  return false;
}

TEST(Roots, PEMFileAddsEveryCertificateOnce) {
  Result<CA> a = CA::New("A");
  Result<CA> b = CA::New("B");
  ASSERT_TRUE(a && b);
  tempdir::TempDir dir;
  // Other blocks and text around the certificates are normal in bundles.
  std::string bundle = "# bundle\n" + a->Certificate().PEM() + a->PrivateKey().PrivatePEM() +
                       "junk\n" + b->Certificate().PEM() + a->Certificate().PEM();
  Result<std::string> path = dir.Write("bundle.pem", bundle);
  ASSERT_TRUE(path);

  Roots roots;
  ASSERT_FALSE(roots.AddPEMFile(*path));
  // The bundle holds three certificate blocks, A, B and A again, with a private key and loose text
  // between them. A count of 2 shows that the repeat was dropped and the rest skipped.
  EXPECT_EQ(roots.Size(), 2u);
  EXPECT_TRUE(Holds(roots, a->Certificate().DER()));
  EXPECT_TRUE(Holds(roots, b->Certificate().DER()));
}

TEST(Roots, BadPEMFileIsAnErrorNamingItAndChangesNothing) {
  Result<CA> a = CA::New();
  ASSERT_TRUE(a);
  tempdir::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    std::string want;                    // the error text, {} for the path
  };
  std::string broken = a->Certificate().PEM();
  // One character in the middle becomes '!', which is not in the base64 alphabet. The BEGIN and
  // END lines stay intact, so the block is still found but cannot be decoded.
  broken[broken.size() / 2] = '!';
  const std::vector<Case> cases = {
      {"missing.pem", std::nullopt, "tls: read {}: no such file or directory"},
      {"empty.pem", "", "tls: no certificate in {}"},
      {"text.pem", "not a certificate\n", "tls: no certificate in {}"},
      {"key.pem", a->PrivateKey().PrivatePEM(), "tls: no certificate in {}"},
      {"broken.pem", broken, "tls: no certificate in {}"},
  };
  for (const Case& tc : cases) {
    std::string path = dir.Path() + "/" + tc.name;
    if (tc.content) {
      ASSERT_TRUE(dir.Write(tc.name, *tc.content));
    }
    // The pool starts with one certificate, so a failed load that emptied it would show up as size
    // 0 below.
    Roots roots;
    ASSERT_FALSE(roots.AddDER(a->Certificate().DER()));
    Error err = roots.AddPEMFile(path);
    ASSERT_TRUE(err) << tc.name;
    // fmt checks format strings at compile time by default; fmt::runtime is needed because this
    // one comes from the table. The path replaces {}.
    EXPECT_EQ(err.Message(), fmt::format(fmt::runtime(tc.want), path));
    EXPECT_EQ(roots.Size(), 1u) << tc.name;
  }
}

TEST(Roots, CopiesAreIndependent) {
  Result<CA> a = CA::New("A");
  Result<CA> b = CA::New("B");
  ASSERT_TRUE(a && b);
  Roots first;
  ASSERT_FALSE(first.AddDER(a->Certificate().DER()));
  ASSERT_NE(first.Store(), nullptr);  // a store already handed out must not change either
  Roots second = first;
  ASSERT_FALSE(second.AddDER(b->Certificate().DER()));
  EXPECT_EQ(first.Size(), 1u);
  EXPECT_EQ(second.Size(), 2u);

  // The first pool's store still trusts A only.
  Result<Issued> from_b = b->Issue(testcerts::Localhost());
  ASSERT_TRUE(from_b);
  std::vector<crypto::Bytes> chain = {from_b->cert.DER()};
  // The leaf was issued directly by B and is the whole chain, so the pool must supply the issuer.
  // The first pool holds only A and must give an error; the second holds A and B and must not.
  EXPECT_TRUE(VerifyChain(chain, "localhost", first));
  EXPECT_FALSE(VerifyChain(chain, "localhost", second));

  Roots combined;
  combined.AddAll(first);
  combined.AddAll(second);
  // Adding a pool to itself reads and changes the same object. The size goes from 1 (A) to 2 (B is
  // new, A a duplicate) and must stay at 2 here.
  combined.AddAll(combined);
  EXPECT_EQ(combined.Size(), 2u);
}

TEST(Roots, SystemHonoursCertFileAndCertDir) {
  Result<CA> a = CA::New("In the file");
  Result<CA> b = CA::New("In the directory");
  Result<CA> c = CA::New("In the second directory");
  ASSERT_TRUE(a && b && c);
  tempdir::TempDir dir;
  ASSERT_TRUE(dir.Write("file.pem", a->Certificate().PEM()));
  ASSERT_EQ(::mkdir((dir.Path() + "/d1").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.Path() + "/d2").c_str(), 0700), 0);
  // Any file name works, not only OpenSSL's hash names.
  ASSERT_TRUE(dir.Write("d1/some-ca.crt", b->Certificate().PEM()));
  // This file holds no certificate; it must neither fail the load nor add to the count of 3
  // expected below.
  ASSERT_TRUE(dir.Write("d1/README", "not a certificate"));
  ASSERT_TRUE(dir.Write("d2/5ed36f99.0", c->Certificate().PEM()));

  {
    ScopedEnv file("SSL_CERT_FILE", dir.Path() + "/file.pem");
    ScopedEnv dirs("SSL_CERT_DIR", dir.Path() + "/d1:" + dir.Path() + "/d2");
    Result<Roots> roots = Roots::System();
    ASSERT_TRUE(roots) << roots.error().Message();
    EXPECT_EQ(roots->Size(), 3u);
    EXPECT_TRUE(Holds(*roots, a->Certificate().DER()));
    EXPECT_TRUE(Holds(*roots, b->Certificate().DER()));
    EXPECT_TRUE(Holds(*roots, c->Certificate().DER()));
    // Read at once, parsed on first use: chains issued by each of them verify.
    for (const CA* ca : {&*a, &*b, &*c}) {
      Result<Issued> leaf = ca->Issue(testcerts::Localhost());
      ASSERT_TRUE(leaf);
      std::vector<crypto::Bytes> chain = {leaf->cert.DER()};
      EXPECT_FALSE(VerifyChain(chain, "localhost", *roots));
    }
  }
  {
    // A block that claims to be a certificate but is not one costs only itself.
    ASSERT_TRUE(dir.Write(
        "bad.pem",
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + a->Certificate().PEM()));
    // Both variables are set in every block because an unset or empty one falls back to OpenSSL's
    // defaults, which would let the machine's own certificates into the result. The directory
    // named here does not exist, so bad.pem is the only source.
    ScopedEnv file("SSL_CERT_FILE", dir.Path() + "/bad.pem");
    ScopedEnv dirs("SSL_CERT_DIR", dir.Path() + "/nothing-here");
    Result<Roots> roots = Roots::System();
    ASSERT_TRUE(roots) << roots.error().Message();
    Result<Issued> leaf = a->Issue(testcerts::Localhost());
    ASSERT_TRUE(leaf);
    std::vector<crypto::Bytes> chain = {leaf->cert.DER()};
    EXPECT_FALSE(VerifyChain(chain, "localhost", *roots));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", dir.Path() + "/missing.pem");
    ScopedEnv dirs("SSL_CERT_DIR", dir.Path() + "/nothing-here");
    Result<Roots> roots = Roots::System();
    ASSERT_FALSE(roots);
    // With neither source giving a certificate the load fails, and the message must name the file
    // that was tried.
    EXPECT_NE(roots.error().Message().find(dir.Path() + "/missing.pem"), std::string::npos);
  }
}

// Holds a root, an intermediate under it and an unrelated authority, with a pool that trusts the
// root alone. Members initialise in declaration order, so root must stay above inter, whose
// initialiser reads it and takes over its error on failure. Setup results go into ok because
// gtest's ASSERT macros cannot be used in a constructor.
struct ChainFixture {
  Result<CA> root = CA::New("Root");
  Result<CA> inter = root ? root->Intermediate("Intermediate") : Fail(root.error());
  Result<CA> other = CA::New("Other");
  Roots roots;
  bool ok = false;

  ChainFixture() { ok = root && inter && other && !roots.AddDER(root->Certificate().DER()); }

  // Gives the leaf first, then the intermediate unless it is left out to imitate a misconfigured
  // server. An empty result means issuing failed, which callers must tell apart from a
  // deliberately empty chain. Call it only when ok is true, since inter is dereferenced unchecked.
  std::vector<crypto::Bytes> Chain(const CertOptions& o, bool with_intermediate = true) {
    Result<Issued> leaf = inter->Issue(o);
    if (!leaf) return {};
    std::vector<crypto::Bytes> chain = {leaf->cert.DER()};
    if (with_intermediate) chain.push_back(inter->Certificate().DER());
    return chain;
  }
};

TEST(VerifyChain, JudgesChainNameAndTime) {
  ChainFixture f;
  ASSERT_TRUE(f.ok);
  CertOptions expired = testcerts::Localhost();
  // The validity window runs from 48 to 24 hours ago, so it has already closed.
  expired.not_before = -std::chrono::hours(48);
  expired.not_after = -std::chrono::hours(24);
  CertOptions wildcard;
  wildcard.dns_names = {"*.example.test"};
  CertOptions cn_only;
  cn_only.common_name = "cn.example.test";
  Result<Issued> foreign = f.other->Issue(testcerts::Localhost());
  ASSERT_TRUE(foreign);

  struct Case {
    std::string what;
    std::vector<crypto::Bytes> chain;
    std::string name;
    long want;  // X509_V_OK for success
  };
  // The pattern *.example.test covers a.example.test, but b.a.example.test would need the star to
  // span two labels. A missing intermediate and an unknown root share one code, because either way
  // the leaf's issuer cannot be found.
  const std::vector<Case> cases = {
      {"dns name", f.Chain(testcerts::Localhost()), "localhost", X509_V_OK},
      {"no name check", f.Chain(testcerts::Localhost()), "", X509_V_OK},
      {"ipv4", f.Chain(testcerts::Localhost()), "127.0.0.1", X509_V_OK},
      {"bracketed ipv6", f.Chain(testcerts::Localhost()), "[::1]", X509_V_OK},
      {"wildcard", f.Chain(wildcard), "a.example.test", X509_V_OK},
      {"wildcard one label only", f.Chain(wildcard), "b.a.example.test",
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"other name", f.Chain(testcerts::Localhost()), "example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"other ip", f.Chain(testcerts::Localhost()), "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"common name is no name", f.Chain(cn_only), "cn.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", f.Chain(expired), "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"missing intermediate", f.Chain(testcerts::Localhost(), false), "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"unknown root",
       {foreign->cert.DER()},
       "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"no certificate", {}, "localhost", -1},
  };
  for (const Case& tc : cases) {
    // Only the last case means to send nothing. Elsewhere an empty chain is a failed Issue, caught
    // here so that it is not mistaken for a verification result.
    ASSERT_FALSE(tc.what != "no certificate" && tc.chain.empty()) << tc.what;
    Error err = VerifyChain(tc.chain, tc.name, f.roots);
    if (tc.want == X509_V_OK) {
      EXPECT_FALSE(err) << tc.what << ": " << err.Message();
      continue;
    }
    const VerifyError* v = errors::As<VerifyError>(err);
    ASSERT_NE(v, nullptr) << tc.what << ": " << err.Message();
    EXPECT_EQ(v->code, tc.want) << tc.what << ": " << err.Message();
    EXPECT_TRUE(err.Message().starts_with("tls: certificate verification failed: ")) << tc.what;
  }
}

TEST(VerifyChain, AnIntermediateInTheRootsIsAnAnchor) {
  ChainFixture f;
  ASSERT_TRUE(f.ok);
  Roots only_intermediate;
  // The pool lacks the self-signed root and the chain is the leaf alone, so the path can only end
  // at the intermediate. By default OpenSSL insists on reaching a self-signed certificate, so this
  // pins down the wider anchor rule.
  ASSERT_FALSE(only_intermediate.AddDER(f.inter->Certificate().DER()));
  EXPECT_FALSE(VerifyChain(f.Chain(testcerts::Localhost(), false), "localhost", only_intermediate));
}

TEST(Pin, MatchesTheLeafKeyOnly) {
  Result<CA> ca = CA::New();
  ASSERT_TRUE(ca);
  Result<Issued> leaf = ca->Issue(testcerts::Localhost());
  Result<Issued> other = ca->Issue(testcerts::Localhost());
  ASSERT_TRUE(leaf && other);
  // The pin is the SHA-256 of the leaf's public key structure (SPKI), not of the whole
  // certificate. SPKISHA256 must reach the same digest starting from the certificate's DER.
  crypto::SHA256Digest pin = crypto::SHA256Sum(leaf->cert.SPKIDER());
  Result<crypto::SHA256Digest> sum = SPKISHA256(leaf->cert.DER());
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, pin);

  std::vector<crypto::Bytes> chain = {leaf->cert.DER(), ca->Certificate().DER()};
  EXPECT_FALSE(CheckPin(chain, pin));

  // The CA's key further down the chain never matches in the leaf's stead.
  crypto::SHA256Digest ca_pin = crypto::SHA256Sum(ca->Certificate().SPKIDER());
  Error err = CheckPin(chain, ca_pin);
  const PinMismatch* m = errors::As<PinMismatch>(err);
  ASSERT_NE(m, nullptr);
  // A false no_certificate separates a wrong key from a leaf that could not be read, and got
  // carries the digest of the key actually seen.
  EXPECT_FALSE(m->no_certificate);
  EXPECT_EQ(m->got, pin);
  EXPECT_TRUE(err.Message().ends_with(": server key is " + crypto::Base64Encode(pin)))
      << err.Message();

  std::vector<crypto::Bytes> other_chain = {other->cert.DER()};
  // The same authority issued this leaf with the same options, so sharing an issuer and a name is
  // not enough to match.
  EXPECT_TRUE(CheckPin(other_chain, pin));
  // The first 31 of the correct pin's 32 bytes must be refused: a matching prefix is no match.
  EXPECT_TRUE(CheckPin(chain, crypto::ByteView(pin).first(31)));

  // An empty chain, an empty leaf and bytes that are not a certificate must all be reported as no
  // certificate, never as a match.
  for (const std::vector<crypto::Bytes>& bad :
       {std::vector<crypto::Bytes>{}, std::vector<crypto::Bytes>{crypto::Bytes{}},
        std::vector<crypto::Bytes>{crypto::Bytes{0x30, 0x03, 0x02, 0x01, 0x00}}}) {
    Error refused = CheckPin(bad, pin);
    const PinMismatch* none = errors::As<PinMismatch>(refused);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->no_certificate);
  }
}

}  // namespace
}  // namespace velmar::tls
