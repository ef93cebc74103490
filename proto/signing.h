// The texts the agent signs with its node key (login, gateway RTT probe) and the release order
// text it verifies with a release key; the syntax of node ids and gateway nonces; the field
// checks of an upgrade order.
//
// A signed text is lines joined by "\n" without a final one. Its first line is a context tag, so
// that a signature made for one purpose never verifies for another. All functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/errors/errors.h"
#include "proto/messages.h"
#include "proto/vocab.h"

namespace velmar::proto {

// Context tags, the first line of each signed text.
inline constexpr std::string_view kAuthTag = "vlm-auth-v1";
inline constexpr std::string_view kProbeAuthTag = "vlm-rtt-probe-v1";
inline constexpr std::string_view kUpgradeTag = "vlm-upgrade-v1";

// The largest release an upgrade order may announce (64 MiB).
inline constexpr int64_t kMaxUpgradeSize = 67108864;
// The longest download URL an upgrade order may carry.
inline constexpr std::size_t kMaxUpgradeURLBytes = 2048;

// 1..64 bytes of ASCII letters, digits, "_" and "-": node ids and task ids.
bool ValidID(std::string_view s);

// 1..160 bytes of ASCII letters, digits, "_", "-" and ".".
bool ValidNonce(std::string_view s);

// The login text: tag, node id, nonce. Built as given; SignAuth checks the parts first.
std::string AuthMessage(std::string_view node_id, std::string_view nonce);

// The gateway RTT probe text: tag, node id, nonce.
std::string ProbeAuthMessage(std::string_view node_id, std::string_view nonce);

// The standard base64 (88 characters) of the node key's signature over the login text, or the
// empty string, meaning a refusal to sign, when the node id fails ValidID or the nonce
// ValidNonce.
std::string SignAuth(const crypto::PrivateKey& node_key, std::string_view node_id,
                     std::string_view nonce);

// SignAuth over the gateway RTT probe text.
std::string SignProbeAuth(const crypto::PrivateKey& node_key, std::string_view node_id,
                          std::string_view nonce);

// The gateway id of a nonce of the form "<number>.<gateway id>.<rest>": the whole passes
// ValidNonce, the number is 1..15 digits and above 0, the gateway id 2..40 ASCII letters and
// digits, the rest non-empty without a further dot. Nothing for any other form.
std::optional<std::string> ParseNonce(std::string_view nonce);

// The upgrade text: tag, version, channel, platform, arch, sha256, size in decimal. Platform and
// arch are those of the agent checking the order; url, signature and rollback are not signed.
std::string UpgradeMessage(const Upgrade& order, const Platform& platform, const Arch& arch);

// The field checks of an upgrade order; the first failure as a ParamError. A rollback order
// needs only a valid version.
Error ValidateUpgrade(const Upgrade& order);

// True only when order is not a rollback, release_key is 32 bytes, ValidateUpgrade passes, the
// platform and arch are known ones, the signature is the strict standard base64 of 64 bytes and
// it verifies under release_key over UpgradeMessage(order, platform, arch).
bool VerifyUpgrade(crypto::ByteView release_key, const Upgrade& order, const Platform& platform,
                   const Arch& arch);

}  // namespace velmar::proto
