// The built-in release keys: the root of release trust and the key meant to follow it, fixed as
// texts when the executable is built (VELMAR_RELEASE_KEY, VELMAR_NEXT_RELEASE_KEY).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/errors/errors.h"

namespace velmar::keys {

// A key from a build text: white space at both ends removed, then ordinary padded standard
// base64 (line breaks inside skipped, leftover bits tolerated: the text comes from the build,
// not from outside). Fails with "keys: release key: %w" or "keys: release key: %d bytes, want 32".
Result<crypto::PublicKey> ParseReleaseKey(std::string_view text);

// The built-in release key; none when the build has none or its text does not parse.
std::optional<crypto::PublicKey> ReleasePublicKey();

// The fingerprint of the built-in next release key: "" when the build has none, "invalid" when
// its text does not parse, which matches no key and so stops every key change from the root.
std::string NextReleaseKeyFingerprint();

// The same two for a given text.
std::optional<crypto::PublicKey> ReleasePublicKeyFrom(std::string_view text);
std::string NextReleaseKeyFingerprintFrom(std::string_view text);

}  // namespace velmar::keys
