/*
 * Runs tables of accepted and refused texts through ParsePin and ParseDirectAddr. Refusals are
 * matched by prefix, so the rows fix the wording that proto/gateway.cc chooses and leave the tail
 * of a wrapped parser error open. The order of the checks matters to the expected texts, since a
 * pin of the wrong length is reported as such before its alphabet is looked at.
 */
#include "proto/gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"

namespace velmar::proto {
namespace {

TEST(ParsePinTest, Table) {
  // A SHA-256 digest is 32 bytes, so its standard base64 has the 44 characters a pin needs.
  const std::string good = crypto::Base64Encode(crypto::SHA256Sum(std::string_view("key")));
  struct Case {
    std::string pin;
    std::string want_error;  // a prefix of the message; empty: accepted
  };
  // The rows of 44 characters get past the length check. Without padding they decode to 11 * 3 =
  // 33 bytes, with "==" to 10 * 3 + 1 = 31. '-' and '_' belong to the URL-safe alphabet, which
  // standard base64 does not accept.
  const std::vector<Case> cases = {
      {good, ""},
      {std::string(43, 'A'),
       "gwselect: cert pin must be 44 characters of standard base64, got 43 characters"},
      {"", "gwselect: cert pin must be 44 characters of standard base64, got 0 characters"},
      {good + "A",
       "gwselect: cert pin must be 44 characters of standard base64, got 45 characters"},
      {std::string(44, 'A'), "gwselect: cert pin is 33 bytes, want 32"},
      {std::string(42, 'A') + "==", "gwselect: cert pin is 31 bytes, want 32"},
      {std::string(42, 'A') + "-=", "gwselect: cert pin is not standard base64: crypto: base64"},
      {std::string(42, 'A') + "_=", "gwselect: cert pin is not standard base64: crypto: base64"},
      // The last character carries bits beyond the 32 bytes: not the canonical text.
      {std::string(42, 'A') + "B=", "gwselect: cert pin is not standard base64: crypto: base64"},
  };
  for (const Case& tc : cases) {
    velmar::Result<crypto::Bytes> got = ParsePin(tc.pin);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << tc.pin << ": " << got.error().Message();
      EXPECT_EQ(*got, crypto::Base64Decode(tc.pin).value());
      EXPECT_EQ(got->size(), 32u);
    } else {
      ASSERT_FALSE(got) << tc.pin;
      EXPECT_TRUE(got.error().Message().starts_with(tc.want_error))
          << tc.pin << ": " << got.error().Message();
    }
  }
}

TEST(ParseDirectAddrTest, Table) {
  struct Case {
    std::string addr;
    std::string want;  // the parsed form, or a prefix of the error
    bool ok;
  };
  // Port 0 and a zone are valid to the address parser and are refused by the checks after it,
  // hence their complete texts. A host name, a missing port, port 65536 and the empty text fail in
  // the parser, so those rows stop where its message begins.
  const std::vector<Case> cases = {
      {"203.0.113.7:443", "203.0.113.7:443", true},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", true},
      {"127.0.0.1:8443", "127.0.0.1:8443", true},  // no rule on the kind of address
      {"10.0.0.1:65535", "10.0.0.1:65535", true},
      {"203.0.113.7:0", "gwselect: IP-direct address \"203.0.113.7:0\" has port 0", false},
      {"[fe80::1%eth0]:443", "gwselect: IP-direct address \"[fe80::1%eth0]:443\" has an IPv6 zone",
       false},
      {"gw.example:443", "gwselect: invalid IP-direct address \"gw.example:443\": ", false},
      {"203.0.113.7", "gwselect: invalid IP-direct address \"203.0.113.7\": ", false},
      {"203.0.113.7:65536", "gwselect: invalid IP-direct address \"203.0.113.7:65536\": ", false},
      {"", "gwselect: invalid IP-direct address \"\": ", false},
  };
  for (const Case& tc : cases) {
    velmar::Result<netip::AddrPort> got = ParseDirectAddr(tc.addr);
    if (tc.ok) {
      ASSERT_TRUE(got) << tc.addr << ": " << got.error().Message();
      // Comparing the printed form checks address and port together, including the brackets around
      // IPv6.
      EXPECT_EQ(got->ToString(), tc.want);
    } else {
      ASSERT_FALSE(got) << tc.addr;
      EXPECT_TRUE(got.error().Message().starts_with(tc.want))
          << tc.addr << ": " << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace velmar::proto
