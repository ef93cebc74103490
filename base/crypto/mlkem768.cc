#include "base/crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

#include "base/crypto/openssl_error.h"
#include "base/crypto/random.h"

namespace velmar::crypto {
namespace {

constexpr std::uint32_t kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;
// ML-KEM-768 uses eta1 = eta2 = 2, so every sampled noise polynomial takes 64 * 2 bytes.
constexpr std::size_t kNoiseBytes = 128;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;             // one polynomial, 12 bits a coefficient
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kC1Bytes = kK * 32 * kDu;     // 960
constexpr std::size_t kC2Bytes = 32 * kDv;          // 128
constexpr std::size_t kHashOffset = kVecBytes + kMLKEM768EncapsulationKeySize;  // H(ek) in dk
constexpr std::size_t kZOffset = kHashOffset + 32;

static_assert(kC1Bytes + kC2Bytes == kMLKEM768CiphertextSize);
static_assert(kZOffset + 32 == kMLKEM768DecapsulationKeySize);
static_assert(kVecBytes + 32 == kMLKEM768EncapsulationKeySize);

// Coefficients are kept reduced, in [0, q).
using Poly = std::array<std::uint16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

constexpr std::uint32_t PowMod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t r = 1;
  for (; exp > 0; --exp) r = r * base % kQ;
  return r;
}

constexpr std::uint32_t BitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the NTT layers, and zeta^(2 BitRev7(i) + 1) for the base multiplication,
// with zeta = 17, the primitive 256th root of unity modulo q.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) {
    g[i] = static_cast<std::uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  }
  return g;
}();

// None of this branches on or divides by secret data: division by the constant q compiles to a
// multiplication, and sums below 2q are reduced by a masked subtraction.
std::uint16_t Mod(std::uint32_t x) { return static_cast<std::uint16_t>(x % kQ); }
std::uint16_t ReduceOnce(std::uint32_t x) {
  const std::uint32_t y = x - kQ;
  return static_cast<std::uint16_t>(y + (kQ & (0u - (y >> 31))));
}
std::uint16_t AddMod(std::uint16_t a, std::uint16_t b) { return ReduceOnce(std::uint32_t{a} + b); }
std::uint16_t SubMod(std::uint16_t a, std::uint16_t b) {
  return ReduceOnce(std::uint32_t{a} + kQ - b);
}
std::uint16_t MulMod(std::uint32_t a, std::uint32_t b) { return Mod(a * b); }

// ---- Hashes (FIPS 202 through OpenSSL) ----

const EVP_MD* Fetch(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    detail::ClearOpensslErrors();
    return fallback;
  }
  return md;
}
const EVP_MD* SHA3_256() {
  static const EVP_MD* md = Fetch("SHA3-256", EVP_sha3_256());
  return md;
}
const EVP_MD* SHA3_512() {
  static const EVP_MD* md = Fetch("SHA3-512", EVP_sha3_512());
  return md;
}
const EVP_MD* Shake128() {
  static const EVP_MD* md = Fetch("SHAKE128", EVP_shake128());
  return md;
}
const EVP_MD* Shake256() {
  static const EVP_MD* md = Fetch("SHAKE256", EVP_shake256());
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest (or, for an extendable-output function, the first out.size() bytes) of the
// concatenated parts. Like SHA-256 elsewhere, hashing only fails when memory runs out.
void Hash(const EVP_MD* md, std::initializer_list<ByteView> parts, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (ok && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    ok = EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else if (ok) {
    unsigned int n = 0;
    ok = static_cast<std::size_t>(EVP_MD_get_size(md)) == out.size() &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1;
  }
  if (!ok) {
    detail::ClearOpensslErrors();
    throw std::bad_alloc();
  }
}

using Seed32 = std::array<std::uint8_t, 32>;

ByteView One(const std::uint8_t& b) { return {&b, 1}; }

// ---- Sampling (FIPS 203 algorithms 7 and 8) ----

// SampleNTT of SHAKE128(rho || j || i). OpenSSL 3.0 cannot squeeze a SHAKE stream piecewise, so
// a longer prefix of the same stream is asked for in the rare case the first is not enough.
Poly SampleNtt(ByteView rho, std::uint8_t j, std::uint8_t i) {
  std::size_t len = 3 * 168;
  for (;;) {
    Bytes buf(len);
    Hash(Shake128(), {rho, One(j), One(i)}, buf);
    Poly a{};
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
    len += 2 * 168;
  }
}

// The matrix A-hat of seed rho, entry [i][j] sampled from rho || j || i.
Matrix ExpandA(ByteView rho) {
  Matrix a{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      a[i][j] = SampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
    }
  }
  return a;
}

// SamplePolyCBD with eta 2 of PRF(seed, n) = SHAKE256(seed || n).
Poly SampleNoise(ByteView seed, std::uint8_t n) {
  std::array<std::uint8_t, kNoiseBytes> buf{};
  Hash(Shake256(), {seed, One(n)}, buf);
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    const unsigned bits = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    const unsigned x = (bits & 1) + ((bits >> 1) & 1);
    const unsigned y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = SubMod(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return f;
}

// ---- Number-theoretic transform (FIPS 203 algorithms 9 to 12) ----

void Ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = MulMod(zeta, f[j + len]);
        f[j + len] = SubMod(f[j], t);
        f[j] = AddMod(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = AddMod(t, f[j + len]);
        f[j + len] = MulMod(zeta, SubMod(f[j + len], t));
      }
    }
  }
  for (std::uint16_t& x : f) x = MulMod(x, 3303);  // 3303 = 128^-1 mod q
}

// acc += a * b in the NTT domain.
void MulAdd(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    const std::uint16_t c0 = Mod(a0 * b0 + std::uint32_t{MulMod(a1, b1)} * kGammas[i]);
    const std::uint16_t c1 = Mod(a0 * b1 + a1 * b0);
    acc[2 * i] = AddMod(acc[2 * i], c0);
    acc[2 * i + 1] = AddMod(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& acc, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = AddMod(acc[i], b[i]);
}

// ---- Encoding and compression (FIPS 203 section 4.2.1, algorithms 5 and 6) ----

// ByteEncode_d: coefficient i takes bits [i d, (i + 1) d), least significant bit first.
void Encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t c : f) {
    acc |= std::uint32_t{c} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d without the reduction modulo q that d = 12 asks for; callers do that (or test it).
Poly Decode(const std::uint8_t* in, int d) {
  Poly f{};
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t& c : f) {
    while (bits < d) {
      acc |= std::uint32_t{*in++} << bits;
      bits += 8;
    }
    c = static_cast<std::uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
  return f;
}

// round(2^d x / q) mod 2^d, as floor((2^d x + (q - 1) / 2) / q) through a multiplication by
// ceil(2^35 / q), which is exact for every numerator below 2^23.
std::uint16_t Compress(std::uint16_t x, int d) {
  const std::uint64_t num = (std::uint64_t{x} << d) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(((num * 10321340) >> 35) & ((1u << d) - 1));
}

// round(q y / 2^d).
std::uint16_t Decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void EncodeVec(const Vec& v, std::uint8_t* out) {
  for (int i = 0; i < kK; ++i) Encode(v[i], 12, out + i * kPolyBytes);
}

// The vector of an encoded key part; false when a coefficient is q or more.
bool DecodeVec(const std::uint8_t* in, Vec& v) {
  std::uint16_t over = 0;
  for (int i = 0; i < kK; ++i) {
    v[i] = Decode(in + i * kPolyBytes, 12);
    for (std::uint16_t& c : v[i]) {
      over |= static_cast<std::uint16_t>(c >= kQ);
      c = Mod(c);
    }
  }
  return over == 0;
}

// ---- K-PKE (FIPS 203 algorithms 13 to 15) ----

// Encrypts message m with randomness r under ek into ct.
void PkeEncrypt(ByteView ek, const Vec& t_hat, ByteView m, ByteView r, std::uint8_t* ct) {
  const Matrix a = ExpandA(ek.subspan(kVecBytes, 32));
  std::uint8_t n = 0;
  Vec y{};
  for (Poly& p : y) p = SampleNoise(r, n++);
  Vec e1{};
  for (Poly& p : e1) p = SampleNoise(r, n++);
  Poly e2 = SampleNoise(r, n++);
  for (Poly& p : y) Ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAdd(u, a[j][i], y[j]);  // the transpose of A-hat
    InverseNtt(u);
    AddTo(u, e1[i]);
    for (std::uint16_t& c : u) c = Compress(c, kDu);
    Encode(u, kDu, ct + i * 32 * kDu);
  }
  Poly v{};
  for (int i = 0; i < kK; ++i) MulAdd(v, t_hat[i], y[i]);
  InverseNtt(v);
  AddTo(v, e2);
  const Poly mu = Decode(m.data(), 1);
  for (int i = 0; i < kN; ++i) {
    v[i] = Compress(AddMod(v[i], Decompress(mu[i], 1)), kDv);
  }
  Encode(v, kDv, ct + kC1Bytes);
  OPENSSL_cleanse(y.data(), sizeof y);
  OPENSSL_cleanse(e1.data(), sizeof e1);
  OPENSSL_cleanse(e2.data(), sizeof e2);
  OPENSSL_cleanse(v.data(), sizeof v);
}

// The message that ct carries under the encoded secret vector dk_pke.
Seed32 PkeDecrypt(const std::uint8_t* dk_pke, ByteView ct) {
  Vec s_hat{};
  DecodeVec(dk_pke, s_hat);
  Poly acc{};
  for (int i = 0; i < kK; ++i) {
    Poly u = Decode(ct.data() + i * 32 * kDu, kDu);
    for (std::uint16_t& c : u) c = Decompress(c, kDu);
    Ntt(u);
    MulAdd(acc, s_hat[i], u);
  }
  InverseNtt(acc);
  Poly w = Decode(ct.data() + kC1Bytes, kDv);
  for (int i = 0; i < kN; ++i) w[i] = Compress(SubMod(Decompress(w[i], kDv), acc[i]), 1);
  Seed32 m{};
  Encode(w, 1, m.data());
  OPENSSL_cleanse(s_hat.data(), sizeof s_hat);
  OPENSSL_cleanse(acc.data(), sizeof acc);
  OPENSSL_cleanse(w.data(), sizeof w);
  return m;
}

Error CheckEncapsulationKey(ByteView ek, Vec& t_hat) {
  if (ek.size() != kMLKEM768EncapsulationKeySize) {
    return errors::Errorf("crypto: ml-kem-768: encapsulation key must be {} bytes, got {}",
                          kMLKEM768EncapsulationKeySize, ek.size());
  }
  if (!DecodeVec(ek.data(), t_hat)) {
    return errors::New("crypto: ml-kem-768: encapsulation key is not reduced modulo q");
  }
  return {};
}

MLKEM768Encapsulation Encapsulate(ByteView ek, const Vec& t_hat, ByteView m) {
  std::array<std::uint8_t, 32> h{};
  Hash(SHA3_256(), {ek}, h);
  std::array<std::uint8_t, 64> kr{};
  Hash(SHA3_512(), {m, h}, kr);
  MLKEM768Encapsulation out;
  std::copy_n(kr.begin(), 32, out.shared_secret.begin());
  PkeEncrypt(ek, t_hat, m, ByteView(kr).subspan(32), out.ciphertext.data());
  OPENSSL_cleanse(kr.data(), kr.size());
  return out;
}

}  // namespace

MLKEM768DecapsulationKey::~MLKEM768DecapsulationKey() { OPENSSL_cleanse(dk_.data(), dk_.size()); }

ByteView MLKEM768DecapsulationKey::EncapsulationKey() const {
  return ByteView(dk_).subspan(kVecBytes, kMLKEM768EncapsulationKeySize);
}

MLKEM768DecapsulationKey MLKEM768KeyFromSeed(MLKEMSeed d, MLKEMSeed z) {
  std::array<std::uint8_t, 64> rho_sigma{};
  const std::uint8_t k = kK;
  Hash(SHA3_512(), {d, One(k)}, rho_sigma);
  const ByteView rho = ByteView(rho_sigma).first(32);
  const ByteView sigma = ByteView(rho_sigma).subspan(32);

  const Matrix a = ExpandA(rho);
  std::uint8_t n = 0;
  Vec s{};
  for (Poly& p : s) p = SampleNoise(sigma, n++);
  Vec e{};
  for (Poly& p : e) p = SampleNoise(sigma, n++);
  for (Poly& p : s) Ntt(p);
  for (Poly& p : e) Ntt(p);
  Vec t{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) MulAdd(t[i], a[i][j], s[j]);
    AddTo(t[i], e[i]);
  }

  MLKEM768DecapsulationKey key;
  std::uint8_t* dk = key.dk_.data();
  EncodeVec(s, dk);
  std::uint8_t* ek = dk + kVecBytes;
  EncodeVec(t, ek);
  std::copy(rho.begin(), rho.end(), ek + kVecBytes);
  Hash(SHA3_256(), {ByteView(ek, kMLKEM768EncapsulationKeySize)},
       std::span<std::uint8_t>(dk + kHashOffset, 32));
  std::copy(z.begin(), z.end(), dk + kZOffset);
  OPENSSL_cleanse(rho_sigma.data(), rho_sigma.size());
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(e.data(), sizeof e);
  return key;
}

Result<MLKEM768DecapsulationKey> MLKEM768GenerateKey() {
  std::array<std::uint8_t, 2 * kMLKEMSeedSize> seeds{};
  if (Error err = RandomBytes(seeds)) return Fail(err);
  const std::span<const std::uint8_t> all(seeds);
  MLKEM768DecapsulationKey key =
      MLKEM768KeyFromSeed(all.first<kMLKEMSeedSize>(), all.last<kMLKEMSeedSize>());
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return key;
}

Result<MLKEM768DecapsulationKey> MLKEM768DecapsulationKeyFromBytes(ByteView dk) {
  if (dk.size() != kMLKEM768DecapsulationKeySize) {
    return Fail(errors::Errorf("crypto: ml-kem-768: decapsulation key must be {} bytes, got {}",
                               kMLKEM768DecapsulationKeySize, dk.size()));
  }
  std::array<std::uint8_t, 32> h{};
  Hash(SHA3_256(), {dk.subspan(kVecBytes, kMLKEM768EncapsulationKeySize)}, h);
  if (!ConstantTimeEqual(h, dk.subspan(kHashOffset, 32))) {
    return Fail(errors::New("crypto: ml-kem-768: decapsulation key fails its hash check"));
  }
  MLKEM768DecapsulationKey key;
  std::copy(dk.begin(), dk.end(), key.dk_.begin());
  return key;
}

Result<MLKEM768Encapsulation> MLKEM768Encapsulate(ByteView ek) {
  Seed32 m{};
  if (Error err = RandomBytes(m)) return Fail(err);
  Result<MLKEM768Encapsulation> out = MLKEM768EncapsulateWith(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

Result<MLKEM768Encapsulation> MLKEM768EncapsulateWith(ByteView ek, MLKEMSeed m) {
  Vec t_hat{};
  if (Error err = CheckEncapsulationKey(ek, t_hat)) return Fail(err);
  return Encapsulate(ek, t_hat, m);
}

Result<MLKEMSharedSecret> MLKEM768Decapsulate(const MLKEM768DecapsulationKey& dk,
                                              ByteView ciphertext) {
  if (ciphertext.size() != kMLKEM768CiphertextSize) {
    return Fail(errors::Errorf("crypto: ml-kem-768: ciphertext must be {} bytes, got {}",
                               kMLKEM768CiphertextSize, ciphertext.size()));
  }
  const ByteView key = dk.Bytes();
  const ByteView ek = key.subspan(kVecBytes, kMLKEM768EncapsulationKeySize);
  Seed32 m = PkeDecrypt(key.data(), ciphertext);
  std::array<std::uint8_t, 64> kr{};
  Hash(SHA3_512(), {m, key.subspan(kHashOffset, 32)}, kr);
  MLKEMSharedSecret rejected{};
  Hash(Shake256(), {key.subspan(kZOffset, 32), ciphertext}, rejected);

  Vec t_hat{};
  DecodeVec(ek.data(), t_hat);
  std::array<std::uint8_t, kMLKEM768CiphertextSize> again{};
  PkeEncrypt(ek, t_hat, m, ByteView(kr).subspan(32), again.data());

  // Choose without a branch on the comparison, which would tell an attacker which way it went.
  const std::uint8_t mask = static_cast<std::uint8_t>(
      -static_cast<int>(CRYPTO_memcmp(again.data(), ciphertext.data(), again.size()) == 0));
  MLKEMSharedSecret out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((kr[i] & mask) | (rejected[i] & ~mask));
  }
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(kr.data(), kr.size());
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return out;
}

}  // namespace velmar::crypto
