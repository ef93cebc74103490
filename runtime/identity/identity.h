// The node's identity: an Ed25519 key created on the first start and the node id that the center
// assigns at registration, both kept in identity.json in the configuration directory.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/errors/errors.h"

namespace velmar::identity {

// The file's name inside the configuration directory.
inline constexpr std::string_view kFileName = "identity.json";

struct Identity {
  // The center's id of this node; empty until registration has succeeded.
  std::string node_id;
  // The 32-byte seed followed by the 32-byte public key. A secret: never logged or shown.
  crypto::PrivateKey key;

  // The 32-byte public key in standard base64 with padding (44 characters), as registration
  // sends it.
  std::string PublicKeyBase64() const;

  // The Ed25519 signature of message under key, for the signed texts of the gateway link.
  Result<crypto::Ed25519Signature> Sign(crypto::ByteView message) const;
  Result<crypto::Ed25519Signature> Sign(std::string_view message) const;
};

// 2 to 40 ASCII letters or digits.
bool ValidNodeID(std::string_view id);

// Loads dir/identity.json, or creates the directory (mode 0700) and a new key when the file does
// not exist. A corrupt file is reported and never replaced; a file readable by group or others
// is narrowed to 0600.
Result<Identity> LoadOrCreate(const std::string& dir);

// Stores a valid node id in dir/identity.json and gives the identity carrying it. An invalid id
// gives "identity: invalid node ID %q" and writes nothing.
Result<Identity> WithNodeID(const Identity& id, const std::string& dir, std::string_view node_id);

}  // namespace velmar::identity
