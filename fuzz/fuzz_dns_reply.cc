// DNS replies off the wire. Besides memory errors it traps when a reply that unpacks gives more
// records than the section cap, a record without an owner name, a referral zone that is not
// fully qualified, or glue of the other family.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "netguard/guard.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/message.h"

namespace velmar::dnsprobe {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Refuses every address, so the check walks the whole of both sections up to its first refusal.
class Refuse final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    return netguard::Blocked("", addr, "private");
  }
};

class Allow final : public netguard::Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

}  // namespace
}  // namespace velmar::dnsprobe

// ldns 1.8.3 itself loses about 100 bytes on some replies it refuses (an additional section
// whose OPT record is cut); leaks allocated inside ldns are not this code's to find. Our own
// handling of ldns objects is checked for leaks by the unit tests under the sanitizers.
extern "C" const char* __lsan_default_suppressions() { return "leak:libldns.so"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar;
  using namespace velmar::dnsprobe;
  Result<Packet> p = Unpack(std::span<const std::uint8_t>(data, size));
  if (!p) {
    Require(p.error().Message().starts_with("dnsprobe: "));
    return 0;
  }
  const ldns_pkt* reply = p->get();
  Require(!Rcode(reply).empty());
  for (const ldns_rr_list* list :
       {ldns_pkt_answer(reply), ldns_pkt_authority(reply), ldns_pkt_additional(reply)}) {
    std::vector<proto::DNSRecord> recs = Records(list);
    Require(recs.size() <= proto::kMaxSectionRecords);
    for (const proto::DNSRecord& r : recs) Require(!r.name.empty());
  }
  Refuse refuse;
  Allow allow;
  errors::Ignore(LocalAnswer(refuse, reply));
  errors::Ignore(LocalAnswer(allow, reply));
  for (const char* zone : {".", "zz."}) {
    Referral ref = ReferralOf(reply, zone, "www.ex.zz.");
    Require(ref.zone.empty() || ref.zone.ends_with('.'));
    for (netguard::Family family : {0, 6}) {
      Env env{.family = family};
      for (const netip::AddrPort& g : Glue(reply, ref.ns, env)) {
        Require(g.Addr().Is6() == (family == 6) && g.Port() == 53);
      }
    }
  }
  return 0;
}
