// Keys made at run time and the signed links and revocations of test chains, shared by the keys
// tests, the benchmark and the fuzzer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/crypto/encoding.h"
#include "keys/chain.h"

namespace velmar::keys::fixture {

struct Signer {
  crypto::PrivateKey priv;
  crypto::PublicKey pub;
  std::string text;  // EncodeKey(pub)
  std::string fp;    // Fingerprint(pub)
};

inline Signer FromPrivate(const crypto::PrivateKey& priv) {
  Signer s{.priv = priv, .pub = priv.Public(), .text = {}, .fp = {}};
  s.text = EncodeKey(s.pub);
  s.fp = Fingerprint(s.pub);
  return s;
}

// A fresh key, or a fixed one from a seed byte (for the fuzzer's reproducible root).
inline Signer NewSigner() {
  auto k = crypto::GenerateKey();
  if (!k) std::abort();
  return FromPrivate(*k);
}
inline Signer SeededSigner(std::uint8_t seed) {
  auto k = crypto::PrivateKeyFromSeed(crypto::Bytes(32, seed));
  if (!k) std::abort();
  return FromPrivate(*k);
}

inline std::string Sign(const Signer& s, std::string_view msg) {
  auto sig = crypto::Sign(s.priv, msg);
  if (!sig) std::abort();
  return crypto::Base64Encode(crypto::ByteView(*sig));
}

// A link from one key to another, signed by both over its text as written.
inline Link MakeLink(const Signer& from, const Signer& to, int64_t seq, std::string next = "",
                     int64_t old_until = 0) {
  Link l{.seq = seq,
         .from = from.text,
         .to = to.text,
         .next = std::move(next),
         .old_until = old_until,
         .sig_old = {},
         .sig_new = {}};
  std::string msg = LinkMessage(l);
  l.sig_old = Sign(from, msg);
  l.sig_new = Sign(to, msg);
  return l;
}

// The same with the texts given (for key texts that are not canonical), signed by both keys.
inline Link MakeLinkTexts(const Signer& from, std::string from_text, const Signer& to,
                          std::string to_text, int64_t seq) {
  Link l{.seq = seq,
         .from = std::move(from_text),
         .to = std::move(to_text),
         .next = {},
         .old_until = 0,
         .sig_old = {},
         .sig_new = {}};
  std::string msg = LinkMessage(l);
  l.sig_old = Sign(from, msg);
  l.sig_new = Sign(to, msg);
  return l;
}

inline Revocation MakeRevocation(const Signer& key, const Signer& by) {
  return Revocation{.key = key.text, .by = by.text, .sig = Sign(by, RevokeMessage(key.text))};
}

}  // namespace velmar::keys::fixture
