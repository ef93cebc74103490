// Texts and codes of the protocol's registries.
#include <openssl/obj_mac.h>
#include <openssl/tls1.h>

#include <array>
#include <utility>

#include "base/tls/internal.h"
#include "base/tls/tls.h"

namespace velmar::tls {

// Codes outside the table come back as four upper-case hex digits, so 0x7f1c gives "0x7F1C" and an
// unknown version stays identifiable in messages.
std::string VersionName(std::uint16_t code) {
  switch (code) {
    case 0x0300:
      return "SSLv3";
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      return fmt::format("0x{:04X}", code);
  }
}

std::string AlertDescription(int code) {
  // The search below compares entry by entry and returns the first match, so it does not depend on
  // the ascending order; a code must still appear only once, or the later text is unreachable.
  static constexpr std::pair<int, const char*> kAlerts[] = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record mac"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {41, "no certificate"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "certificate revoked"},
      {45, "certificate expired"},
      {46, "certificate unknown"},
      {47, "illegal parameter"},
      {48, "unknown ca"},
      {49, "access denied"},
      {50, "decode error"},
      {51, "decrypt error"},
      {60, "export restriction"},
      {70, "protocol version"},
      {71, "insufficient security"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown psk identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  for (const auto& [c, text] : kAlerts) {
    if (c == code) return text;
  }
  // An unlisted number keeps its value in the text: 5 gives "alert 5".
  return fmt::format("alert {}", code);
}

namespace detail {

// Handles two kinds of input: a flagged value that already contains the group's code, and an
// ordinary NID that has to be looked up. The flag is tested first because a flagged value matches
// no table entry and would end up as 0. For example, 0x10011EC has the flag 0x1000000 set, and its
// low 16 bits give 0x11EC, or 4588.
std::uint16_t GroupID(int nid) {
  // OpenSSL reports groups it has no NID for as the code with this flag.
  if ((nid & TLSEXT_nid_unknown) != 0) return static_cast<std::uint16_t>(nid & 0xffff);
  // NIDs are OpenSSL's internal object numbers and bear no relation to the codes sent on the wire,
  // hence an explicit table: NID_X9_62_prime256v1 maps to 23. A group that OpenSSL reports by a
  // real NID needs an entry here, otherwise it is reported as unknown.
  static constexpr std::pair<int, std::uint16_t> kGroups[] = {
      {NID_sect163k1, 1},         {NID_sect163r1, 2},         {NID_sect163r2, 3},
      {NID_sect193r1, 4},         {NID_sect193r2, 5},         {NID_sect233k1, 6},
      {NID_sect233r1, 7},         {NID_sect239k1, 8},         {NID_sect283k1, 9},
      {NID_sect283r1, 10},        {NID_sect409k1, 11},        {NID_sect409r1, 12},
      {NID_sect571k1, 13},        {NID_sect571r1, 14},        {NID_secp160k1, 15},
      {NID_secp160r1, 16},        {NID_secp160r2, 17},        {NID_secp192k1, 18},
      {NID_X9_62_prime192v1, 19}, {NID_secp224k1, 20},        {NID_secp224r1, 21},
      {NID_secp256k1, 22},        {NID_X9_62_prime256v1, 23}, {NID_secp384r1, 24},
      {NID_secp521r1, 25},        {NID_brainpoolP256r1, 26},  {NID_brainpoolP384r1, 27},
      {NID_brainpoolP512r1, 28},  {NID_X25519, 29},           {NID_X448, 30},
      {NID_ffdhe2048, 256},       {NID_ffdhe3072, 257},       {NID_ffdhe4096, 258},
      {NID_ffdhe6144, 259},       {NID_ffdhe8192, 260},
  };
  for (const auto& [n, id] : kGroups) {
    if (n == nid) return id;
  }
  // NID_undef ends here too, since no entry lists it.
  return 0;
}

}  // namespace detail
}  // namespace velmar::tls
