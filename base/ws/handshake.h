// The opening handshake: the URL, the HTTP/1.1 upgrade request and the check of its answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/tls/stream.h"
#include "base/ws/ws.h"

namespace velmar::ws::internal {

// Where a ws:// or wss:// URL points.
struct Target {
  bool secure = false;
  std::string host;         // without brackets
  std::uint16_t port = 0;   // the scheme's default when the URL has none
  std::string host_header;  // as the Host header carries it
  std::string resource;     // path and query; "/" at least
};

Result<Target> ParseURL(std::string_view url);

// base64(SHA-1(key + the protocol's GUID)).
std::string AcceptKey(std::string_view key);

// Sends the upgrade request and checks the answer. Gives the bytes that came after the answer's
// head (the start of the WebSocket stream).
Result<std::vector<std::uint8_t>> Upgrade(const ctx::Context& c, tls::Stream& stream,
                                          const Target& target, const Options& options);

}  // namespace velmar::ws::internal
