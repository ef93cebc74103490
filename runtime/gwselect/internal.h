// Pieces of gwselect that its tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock/clock.h"
#include "base/crypto/bytes.h"
#include "base/ctx/ctx.h"
#include "base/tls/tls.h"
#include "runtime/gwselect/gwselect.h"

namespace velmar::gwselect::detail {

// The connection-verification hook for a pinned gateway.
tls::VerifyCallback PinCheck(crypto::Bytes pin);

// One timed try: TCP dial to host and port, then the TLS handshake with cfg, both within timeout.
using HandshakeFunc =
    std::function<Measurement(const ctx::Context& c, std::string_view host, std::uint16_t port,
                              const tls::Config& cfg, std::chrono::nanoseconds timeout)>;

// The real try, timed on clk.
Measurement Handshake(const ctx::Context& c, std::string_view host, std::uint16_t port,
                      const tls::Config& cfg, std::chrono::nanoseconds timeout,
                      const clock::Clock& clk);

// TLSProber with its tries made by handshake.
Prober ProberWith(std::shared_ptr<const tls::Config> base, int tries,
                  std::chrono::nanoseconds per_try, HandshakeFunc handshake);

}  // namespace velmar::gwselect::detail
