/*
 * Parses, classifies, compares, hashes and prints IP addresses, prefixes and address-with-port
 * pairs. The public parsers all go through ParseAny, which hands the text to Parse4 or Parse6 and
 * passes back a reason that each caller wraps with its own input. An IPv4 address sits in the last
 * four of 16 bytes behind the mapped prefix, so its bytes equal those of its IPv4-mapped IPv6 form
 * and only the kind tells them apart. Code that matches raw bytes must therefore check the family
 * separately and add 96 to an IPv4 bit count.
 */
#include "base/netip/netip.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/text/ascii.h"
#include "base/text/quote.h"

namespace velmar::netip {

// Address texts come from outside: a long one must not make a long message.
using text::QuoteShort;

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

using text::HexDigit;

// The parsers give a reason text (nullptr on success) so that each public parser can word the
// error for its own input without building intermediate error values.
using Reason = const char*;

// Each dot closes a field and the end of the text closes the fourth. out needs room for four bytes
// and may be partly written when a reason is returned.
Reason Parse4(std::string_view s, std::uint8_t* out) {
  int part = 0;
  int value = 0;
  int digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // A further digit while the value is still 0 means the field began with 0: "0" passes, "01"
      // and "00" do not.
      if (digits > 0 && value == 0) return "IPv4 field has a leading zero";
      value = value * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so value never exceeds 2559 and a long run of digits cannot
      // overflow.
      if (value > 255) return "IPv4 field has a value above 255";
    } else if (c == '.') {
      if (digits == 0) return "IPv4 field must have at least one digit";
      if (part == 3) return "IPv4 address has more than four fields";
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (c == '%') {
      return "IPv4 address cannot have a zone";
    } else {
      return "unexpected character in IPv4 address";
    }
  }
  // Catches a text that ends in a dot, such as "1.2.3.".
  if (digits == 0) return "IPv4 field must have at least one digit";
  if (part != 3) return "IPv4 address has fewer than four fields";
  out[3] = static_cast<std::uint8_t>(value);
  return nullptr;
}

// Fills ip from the left and remembers where "::" stood; the gap is opened at the end, once the
// number of bytes is known. zone becomes a view into the caller's text and is left untouched when
// there is no '%'.
Reason Parse6(std::string_view s, std::array<std::uint8_t, 16>& ip, std::string_view& zone) {
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return "zone must not be empty";
  }
  ip = {};
  int ellipsis = -1;  // byte offset where "::" stands
  int i = 0;          // bytes filled
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return nullptr;
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned group = 0;
    for (; off < s.size(); ++off) {
      int d = HexDigit(s[off]);
      if (d < 0) break;
      // Reached only by a fifth hex digit, so group stays within 16 bits.
      if (off == 4) return "IPv6 group has more than four hex digits";
      group = group << 4 | static_cast<unsigned>(d);
    }
    if (off == 0) return "IPv6 group must have at least one hex digit";

    if (off < s.size() && s[off] == '.') {
      // What was read as a hex group is the first field of a dotted IPv4 tail.
      if (ellipsis < 0 && i != 12) return "embedded IPv4 address must replace the last two groups";
      // Parse4 writes four bytes at i, which would run past the array from 14 on.
      if (i > 12) return "no room for an embedded IPv4 address";
      if (Reason r = Parse4(s, ip.data() + i)) return r;
      i += 4;
      s = {};
      break;
    }

    ip[i] = static_cast<std::uint8_t>(group >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(group);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character in IPv6 address";
    // Also guarantees that a character is left for the test of s[0] after the colon is removed.
    if (s.size() == 1) return "IPv6 address ends in a single colon";
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return "IPv6 address has more than one \"::\"";
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // All 16 bytes are filled but text remains, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return "trailing characters after IPv6 address";
  if (i < 16) {
    if (ellipsis < 0) return "IPv6 address has fewer than eight groups";
    int n = 16 - i;
    // Moves the bytes read after "::" to the end and clears the gap. For "1:2::3", i is 6 and
    // ellipsis 4: bytes 4 and 5 go to 14 and 15, then bytes 4 to 13 become zero. Copying backward
    // keeps this right when source and target overlap.
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.end());
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return "\"::\" must stand for at least one group of zeros";
  }
  return nullptr;
}

Reason ParseAny(std::string_view s, Addr& out) {
  if (s.empty()) return "empty text";
  for (char c : s) {
    if (c == '.') {
      std::array<std::uint8_t, 4> b{};
      if (Reason r = Parse4(s, b.data())) return r;
      out = Addr::From4(b);
      return nullptr;
    }
    if (c == ':') {
      std::array<std::uint8_t, 16> b{};
      std::string_view zone;
      if (Reason r = Parse6(s, b, zone)) return r;
      out = Addr::From16(b).WithZone(zone);
      return nullptr;
    }
    if (c == '%') return "zone without an IPv6 address";
  }
  return "not an IPv4 or IPv6 address";
}

// Digits only, no sign; leading zeros refused when strict. Fits an int of at most max.
bool ParseDecimal(std::string_view s, int max, bool strict, int& out) {
  if (s.empty() || (strict && s.size() > 1 && s[0] == '0')) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Tested per digit, so v stays small however long the text is.
    if (v > max) return false;
  }
  out = static_cast<int>(v);
  return true;
}

// Writes no terminator and returns the new end. Right for values below 1000; the middle digit
// depends on v alone, so 105 keeps its inner zero.
char* WriteDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* WriteDotted(char* p, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = WriteDecimal(p, b[i]);
  }
  return p;
}

// True when a and b agree in their first bits bits.
bool SameLeadingBits(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                     int bits) {
  int whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  int rest = bits % 8;
  // Needed before the last comparison: with all 128 bits, whole is 16 and a[whole] would lie past
  // the array.
  if (rest == 0) return true;
  // The cast keeps the low byte of the shifted value: with 4 bits left over, 0xff0 becomes 0xf0.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// FNV-1a in the width of std::size_t (32 bits on armv7 and 386).
constexpr bool kWideHash = sizeof(std::size_t) == 8;
constexpr std::size_t kFnvPrime =
    kWideHash ? static_cast<std::size_t>(1099511628211ull) : 16777619u;
constexpr std::size_t kFnvBasis =
    kWideHash ? static_cast<std::size_t>(14695981039346656037ull) : 2166136261u;

// Takes the running hash, so several fields can be chained by feeding one result into the next
// call. Empty data leaves it unchanged.
std::size_t Fnv(std::size_t h, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

// ---- Addr ----

Addr Addr::From4(std::array<std::uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::k4;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<std::uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::k6;
  a.bytes_ = b;
  return a;
}

std::optional<Addr> Addr::FromBytes(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return From16(a);
}

bool Addr::Is4In6() const {
  // The kind must be tested as well, because a plain IPv4 address holds the same prefix bytes.
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    case Kind::kNone:
      break;
  }
  return 0;
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = zone.empty() ? nullptr : std::make_shared<const std::string>(zone);
  return a;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a;
  a.kind_ = Kind::k4;
  // The mapped form already has the IPv4 layout, so only the kind changes. Starting from a new
  // Addr is what drops the zone.
  a.bytes_ = bytes_;
  return a;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

// The span points into this object and must not outlive it.
std::span<const std::uint8_t> Addr::AsSlice() const {
  if (Is4()) return std::span(bytes_).subspan(12);
  if (Is6()) return bytes_;
  return {};
}

bool Addr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<std::uint8_t, 4>{};
  return Is6() && bytes_ == std::array<std::uint8_t, 16>{};
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return a.Is6() && a.bytes_ == kLoopback;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.bytes_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.bytes_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  // Only the top two bits of the second byte count: fe80 to febf match, fec0 does not.
  return a.Is6() && a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 224 && a.bytes_[13] == 0 && a.bytes_[14] == 0;
  // The low half of the second byte is the scope; the flag bits above it are ignored, so ff02 and
  // ff12 both match.
  return a.Is6() && a.bytes_[0] == 0xff && (a.bytes_[1] & 0x0f) == 0x02;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    const std::uint8_t* b = a.bytes_.data() + 12;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return a.Is6() && (a.bytes_[0] & 0xfe) == 0xfc;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr a = Unmap();
  if (a.Is4()) {
    std::array<std::uint8_t, 4> b = a.As4();
    if (b == std::array<std::uint8_t, 4>{} ||
        b == std::array<std::uint8_t, 4>{255, 255, 255, 255}) {
      return false;
    }
  }
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast() &&
         !a.IsLinkLocalMulticast();
}

char* Addr::WriteText(char* p) const {
  if (!IsValid()) return p;
  if (Is4()) return WriteDotted(p, bytes_.data() + 12);
  if (Is4In6()) {
    std::memcpy(p, "::ffff:", 7);
    return WriteDotted(p + 7, bytes_.data() + 12);
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = unsigned{bytes_[2 * i]} << 8 | bytes_[2 * i + 1];
  // The longest run of two or more zero groups, the first one on ties, becomes "::".
  int best = -1;
  // Starting at 1 keeps a lone zero group written as "0", and the strict comparison below keeps
  // the first of two equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      // The loop's own step adds the last one. In 2001:db8::1 the run covers groups 2 to 6, so i
      // goes to 6 here and then to 7.
      i += best_len - 1;
      continue;
    }
    // No separator right after "::". p[-1] is read only when i is above 0, by which time something
    // has been written.
    if (i > 0 && p[-1] != ':') *p++ = ':';
    // Starts at the highest nonzero hex digit: 0xdb8 is 12 bits wide, giving shifts 8, 4 and 0.
    // Setting the lowest bit makes a zero group count as one digit, so it prints "0".
    for (int shift = (std::bit_width(g[i] | 1u) - 1) / 4 * 4; shift >= 0; shift -= 4) {
      *p++ = kHex[(g[i] >> shift) & 0xf];
    }
  }
  return p;
}

std::string Addr::ToString() const {
  if (!IsValid()) return "invalid IP";
  char buf[kMaxText];
  std::string out(buf, WriteText(buf));
  if (zone_) {
    // The zone is added outside the fixed buffer because its length has no bound.
    out += '%';
    out += *zone_;
  }
  return out;
}

bool Addr::operator==(const Addr& o) const {
  return kind_ == o.kind_ && bytes_ == o.bytes_ && Zone() == o.Zone();
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  if (auto c = kind_ <=> o.kind_; c != 0) return c;
  // The bytes are in network order, so comparing them from the left is a numeric comparison.
  if (auto c = bytes_ <=> o.bytes_; c != 0) return c;
  return Zone() <=> o.Zone();
}

std::size_t Addr::Hash() const {
  // Hashes the same three parts that operator== compares, so equal addresses hash alike. The kind
  // keeps an IPv4 address and its mapped form from feeding in identical data.
  std::size_t h = Fnv(kFnvBasis, std::span(reinterpret_cast<const std::uint8_t*>(&kind_), 1));
  h = Fnv(h, bytes_);
  std::string_view z = Zone();
  return Fnv(h, std::span(reinterpret_cast<const std::uint8_t*>(z.data()), z.size()));
}

Result<Addr> ParseAddr(std::string_view text) {
  Addr a;
  if (Reason r = ParseAny(text, a)) {
    return Fail(errors::Errorf("netip: invalid IP address {}: {}", QuoteShort(text), r));
  }
  return a;
}

// ---- Prefix ----

Prefix PrefixFrom(Addr addr, int bits) {
  Prefix p;
  // The validity test is needed on its own: an empty address has BitLen 0, so 0 bits would
  // otherwise pass.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
  p.addr_ = addr.WithZone({});
  p.bits_ = bits;
  return p;
}

bool Prefix::IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<std::uint8_t, 16> b = addr_.As16();
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int bit = i * 8;
    if (bit >= keep) {
      b[i] = 0;
    } else if (keep - bit < 8) {
      b[i] &= static_cast<std::uint8_t>(0xff << (8 - (keep - bit)));
    }
  }
  netip::Addr a =
      addr_.Is4() ? netip::Addr::From4({b[12], b[13], b[14], b[15]}) : netip::Addr::From16(b);
  return PrefixFrom(a, bits_);
}

bool Prefix::Contains(const netip::Addr& addr) const {
  if (!IsValid() || !addr.IsValid() || !addr.Zone().empty()) return false;
  // Without this, ::ffff:0:0/96 would contain every IPv4 address, since the stored bytes agree.
  if (addr.Is4() != addr_.Is4()) return false;
  return SameLeadingBits(addr_.As16(), addr.As16(), bits_ + (addr_.Is4() ? 96 : 0));
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.Is4() != o.addr_.Is4()) return false;
  int bits = std::min(bits_, o.bits_) + (addr_.Is4() ? 96 : 0);
  return SameLeadingBits(addr_.As16(), o.addr_.As16(), bits);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.ToString() + "/" + std::to_string(bits_);
}

std::strong_ordering Prefix::operator<=>(const Prefix& o) const {
  // The invalid prefix has an empty address of length 0, which puts it before both families.
  if (auto c = addr_.BitLen() <=> o.addr_.BitLen(); c != 0) return c;
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  return addr_ <=> o.addr_;
}

std::size_t Prefix::Hash() const {
  // The lengths 0 to 128 fit in a byte; the invalid -1 becomes 255 and stays distinct from them.
  auto bits = static_cast<std::uint8_t>(bits_);
  return Fnv(addr_.Hash(), std::span(&bits, 1));
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto fail = [&](const char* reason) {
    return Fail(errors::Errorf("netip: invalid prefix {}: {}", QuoteShort(text), reason));
  };
  // The last slash splits the text; an earlier one stays in the address part and makes that fail.
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no \"/\"");
  Addr a;
  if (Reason r = ParseAny(text.substr(0, slash), a)) return fail(r);
  // PrefixFrom would drop the zone without a word, so it has to be refused here.
  if (!a.Zone().empty()) return fail("a prefix cannot have a zone");
  int bits = 0;
  // The address is parsed first because its family sets the upper limit.
  if (!ParseDecimal(text.substr(slash + 1), a.BitLen(), true, bits)) {
    return fail(a.Is4() ? "length must be a decimal number of 0..32"
                        : "length must be a decimal number of 0..128");
  }
  return PrefixFrom(a, bits);
}

// ---- AddrPort ----

std::string AddrPort::ToString() const {
  if (!IsValid()) return "invalid AddrPort";
  std::string port = std::to_string(port_);
  if (addr_.Is4()) return addr_.ToString() + ":" + port;
  return "[" + addr_.ToString() + "]:" + port;
}

std::strong_ordering AddrPort::operator<=>(const AddrPort& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return port_ <=> o.port_;
}

std::size_t AddrPort::Hash() const {
  // Split by shifts rather than read from memory, so the byte order of the machine does not
  // matter.
  std::array<std::uint8_t, 2> p = {static_cast<std::uint8_t>(port_ >> 8),
                                   static_cast<std::uint8_t>(port_)};
  return Fnv(addr_.Hash(), p);
}

Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto fail = [&](const char* reason) {
    return Fail(errors::Errorf("netip: invalid address and port {}: {}", QuoteShort(text), reason));
  };
  std::string_view host;
  std::string_view port_text;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) return fail("missing \"]\"");
    // close is at least 1 here, since the text starts with "[". In "[::1]:443" it is 4, which
    // leaves the three characters "::1".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return fail("no port");
    if (rest[0] != ':') return fail("\"]\" must be followed by \":\" and the port");
    port_text = rest.substr(1);
  } else {
    // The last colon splits even an IPv6 text: "::1:80" gives "::1" and 80, which lets the check
    // at the end say that brackets are needed.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("no port");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  int port = 0;
  // Not strict, so leading zeros are accepted: "080" is port 80.
  if (!ParseDecimal(port_text, 65535, false, port)) {
    return fail("port must be a decimal number of 0..65535");
  }
  Addr a;
  if (Reason r = ParseAny(host, a)) return fail(r);
  if (bracketed && a.Is4()) return fail("brackets are only for IPv6 addresses");
  if (!bracketed && a.Is6()) return fail("an IPv6 address needs brackets");
  return AddrPort(a, static_cast<std::uint16_t>(port));
}

}  // namespace velmar::netip
