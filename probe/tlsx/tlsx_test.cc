/*
 * Checks the TLS summary, chain verification and error classes against certificates issued on the
 * spot by test CAs, so names and dates pass through real DER encoding and parsing. Most tests are
 * tables whose "what" text labels a failing case. MakeChain builds long chains for the summary,
 * while the verification test assembles its own with trusted, missing and reordered issuers. The
 * last test runs real handshakes with a local server to tell a received alert from one raised by
 * the client itself.
 */
#include "probe/tlsx/tlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/net/dial.h"
#include "probe/core/failure.h"
#include "testing/certs/certs.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"

namespace velmar::tlsx {
namespace {

using namespace std::chrono_literals;
using testcerts::NameAttr;
using testcerts::StringKind;

Result<crypto::Certificate> Parsed(const testcerts::Cert& c) {
  return crypto::Certificate::Parse(c.DER());
}

// Each subject is issued as a certificate and parsed back before DNText sees it, so the table also
// covers how the string kinds are decoded.
TEST(DNText, OrderMultiValuedRDNsEscapesAndOtherTypes) {
  struct Case {
    std::string what;
    std::vector<NameAttr> subject;
    std::string want;
  };
  // In the e-mail case the hex is the value's whole DER: 16 is the IA5String tag, 03 the length,
  // and 61 40 62 the bytes of "a@b". With two such values each keeps its own tag and length, and
  // the OID is repeated after the plus sign. In the blanks case only the outer blanks of " lead
  // and trail " get a backslash.
  const std::vector<Case> cases = {
      {"the fixed order, not the certificate's",
       {{"C", "US"}, {"O", "Example CA"}, {"CN", "R1"}},
       "CN=R1,O=Example CA,C=US"},
      {"every named type",
       {{"C", "DE"},
        {"ST", "Bayern"},
        {"L", "Munich"},
        {"street", "Main 1"},
        {"postalCode", "80331"},
        {"O", "Org"},
        {"OU", "Unit"},
        {"CN", "name"},
        {"serialNumber", "42"}},
       "SERIALNUMBER=42,CN=name,OU=Unit,O=Org,POSTALCODE=80331,STREET=Main 1,L=Munich,ST=Bayern,"
       "C=DE"},
      {"several values of one type in one part, in certificate order",
       {{"OU", "b"}, {"CN", "x"}, {"OU", "a"}},
       "CN=x,OU=b+OU=a"},
      {"a multi-valued RDN is split by type",
       {{"CN", "x"}, {"OU", "u", StringKind::kUTF8, true}, {"O", "o"}},
       "CN=x,OU=u,O=o"},
      {"each special character", {{"CN", "a,b+c\"d\\e<f>g;h"}}, R"(CN=a\,b\+c\"d\\e\<f\>g\;h)"},
      {"leading number sign and blanks, inner ones stay",
       {{"CN", "#x # y"}, {"O", " lead and trail "}},
       R"(CN=\#x # y,O=\ lead and trail\ )"},
      {"e-mail as dotted OID and the hex of its DER",
       {{"CN", "x"}, {"emailAddress", "a@b", StringKind::kIA5}},
       "CN=x,1.2.840.113549.1.9.1=#1603614062"},
      {"two values of another type",
       {{"emailAddress", "a", StringKind::kIA5}, {"emailAddress", "b", StringKind::kIA5}},
       "1.2.840.113549.1.9.1=#160161+1.2.840.113549.1.9.1=#160162"},
      {"a BMPString value reads as UTF-8",
       {{"L", "Zürich", StringKind::kBMP}, {"CN", "ü", StringKind::kBMP}},
       "CN=ü,L=Zürich"},
      {"a PrintableString value", {{"C", "FR", StringKind::kPrintable}}, "C=FR"},
  };
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  for (const Case& tc : cases) {
    testcerts::CertOptions o;
    o.subject = tc.subject;
    Result<testcerts::Issued> leaf = ca->Issue(o);
    ASSERT_TRUE(leaf) << tc.what << ": " << leaf.error().Message();
    Result<crypto::Certificate> cert = Parsed(leaf->cert);
    ASSERT_TRUE(cert) << tc.what;
    EXPECT_EQ(DNText(cert->Subject()), tc.want) << tc.what;
    // The issuer is the same for every case, as one CA signs them all; a subject that leaked into
    // the issuer would show here.
    EXPECT_EQ(DNText(cert->Issuer()), "CN=Velmar Test Root,O=Velmar Tests") << tc.what;
  }
}

// No attributes means no part and therefore no separator either.
TEST(DNText, EmptyName) { EXPECT_EQ(DNText({}), ""); }

// The bounds go in as Unix seconds and must come back unchanged, also when negative or zero. The
// largest, 253402300799, is the last second of the year 9999.
TEST(CertInfo, ValidityIsSignedSixtyFourBitUnixSeconds) {
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  struct Case {
    std::int64_t from, to;
  };
  // 1901-12-13T20:45:51Z lies one second before what a signed 32-bit time_t holds; 2100-01-01
  // after.
  for (const Case& tc : {Case{-2147483649, 4102444800}, Case{-86400, 0}, Case{0, 253402300799}}) {
    testcerts::CertOptions o;
    o.not_before_unix = tc.from;
    o.not_after_unix = tc.to;
    Result<testcerts::Issued> leaf = ca->Issue(o);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    proto::CertInfo info = CertInfoOf(leaf->cert.DER());
    EXPECT_EQ(info.not_before, tc.from);
    EXPECT_EQ(info.not_after, tc.to);
  }
}

// 150 DNS names and 101 addresses make 251 entries. The cap of 200 keeps all the names and leaves
// room for 50 addresses.
TEST(CertInfo, DNSNamesThenAddressesCutTo200) {
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  testcerts::CertOptions o;
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) o.dns_names.push_back(fmt::format("n{}.example", i));
  for (int i = 0; i < 100; ++i) o.ip_addresses.push_back(fmt::format("10.0.{}.{}", i / 50, i % 50));
  // The IPv6 address goes in front so that it falls within the cap and shows that the
  // certificate's order is kept, with no sorting by family.
  o.ip_addresses.insert(o.ip_addresses.begin(), "2001:db8::1");
  want = o.dns_names;
  want.push_back("2001:db8::1");
  // Index 0 is the IPv6 address already added, so the 49 remaining places start at index 1.
  for (int i = 0; i < 49; ++i) want.push_back(o.ip_addresses[1 + i]);
  Result<testcerts::Issued> leaf = ca->Issue(o);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  proto::CertInfo info = CertInfoOf(leaf->cert.DER());
  EXPECT_EQ(info.sans, want);
  EXPECT_EQ(info.subject, "CN=velmar test,O=Velmar Tests");
}

// The second input is well-formed DER, an empty SEQUENCE, but has none of a certificate's fields.
// Both inputs must give the default record and no error, because Info relies on a record for each
// position.
TEST(CertInfo, AnythingThatIsNoCertificateGivesAnEmptyRecord) {
  for (const crypto::Bytes& der : {crypto::Bytes{}, crypto::Bytes{0x30, 0x00}}) {
    EXPECT_EQ(CertInfoOf(der), proto::CertInfo{});
  }
}

// A chain of n certificates: a leaf and n-1 intermediates above it, leaf first.
struct Chain {
  // The root is held apart and is not in der. The entries of der and subjects with the same index
  // belong to the same certificate.
  testcerts::CA root;
  std::vector<crypto::Bytes> der;
  std::vector<std::string> subjects;
};

// Needs n of at least 1; with 1 the root signs the leaf directly. For n = 3 the root signs Inter
// 1, that signs Inter 2, and that signs the leaf, so the subjects run leaf, Inter 2, Inter 1.
Result<Chain> MakeChain(int n, const testcerts::CertOptions& leaf_options) {
  Result<testcerts::CA> root = testcerts::CA::New();
  if (!root) return Fail(root.error());
  // A copy, since the loop moves issuer down one level each round while the root is still needed
  // for the result.
  testcerts::CA issuer = *root;
  std::vector<testcerts::CA> inters;
  for (int i = 1; i < n; ++i) {
    Result<testcerts::CA> next = issuer.Intermediate(fmt::format("Inter {}", i));
    if (!next) return Fail(next.error());
    issuer = *next;
  }
  Result<testcerts::Issued> leaf = issuer.Issue(leaf_options);
  if (!leaf) return Fail(leaf.error());
  Chain c{
      *root, {leaf->cert.DER()}, {fmt::format("CN={},O=Velmar Tests", leaf_options.common_name)}};
  for (const testcerts::Cert& cert : leaf->chain) c.der.push_back(cert.DER());
  // Counts down because the intermediate made last is the one next to the leaf.
  for (int i = n - 1; i >= 1; --i)
    c.subjects.push_back(fmt::format("CN=Inter {},O=Velmar Tests", i));
  return c;
}

TEST(Info, VersionCipherALPNAndTheFirstTenCertificatesLeafFirst) {
  // Two more certificates than the summary keeps, so the cut is visible.
  Result<Chain> chain = MakeChain(12, testcerts::Localhost());
  ASSERT_TRUE(chain) << chain.error().Message();
  ASSERT_EQ(chain->der.size(), 12u);
  tls::ConnState s;
  s.version = 0x0304;
  s.cipher_id = 0x1301;
  s.cipher = "TLS_AES_128_GCM_SHA256";
  s.peer_chain = chain->der;
  proto::TLSInfo info = Info(s);
  EXPECT_EQ(info.version, "TLS 1.3");
  EXPECT_EQ(info.cipher, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(info.alpn, "");
  // Unset differs from false here: Info makes no statement about verification, and the caller
  // fills in the field.
  EXPECT_FALSE(info.verified.has_value());
  EXPECT_EQ(info.leaf_spki, "");
  ASSERT_EQ(info.certs.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(info.certs[i].subject, chain->subjects[i]) << i;
  EXPECT_EQ(info.certs[0].sans, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  // Subject k is "Inter 12-k" for k from 1, so the tenth certificate is Inter 3 and its issuer
  // Inter 2. That issuer is the eleventh certificate, which the summary no longer holds.
  EXPECT_EQ(info.certs[9].issuer, chain->subjects[10]);
}

// A suite name in the state wins over the id. Without one the id is printed as four upper-case hex
// digits, so 0x00ff becomes "0x00FF" and zero becomes "0x0000". Versions without a name take the
// same form.
TEST(Info, NamesOfCodesWithoutAName) {
  struct Case {
    std::uint16_t version, cipher_id;
    std::string cipher, alpn, want_version, want_cipher;
  };
  const std::vector<Case> cases = {
      {0x0300, 0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", "h2", "SSLv3",
       "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0301, 0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "", "TLS 1.0",
       "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0x7f1c, 0x00ff, "", "x", "0x7F1C", "0x00FF"},
      {0, 0, "", "", "0x0000", "0x0000"},
  };
  for (const Case& tc : cases) {
    tls::ConnState s;
    s.version = tc.version;
    s.cipher_id = tc.cipher_id;
    s.cipher = tc.cipher;
    s.alpn = tc.alpn;
    proto::TLSInfo info = Info(s);
    EXPECT_EQ(info.version, tc.want_version);
    EXPECT_EQ(info.cipher, tc.want_cipher);
    EXPECT_EQ(info.alpn, tc.alpn);
    // No peer chain gives an empty list, not an error.
    EXPECT_TRUE(info.certs.empty());
  }
}

// Every case goes through Verify and then VerifyError, so the table fixes the class that a real
// verifier result ends in, not just the mapping of codes.
TEST(Verify, ClassesOfChains) {
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  Result<testcerts::CA> inter = ca->Intermediate("Inter");
  ASSERT_TRUE(inter);
  tls::Roots roots;
  // AddDER returns an Error, so false means that the root was added.
  ASSERT_FALSE(roots.AddDER(ca->Certificate().DER()));

  // Returns the leaf followed by its intermediates, the order ConnState::peer_chain uses.
  // EXPECT_TRUE is used because ASSERT_TRUE works only in functions that return void.
  auto issued = [](const testcerts::CA& by, testcerts::CertOptions o) {
    Result<testcerts::Issued> r = by.Issue(o);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<crypto::Bytes> der{r->cert.DER()};
    for (const testcerts::Cert& c : r->chain) der.push_back(c.DER());
    return der;
  };
  // Both windows stay an hour away from the present, so a slow test run cannot move a case into
  // another class.
  testcerts::CertOptions future = testcerts::Localhost();
  future.not_before = 1h;
  future.not_after = 2h;
  testcerts::CertOptions expired = testcerts::Localhost();
  expired.not_before = -2h;
  expired.not_after = -1h;
  testcerts::CertOptions other = testcerts::Localhost();
  other.dns_names = {"other.example"};
  other.ip_addresses = {"192.0.2.1"};
  std::vector<crypto::Bytes> two_inters = issued(*inter, testcerts::Localhost());
  Result<testcerts::CA> inter2 = inter->Intermediate("Inter 2");
  ASSERT_TRUE(inter2);
  std::vector<crypto::Bytes> three = issued(*inter2, testcerts::Localhost());
  // The swap below needs both intermediates to be there.
  ASSERT_EQ(three.size(), 3u);
  std::swap(three[1], three[2]);  // intermediates in any order

  // This CA is never added to roots, so its certificate is self-signed and untrusted. The case
  // made from it passes no name, which leaves trust as the only thing that can fail.
  Result<testcerts::CA> self = testcerts::CA::New("Self");
  ASSERT_TRUE(self);

  struct Case {
    std::string what;
    std::vector<crypto::Bytes> chain;
    std::string name;
    bool system_roots;
    std::string want;  // VerifyError class; "" verifies
  };
  // Several cases come in pairs that differ in one input. The leaf for other.example fails against
  // "localhost" but verifies with an empty name, so the mismatch comes from the name check alone.
  // The same leaf of our CA verifies against roots and fails against the system roots. The case
  // with three[0] presents only the leaf, so no path leads from it to the root.
  const std::vector<Case> cases = {
      {"good by name", issued(*ca, testcerts::Localhost()), "localhost", false, ""},
      {"good by address", issued(*ca, testcerts::Localhost()), "127.0.0.1", false, ""},
      {"good by bracketed address", issued(*ca, testcerts::Localhost()), "[::1]", false, ""},
      {"through intermediates", two_inters, "localhost", false, ""},
      {"intermediates out of order", three, "localhost", false, ""},
      {"intermediate missing", {three[0]}, "localhost", false, "unknown_authority"},
      {"self-signed leaf", {self->Certificate().DER()}, "", false, "unknown_authority"},
      {"our CA against the system roots", issued(*ca, testcerts::Localhost()), "localhost", true,
       "unknown_authority"},
      {"another name", issued(*ca, other), "localhost", false, "name_mismatch"},
      {"another address", issued(*ca, other), "127.0.0.1", false, "name_mismatch"},
      {"another name, no name checked", issued(*ca, other), "", false, ""},
      {"not yet valid", issued(*ca, future), "localhost", false, "expired"},
      {"expired", issued(*ca, expired), "localhost", false, "expired"},
      {"a trusted root presented alone", {ca->Certificate().DER()}, "", false, ""},
      {"no certificate", {}, "localhost", false, "invalid"},
  };
  for (const Case& tc : cases) {
    tls::ConnState s;
    s.peer_chain = tc.chain;
    // Left unset, this makes Verify take the system roots.
    std::optional<tls::Roots> r;
    if (!tc.system_roots) r = roots;
    Error err = Verify(s, tc.name, r);
    EXPECT_EQ(VerifyError(err), tc.want) << tc.what << ": " << err.Message();
    // The class alone is not enough: an empty class must go together with an empty error, and any
    // other class with a set one.
    EXPECT_EQ(!err, tc.want.empty()) << tc.what;
  }
  // The table sees only the class "invalid" for a missing certificate, so the message is checked
  // here.
  tls::ConnState none;
  EXPECT_EQ(Verify(none, "localhost", roots).Message(), "tls: server sent no certificate");
}

// Both pairs put the class that should lose in front. Taking the first code found would give
// "name_mismatch" for the first pair and "expired" for the second.
TEST(VerifyError, LooksThroughWrappersInItsOrder) {
  // Builds an error that carries the code as a typed value, which is what the search looks at; the
  // message text plays no part.
  auto code = [](long c) {
    return errors::Typed(tls::VerifyError{c, "x"}, "tls: certificate verification failed: x");
  };
  struct Case {
    std::string what;
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", Error(), ""},
      {"wrapped in a phase", core::InPhase(core::kPhaseTLS, code(X509_V_ERR_CERT_HAS_EXPIRED)),
       "expired"},
      {"unknown authority before a mismatch",
       errors::Wrap(
           {code(X509_V_ERR_HOSTNAME_MISMATCH), code(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)}, "two"),
       "unknown_authority"},
      {"mismatch before expiry",
       errors::Wrap({code(X509_V_ERR_CERT_NOT_YET_VALID), code(X509_V_ERR_IP_ADDRESS_MISMATCH)},
                    "two"),
       "name_mismatch"},
      {"bad key usage", code(X509_V_ERR_INVALID_PURPOSE), "invalid"},
      {"not a CA", code(X509_V_ERR_INVALID_CA), "invalid"},
      {"no verifier code at all", errors::New("tls: something"), "invalid"},
  };
  for (const Case& tc : cases) EXPECT_EQ(VerifyError(tc.err), tc.want) << tc.what;
}

// A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters, and
// padding would make it 44.
TEST(LeafSPKI, Base64URLOfTheLeafKeyDigest) {
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki);
  tls::ConnState s;
  EXPECT_EQ(LeafSPKI(s), "");
  // Two bytes that are no certificate must give the same empty text as an empty chain.
  s.peer_chain = {{0x01, 0x02}};
  EXPECT_EQ(LeafSPKI(s), "");
  // The CA certificate follows the leaf to show that only the first entry counts.
  s.peer_chain = {pki->leaf.cert.DER(), pki->ca.Certificate().DER()};
  std::string got = LeafSPKI(s);
  EXPECT_EQ(got.size(), 43u);
  // The expected digest is taken from the key bytes of the test certificate, not through the
  // function that LeafSPKI calls.
  EXPECT_EQ(got, crypto::Base64RawURLEncode(crypto::SHA256Sum(pki->leaf.cert.SPKIDER())));
}

// The alert must be found through each way of wrapping: Errorf, a phase, a failure, and as the
// second of two causes. Alert 40 has the right type but another code, and the reset has no typed
// value at all.
TEST(IsNoApplicationProtocol, OnlyAReceivedAlert120AnywhereInTheChain) {
  auto alert = [](int code) {
    return errors::Typed(tls::AlertError{code, tls::AlertDescription(code)}, "tls: alert");
  };
  struct Case {
    std::string what;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"none", Error(), false},
      {"bare", alert(120), true},
      {"in a phase and a failure",
       core::Fail(proto::kStatusFailed, proto::kCodeTLSFailed,
                  core::InPhase(core::kPhaseTLS, errors::Errorf("probe: {}", alert(120)))),
       true},
      {"behind another cause", errors::Wrap({errors::New("x"), alert(120)}, "two"), true},
      {"another alert", core::InPhase(core::kPhaseTLS, alert(40)), false},
      {"a reset", errors::New("read: connection reset by peer"), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsNoApplicationProtocol(tc.err), tc.want) << tc.what;
}

// OpenSSL answers this return value with a fatal no_application_protocol alert, which is the alert
// 120 the client then receives.
int RefuseEveryProtocol(SSL*, const unsigned char**, unsigned char*, const unsigned char*,
                        unsigned int, void*) {
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Selects "zz", which the client never offers. The client then refuses the handshake itself, so no
// alert 120 comes from the server.
int PickUnoffered(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
                  unsigned int, void*) {
  // Static because OpenSSL reads the bytes after the callback has returned. The length of 2 leaves
  // out the terminating zero.
  static const unsigned char kProto[] = "zz";
  *out = kProto;
  *outlen = 2;
  return SSL_TLSEXT_ERR_OK;
}

// Both handshakes fail over ALPN, but only in the first does the server send the alert. The second
// shows that a failure found on the client's side is not taken for the server's refusal.
TEST(IsNoApplicationProtocol, AgainstARealServer) {
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki);
  struct Case {
    std::string what;
    SSL_CTX_alpn_select_cb_func select;
    bool want;
  };
  for (const Case& tc : {Case{"server refuses every protocol", RefuseEveryProtocol, true},
                         Case{"server picks what we did not offer", PickUnoffered, false}}) {
    // Both rounds share one server context, so the callback is replaced before each server starts.
    SSL_CTX_set_alpn_select_cb(pki->server.get(), tc.select, nullptr);
    // 1.2: a 1.3 client rejects an unoffered protocol only after the server's flight.
    SSL_CTX_set_max_proto_version(pki->server.get(), TLS1_2_VERSION);
    auto server = testcerts::TLSServer::Start(pki->server.get());
    ASSERT_TRUE(server) << server.error().Message();
    // Limits dialing and handshake together, so that a stalled peer fails the test instead of
    // hanging it.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Result<net::Socket> sock = net::Dialer{}.Dial(
        c, "tcp", netip::AddrPort(*netip::ParseAddr("127.0.0.1"), (*server)->Port()));
    ASSERT_TRUE(sock) << sock.error().Message();
    // The name and roots fit the server's certificate, which leaves the protocol choice as the
    // reason for the failure.
    tls::Config cfg;
    cfg.server_name = "localhost";
    cfg.roots = pki->roots;
    cfg.alpn = {"h2", "http/1.1"};
    // Client runs the handshake before it returns, so the ALPN failure shows up as its error.
    Result<tls::Conn> conn = tls::Client(c, std::move(*sock), cfg);
    ASSERT_FALSE(conn) << tc.what;
    // Adds a phase around the error, so the alert has to be found among the causes and not at the
    // top.
    Error wrapped = core::InPhase(core::kPhaseTLS, conn.error());
    EXPECT_EQ(IsNoApplicationProtocol(wrapped), tc.want) << tc.what << ": " << wrapped.Message();
  }
}

}  // namespace
}  // namespace velmar::tlsx
