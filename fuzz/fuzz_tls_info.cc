// Any bytes as the one certificate a server sent, through Info, LeafSPKI, Verify and the DN text:
// no crash, no read outside the input, and records within their caps.

#include <cstddef>
#include <cstdint>

#include "base/tls/roots.h"
#include "probe/tlsx/tlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  tls::ConnState state;
  state.version = 0x0303;
  state.peer_chain.emplace_back(data, data + size);
  proto::TLSInfo info = tlsx::Info(state);
  if (info.certs.size() != 1) __builtin_trap();
  if (info.certs[0].sans.size() > proto::kMaxSANs) __builtin_trap();
  std::string spki = tlsx::LeafSPKI(state);
  if (!spki.empty() && spki.size() != 43) __builtin_trap();
  // An empty pool: the chain is built and refused without touching the system's roots.
  static const tls::Roots kNone;
  Error err = tlsx::Verify(state, "example.com", kNone);
  if (!err || tlsx::VerifyError(err).empty()) __builtin_trap();
  return 0;
}
