// The connectivity report parser over any bytes: no read outside them, and either one of its two
// errors or a record that holds only what the parser promises.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/androidnet/connectivity.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<androidnet::Network> n = androidnet::ParseConnectivity(in);
  if (!n) {
    bool none = errors::Is(n.error(), androidnet::ErrNoDefault);
    Require(none != errors::Is(n.error(), androidnet::ErrUnrecognized));
    Require(n.error().Message().starts_with("androidnet: "));
    return 0;
  }
  Require(n->net_id > 0);
  Require(!n->interface.empty());
  for (std::string_view word : {std::string_view(n->interface), std::string_view(n->private_dns)}) {
    Require(word.find_first_of(" \t}]\n") == std::string_view::npos);
  }
  Require(n->transport == "wifi" || n->transport == "cellular" || n->transport == "ethernet" ||
          n->transport == "other");
  for (const netip::Addr& a : n->dns) Require(a.IsValid());
  Require(!n->nat64 || n->nat64->IsValid());
  Require(n->private_dns != "null");
  // The same bytes give the same record.
  Result<androidnet::Network> again = androidnet::ParseConnectivity(in);
  Require(again.has_value() && *again == *n);
  return 0;
}
