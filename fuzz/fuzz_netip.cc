// Address, prefix and address:port texts. Besides memory errors it traps when a parsed value
// does not print back to a text that parses to an equal value, or its printed form is not stable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/netip/netip.h"

namespace velmar::netip {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckAddr(std::string_view in) {
  Result<Addr> a = ParseAddr(in);
  if (!a) {
    Require(a.error().Message().starts_with("netip: "));
    return;
  }
  Require(a->IsValid());
  std::string text = a->ToString();
  Result<Addr> back = ParseAddr(text);
  Require(back.has_value() && *back == *a && back->ToString() == text);
  // The allocation-free writer gives the same text, less the zone.
  char buf[Addr::kMaxText];
  std::string_view plain(buf, static_cast<size_t>(a->WriteText(buf) - buf));
  Require(text.starts_with(plain) && (text.size() == plain.size() || text[plain.size()] == '%'));
}

void CheckPrefix(std::string_view in) {
  Result<Prefix> p = ParsePrefix(in);
  if (!p) {
    Require(p.error().Message().starts_with("netip: "));
    return;
  }
  Require(p->IsValid());
  Result<Prefix> back = ParsePrefix(p->ToString());
  Require(back.has_value() && *back == *p);
  Prefix masked = p->Masked();
  Require(masked.Bits() == p->Bits() && masked.Contains(p->Addr()) && p->Overlaps(masked));
  Require(masked.Masked() == masked);
}

void CheckAddrPort(std::string_view in) {
  Result<AddrPort> ap = ParseAddrPort(in);
  if (!ap) {
    Require(ap.error().Message().starts_with("netip: "));
    return;
  }
  Require(ap->IsValid());
  Result<AddrPort> back = ParseAddrPort(ap->ToString());
  Require(back.has_value() && *back == *ap);
}

}  // namespace
}  // namespace velmar::netip

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velmar::netip::CheckAddr(in);
  velmar::netip::CheckPrefix(in);
  velmar::netip::CheckAddrPort(in);
  return 0;
}
