// Standard base64 (RFC 4648 section 4, padded) and hexadecimal text forms of bytes.
//
// The base64 decoders are strict so that one byte string has exactly one accepted text: padding is
// required, nothing outside the alphabet (white space included) is accepted, and the unused bits
// of the last character must be zero. Base64DecodeLenient is the one exception.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

namespace velmar::crypto {

// Standard base64 with padding.
std::string Base64Encode(ByteView data);
inline std::string Base64Encode(std::string_view data) { return Base64Encode(AsBytes(data)); }

// URL-safe base64 without padding (RFC 4648 section 5), as used for key pins in results.
std::string Base64RawURLEncode(ByteView data);

// Strict standard base64; fails with "crypto: base64: ..." naming the first offending offset.
Result<Bytes> Base64Decode(std::string_view text);

// The ordinary decoder, for texts that come from the build rather than from outside: padding is
// still required, but carriage returns and line feeds anywhere are skipped and non-zero bits
// below the last whole byte are tolerated. Fails with "crypto: base64: ..." (offsets count the
// text without its line breaks).
Result<Bytes> Base64DecodeLenient(std::string_view text);

// Strict decoding of a text that must hold exactly n bytes in its one canonical form.
Result<Bytes> Base64DecodeCanonical(std::string_view text, std::size_t n);

// Lower-case hexadecimal.
std::string HexEncode(ByteView data);
inline std::string HexEncode(std::string_view data) { return HexEncode(AsBytes(data)); }

// Hexadecimal of either letter case and even length; fails with "crypto: hex: ...".
Result<Bytes> HexDecode(std::string_view text);

}  // namespace velmar::crypto
