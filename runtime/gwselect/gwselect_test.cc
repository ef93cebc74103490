/*
 * Checks the TLS settings chosen for named and pinned candidates, then the pin check by itself,
 * without opening a connection. The first tests compare the returned config with the base, field
 * by field or by address. The fixture issues real certificates and passes hand-made chains
 * straight to the callback, so each rejection can be matched to its message.
 */
#include "runtime/gwselect/gwselect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "proto/gateway.h"
#include "runtime/gwselect/internal.h"
#include "testing/certs/certs.h"

namespace velmar::gwselect {
namespace {

using std::chrono_literals::operator""h;

// Builds a pin the way PinCheck compares it: SHA-256 over the certificate's DER public key info,
// then Base64. Two certificates with the same key would therefore share a pin.
std::string PinOf(const testcerts::Cert& cert) {
  return crypto::Base64Encode(crypto::SHA256Sum(cert.SPKIDER()));
}

TEST(TLSForTest, NamedCandidateGetsTheBaseItself) {
  tls::Config base_cfg;
  base_cfg.server_name = "center.example";
  auto base = std::make_shared<const tls::Config>(base_cfg);
  Candidate named{.id = "gw1", .url = "wss://gw1.example/v1/ws"};
  Result<std::shared_ptr<const tls::Config>> got = TLSFor(base, named);
  ASSERT_TRUE(got);
  // Comparing addresses shows that the base is handed back itself, which an equal copy would not
  // satisfy.
  EXPECT_EQ(got->get(), base.get());

  Result<std::shared_ptr<const tls::Config>> fresh = TLSFor(nullptr, named);
  ASSERT_TRUE(fresh);
  ASSERT_NE(*fresh, nullptr);
  EXPECT_EQ((*fresh)->verify, tls::VerifyMode::kRoots);
  EXPECT_EQ((*fresh)->min_version, tls::Version::kTLS12);
}

TEST(TLSForTest, PinnedCandidateGetsAPinOnlyCopy) {
  int base_hook_calls = 0;
  tls::Config base_cfg;
  base_cfg.server_name = "gw1.example";
  base_cfg.verify_name = "gw1.example";
  // Both bounds start at TLS 1.2, so the later checks prove that each one is raised. Raising only
  // the minimum would leave an empty range, from 1.3 up to 1.2.
  base_cfg.min_version = tls::Version::kTLS12;
  base_cfg.max_version = tls::Version::kTLS12;
  base_cfg.alpn = {"http/1.1"};
  base_cfg.verify_callback = [&](const tls::ConnState&) {
    ++base_hook_calls;
    return Error();
  };
  auto base = std::make_shared<const tls::Config>(base_cfg);
  // Any SHA-256 digest has the form of a pin, so no certificate is needed here.
  const crypto::SHA256Digest key = crypto::SHA256Sum(std::string_view("gateway key"));
  Candidate pinned{
      .id = "gw1", .url = "wss://203.0.113.7:443/v1/ws", .pin = crypto::Base64Encode(key)};

  Result<std::shared_ptr<const tls::Config>> got = TLSFor(base, pinned);
  ASSERT_TRUE(got) << got.error().Message();
  const tls::Config& cfg = **got;
  EXPECT_NE(&cfg, base.get());
  EXPECT_EQ(cfg.server_name, "");
  EXPECT_EQ(cfg.verify_name, "");
  EXPECT_EQ(cfg.min_version, tls::Version::kTLS13);
  EXPECT_EQ(cfg.max_version, tls::Version::kTLS13);
  EXPECT_EQ(cfg.verify, tls::VerifyMode::kCustom);
  EXPECT_EQ(cfg.alpn, base_cfg.alpn);
  ASSERT_TRUE(cfg.verify_callback);
  // The hook in place is the pin check, not the base's hook.
  EXPECT_TRUE(errors::Is(cfg.verify_callback(tls::ConnState{}), ErrPinMismatch));
  // A copied config brings the base's callback along; zero calls show it was replaced and not
  // chained.
  EXPECT_EQ(base_hook_calls, 0);

  EXPECT_EQ(base->server_name, "gw1.example");
  EXPECT_EQ(base->min_version, tls::Version::kTLS12);
  EXPECT_EQ(base->verify, tls::VerifyMode::kRoots);

  Result<std::shared_ptr<const tls::Config>> no_base = TLSFor(nullptr, pinned);
  ASSERT_TRUE(no_base);
  EXPECT_EQ((*no_base)->verify, tls::VerifyMode::kCustom);
  EXPECT_EQ((*no_base)->min_version, tls::Version::kTLS13);
}

TEST(TLSForTest, BadPinGivesTheParseError) {
  Candidate pinned{.id = "gw1", .url = "wss://203.0.113.7:443/v1/ws", .pin = "short"};
  Result<std::shared_ptr<const tls::Config>> got = TLSFor(nullptr, pinned);
  ASSERT_FALSE(got);
  // The parser's message must come through unchanged, with nothing wrapped around it.
  EXPECT_EQ(got.error().Message(), proto::ParsePin("short").error().Message());
}

class PinCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testcerts::CA> ca = testcerts::CA::New();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    Result<testcerts::Issued> leaf = ca_.Issue(testcerts::Unverifiable());
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
    Result<testcerts::Issued> other = ca_.Issue(testcerts::Localhost());
    ASSERT_TRUE(other);
    other_ = *other;
  }

  // Sends the pin through its text form and ParsePin, as a listed gateway's pin would go, then
  // runs the callback on a state that holds nothing but the given chain.
  static Error Check(const testcerts::Cert& pinned, std::vector<crypto::Bytes> chain) {
    tls::VerifyCallback check = detail::PinCheck(proto::ParsePin(PinOf(pinned)).value());
    tls::ConnState state;
    state.peer_chain = std::move(chain);
    return check(state);
  }

  testcerts::CA ca_;
  testcerts::Issued leaf_;
  testcerts::Issued other_;
};

TEST_F(PinCheckTest, LeafKeyAloneDecides) {
  // Expired, wrongly named and followed by an unrelated certificate: the leaf's key matches.
  EXPECT_FALSE(Check(leaf_.cert, {leaf_.cert.DER(), other_.cert.DER()}));
  // The pinned key further down the chain does not count.
  Error err = Check(leaf_.cert, {other_.cert.DER(), leaf_.cert.DER()});
  ASSERT_TRUE(errors::Is(err, ErrPinMismatch)) << err.Message();
  EXPECT_EQ(err.Message(), ErrPinMismatch.Message() + ": server key is " + PinOf(other_.cert));
}

TEST_F(PinCheckTest, NoCertificate) {
  // An empty chain and a chain whose first entry has no bytes must give the same message.
  for (const std::vector<crypto::Bytes>& chain :
       {std::vector<crypto::Bytes>{}, std::vector<crypto::Bytes>{crypto::Bytes{}}}) {
    Error err = Check(leaf_.cert, chain);
    ASSERT_TRUE(errors::Is(err, ErrPinMismatch));
    EXPECT_EQ(err.Message(), ErrPinMismatch.Message() + ": the server presented no certificate");
  }
  // Bytes that do not parse as a certificate take the unreadable branch, which must still count as
  // a pin mismatch.
  Error junk = Check(leaf_.cert, {crypto::Bytes{0x30, 0x03, 0x01, 0x02, 0x03}});
  EXPECT_TRUE(errors::Is(junk, ErrPinMismatch)) << junk.Message();
}

}  // namespace
}  // namespace velmar::gwselect
