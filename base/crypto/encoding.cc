#include "base/crypto/encoding.h"

#include <array>
#include <cstdint>

#include "base/text/ascii.h"

namespace velmar::crypto {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHex = "0123456789abcdef";

constexpr std::int8_t kBad = -1;

constexpr std::array<std::int8_t, 256> DecodeTable() {
  std::array<std::int8_t, 256> t{};
  t.fill(kBad);
  for (std::size_t i = 0; i < kStd.size(); ++i) {
    t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> kStdDecode = DecodeTable();

std::string Encode(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                      std::uint32_t{data[i + 2]};
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Error IllegalAt(std::size_t offset) {
  return errors::Errorf("crypto: base64: illegal data at input byte {}", offset);
}

using text::HexDigit;

}  // namespace

std::string Base64Encode(ByteView data) { return Encode(data, kStd, true); }

std::string Base64RawURLEncode(ByteView data) { return Encode(data, kURL, false); }

namespace {

// Padded standard base64; check_bits refuses non-zero bits below the last whole byte.
Result<Bytes> DecodePadded(std::string_view text, bool check_bits) {
  if (text.size() % 4 != 0) {
    return Fail(errors::Errorf("crypto: base64: length {} is not a multiple of 4", text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    std::array<std::int8_t, 4> v{};
    // Padding may only fill the last one or two places of the last quantum.
    std::size_t pad = 0;
    if (last && text[q + 3] == '=') pad = text[q + 2] == '=' ? 2 : 1;
    for (std::size_t j = 0; j < 4 - pad; ++j) {
      v[j] = kStdDecode[static_cast<unsigned char>(text[q + j])];
      if (v[j] == kBad) return Fail(IllegalAt(q + j));
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                      (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Bits below the last whole byte must be zero, or several texts would give the same bytes.
    if (check_bits && ((pad == 2 && (v[1] & 0x0f) != 0) || (pad == 1 && (v[2] & 0x03) != 0))) {
      return Fail(IllegalAt(q + 3 - pad));
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace

Result<Bytes> Base64Decode(std::string_view text) { return DecodePadded(text, true); }

Result<Bytes> Base64DecodeLenient(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return DecodePadded(text, false);
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  return DecodePadded(joined, false);
}

Result<Bytes> Base64DecodeCanonical(std::string_view text, std::size_t n) {
  Result<Bytes> out = Base64Decode(text);
  if (!out) return out;
  if (out->size() != n) {
    return Fail(errors::Errorf("crypto: base64: decoded {} bytes, want {}", out->size(), n));
  }
  if (Base64Encode(*out) != text) return Fail(errors::New("crypto: base64: not canonical"));
  return out;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Fail(errors::Errorf("crypto: hex: odd length {}", text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(
          errors::Errorf("crypto: hex: invalid character at input byte {}", hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velmar::crypto
