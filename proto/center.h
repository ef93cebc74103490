// The records of the center's HTTP interface: registration and the bootstrap (which is also the
// cache file bootstrap.json).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "proto/messages.h"
#include "proto/vocab.h"

namespace velmar::proto {

// The body of the registration request.
struct RegisterRequest {
  std::string token{};       // install token
  std::string public_key{};  // standard base64 of the 32-byte Ed25519 public key
  std::string agent_version{};
  Platform platform{};
  std::string os{};
  Arch arch{};
};

inline auto JSONFields(const RegisterRequest*) {
  using json::Field;
  return std::tuple{Field("token", &RegisterRequest::token),
                    Field("public_key", &RegisterRequest::public_key),
                    Field("agent_version", &RegisterRequest::agent_version),
                    Field("platform", &RegisterRequest::platform),
                    Field("os", &RegisterRequest::os),
                    Field("arch", &RegisterRequest::arch)};
}

// The center's answer to the registration.
struct RegisterResponse {
  std::string node_id{};
};

inline auto JSONFields(const RegisterResponse*) {
  return std::tuple{json::Field("node_id", &RegisterResponse::node_id)};
}

// One gateway of the bootstrap's list.
struct GatewayInfo {
  std::string id{};
  std::string url{};  // the gateway's wss URL
  std::string region{};
  std::vector<std::string> addrs{};  // IP-direct addresses "ip:port"
  std::string cert_pin{};            // standard base64 of the SHA-256 of the certificate's key

  bool operator==(const GatewayInfo&) const = default;
};

inline auto JSONFields(const GatewayInfo*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("id", &GatewayInfo::id), Field("url", &GatewayInfo::url),
                    Field("region", &GatewayInfo::region),
                    Field("addrs", &GatewayInfo::addrs, kOmitEmpty),
                    Field("cert_pin", &GatewayInfo::cert_pin, kOmitEmpty)};
}

// The center's bootstrap answer.
struct Bootstrap {
  std::vector<GatewayInfo> gateways{};
  std::string fallback_url{};
  std::string min_agent_version{};
  std::optional<Upgrade> upgrade{};

  bool operator==(const Bootstrap&) const = default;
};

inline auto JSONFields(const Bootstrap*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("gateways", &Bootstrap::gateways, json::kEmptyAsArray),
                    Field("fallback_url", &Bootstrap::fallback_url),
                    Field("min_agent_version", &Bootstrap::min_agent_version, kOmitEmpty),
                    Field("upgrade", &Bootstrap::upgrade, kOmitEmpty)};
}

// A copy of b as the cache file stores it: an absent gateway list is an empty list (which the
// field table already writes as []), so a cache never holds null under "gateways".
Bootstrap Normalized(const Bootstrap& b);

}  // namespace velmar::proto
