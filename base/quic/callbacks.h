// The ngtcp2 client callbacks every client of ours shares: ngtcp2's crypto helpers (GnuTLS),
// randomness from the system's source and new connection IDs. The caller adds its own
// stream and handshake callbacks to the copy it gets.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace velmar::quic {

ngtcp2_callbacks ClientCallbacks();

}  // namespace velmar::quic
