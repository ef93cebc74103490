// Address sets compiled to masked integers, so that the guard's per-address checks are a few
// integer compares (internal to this component).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/netip/netip.h"

namespace velmar::netguard::detail {

struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  bool operator==(const U128&) const = default;
  U128 operator&(const U128& o) const { return {hi & o.hi, lo & o.lo}; }
};

// The 16 bytes of an address (IPv4 in its mapped form) as a number.
inline U128 Bits(const netip::Addr& a) {
  const auto& b = a.As16();
  U128 v;
  std::memcpy(&v.hi, b.data(), 8);
  std::memcpy(&v.lo, b.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    v.hi = std::byteswap(v.hi);
    v.lo = std::byteswap(v.lo);
  }
  return v;
}

// The mask of the first bits bits of 128.
inline U128 Mask(int bits) {
  U128 m;
  m.hi = bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
  m.lo = bits <= 64 ? 0 : bits >= 128 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (128 - bits);
  return m;
}

// Prefixes with the meaning of netip::Prefix::Contains: the address must be of the prefix's
// family (an IPv4 prefix never holds an IPv4-mapped address) and have no zone.
class PrefixSet {
 public:
  PrefixSet() = default;
  explicit PrefixSet(std::span<const netip::Prefix> prefixes) {
    for (const netip::Prefix& p : prefixes) {
      if (!p.IsValid()) continue;
      bool is4 = p.Addr().Is4();
      U128 mask = Mask(p.Bits() + (is4 ? 96 : 0));
      entries_.push_back({Bits(p.Addr()) & mask, mask, is4});
    }
  }

  bool Contains(const netip::Addr& a) const {
    if (!a.IsValid() || !a.Zone().empty()) return false;
    return Contains(Bits(a), a.Is4());
  }
  bool Contains(const U128& bits, bool is4) const {
    for (const Entry& e : entries_) {
      if (e.is4 == is4 && (bits & e.mask) == e.net) return true;
    }
    return false;
  }

 private:
  struct Entry {
    U128 net;
    U128 mask;
    bool is4;
  };
  std::vector<Entry> entries_;
};

// Addresses compared with their zones dropped; an address that has a zone equals none of them.
class AddrSet {
 public:
  AddrSet() = default;
  explicit AddrSet(std::span<const netip::Addr> addrs) {
    for (const netip::Addr& a : addrs) {
      if (a.IsValid()) entries_.push_back({Bits(a), a.Is4()});
    }
  }

  bool Contains(const netip::Addr& a) const {
    if (!a.IsValid() || !a.Zone().empty()) return false;
    return Contains(Bits(a), a.Is4());
  }
  bool Contains(const U128& bits, bool is4) const {
    for (const Entry& e : entries_) {
      if (e.is4 == is4 && e.bits == bits) return true;
    }
    return false;
  }

 private:
  struct Entry {
    U128 bits;
    bool is4;
  };
  std::vector<Entry> entries_;
};

}  // namespace velmar::netguard::detail
