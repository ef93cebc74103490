#include "probe/dnsprobe/message.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/crypto/random.h"

namespace velmar::dnsprobe {
namespace {

// ldns hands out malloc'd texts.
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, CharFree>;

std::string Take(char* p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string();
}

struct RdfFree {
  void operator()(ldns_rdf* p) const { ldns_rdf_deep_free(p); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// Our own table: ldns spells 4 "NOTIMPL" and stops at 10; 16 is BADSIG here, as results have
// always reported it.
constexpr std::array<std::string_view, 24> kRcodes = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI", "",        "",        "",         "",
    "BADSIG",  "BADKEY",  "BADTIME",  "BADMODE",   "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE",
};

std::string Unknown3597(const ldns_rr* rr) {
  std::string hex;
  std::size_t len = 0;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    if (f == nullptr) continue;
    const std::uint8_t* d = ldns_rdf_data(f);
    for (std::size_t j = 0; j < ldns_rdf_size(f); ++j) hex += fmt::format("{:02x}", d[j]);
    len += ldns_rdf_size(f);
  }
  return len == 0 ? std::string("\\# 0") : fmt::format("\\# {} {}", len, hex);
}

// The presentation form of a name whose labels hold only letters, digits, '-' and '_' (which
// ldns prints as they are); false for any other name, the root included.
bool PlainName(const ldns_rdf* name, std::string& out) {
  if (name == nullptr || ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME) return false;
  const std::uint8_t* d = ldns_rdf_data(name);
  std::size_t size = ldns_rdf_size(name);
  out.clear();
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t len = d[pos];
    if (len == 0) return pos + 1 == size && !out.empty();
    if (len > 63 || pos + 1 + len > size) return false;
    for (std::size_t i = pos + 1; i <= pos + len; ++i) {
      std::uint8_t c = d[i];
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
      if (!plain) return false;
    }
    out.append(reinterpret_cast<const char*>(d + pos + 1), len);
    out += '.';
    pos += 1 + len;
  }
  return false;
}

// The common answers, A and AAAA under a plain owner, without ldns's printf-based printer; the
// text is the one ldns gives (the address as inet_ntop writes it). None for anything else.
std::optional<proto::DNSRecord> AddressRecord(const ldns_rr* rr) {
  ldns_rr_type t = ldns_rr_get_type(rr);
  if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) != 1) {
    return std::nullopt;
  }
  const ldns_rdf* f = ldns_rr_rdf(rr, 0);
  bool v4 = t == LDNS_RR_TYPE_A;
  if (f == nullptr || ldns_rdf_get_type(f) != (v4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA) ||
      ldns_rdf_size(f) != (v4 ? 4u : 16u)) {
    return std::nullopt;
  }
  proto::DNSRecord r;
  if (!PlainName(ldns_rr_owner(rr), r.name)) return std::nullopt;
  const std::uint8_t* d = ldns_rdf_data(f);
  if (v4) {
    // glibc's inet_ntop formats IPv4 through sprintf, the larger part of reading an answer.
    char text[16];
    char* end = text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, text + sizeof text, d[i]).ptr;
    }
    r.data.assign(text, end);
  } else {
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, d, text, sizeof text) == nullptr) return std::nullopt;
    r.data = text;
  }
  r.type = v4 ? "A" : "AAAA";
  r.ttl = ldns_rr_ttl(rr);
  return r;
}

// WKS data as numbers: "address protocol port...". ldns names the protocol and the ports through
// getprotobynumber and getservbyport, which read the host's own tables (and, in a static
// executable, load its NSS modules), so the text would differ from host to host. None when the
// data is not an address and a protocol byte.
std::optional<std::string> WKSData(const ldns_rr* rr) {
  if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_WKS) return std::nullopt;
  std::vector<std::uint8_t> d;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    if (f == nullptr) continue;
    const std::uint8_t* b = ldns_rdf_data(f);
    d.insert(d.end(), b, b + ldns_rdf_size(f));
  }
  if (d.size() < 5) return std::nullopt;
  std::string out = fmt::format("{}.{}.{}.{} {}", d[0], d[1], d[2], d[3], d[4]);
  for (std::size_t i = 5; i < d.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      if (d[i] & (0x80 >> bit)) out += fmt::format(" {}", (i - 5) * 8 + bit);
    }
  }
  return out;
}

}  // namespace

std::optional<ldns_rr_type> TypeByName(std::string_view name) {
  std::string n(name);
  ldns_rr_type t = ldns_get_rr_type_by_name(n.c_str());
  if (t == 0) return std::nullopt;
  // ldns ignores case and reads "TYPE999" too; only the exact mnemonic counts.
  if (TypeName(t) != name) return std::nullopt;
  return t;
}

namespace {

std::string LdnsTypeName(std::uint16_t type) {
  std::string s = Take(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
  if (s == fmt::format("TYPE{}", type)) return {};
  return s;
}

// ldns's names of the types below this, taken once: asking ldns prints into a fresh buffer,
// a large part of building a query or reading a record.
constexpr std::uint16_t kNamedTypes = 512;

}  // namespace

std::string TypeName(std::uint16_t type) {
  static const std::array<std::string, kNamedTypes>* const names = [] {
    auto* all = new std::array<std::string, kNamedTypes>;
    for (std::uint16_t t = 0; t < kNamedTypes; ++t) (*all)[t] = LdnsTypeName(t);
    return all;
  }();
  return type < kNamedTypes ? (*names)[type] : LdnsTypeName(type);
}

Result<std::uint16_t> QueryID() {
  // One draw from the secure source costs about as much as building and packing the query, so
  // IDs come from a shared stock of drawn bytes (tasks run on threads of their own).
  static std::mutex mu;
  static std::array<std::uint8_t, 512> stock;
  static std::size_t used = stock.size();
  std::lock_guard lock(mu);
  if (used + 2 > stock.size()) {
    if (Error e = crypto::RandomBytes(stock)) {
      return Fail(errors::Errorf("dnsprobe: query ID: {}", e));
    }
    used = 0;
  }
  std::uint16_t id = static_cast<std::uint16_t>(stock[used] << 8 | stock[used + 1]);
  // A given-out ID stays unreadable to later callers.
  stock[used] = stock[used + 1] = 0;
  used += 2;
  return id;
}

Result<Packet> NewQuery(std::string_view name, ldns_rr_type type, bool recursion_desired) {
  std::string n(name);
  ldns_rdf* owner = ldns_dname_new_frm_str(n.c_str());
  if (owner == nullptr) return Fail(errors::Errorf("dnsprobe: bad query name \"{}\"", name));
  Packet p(ldns_pkt_query_new(owner, type, LDNS_RR_CLASS_IN, recursion_desired ? LDNS_RD : 0));
  if (!p) return Fail(errors::New("dnsprobe: cannot build the query"));
  Result<std::uint16_t> id = QueryID();
  if (!id) return Fail(id.error());
  ldns_pkt_set_id(p.get(), *id);
  ldns_pkt_set_edns_udp_size(p.get(), kUDPSize);
  return p;
}

Result<std::vector<std::uint8_t>> Pack(const ldns_pkt* p) {
  // ldns_pkt2wire starts from a 64 KiB buffer; a query fits a small one, which grows as needed.
  std::unique_ptr<ldns_buffer, void (*)(ldns_buffer*)> buf(ldns_buffer_new(512), ldns_buffer_free);
  if (!buf) return Fail(errors::New("dnsprobe: pack: out of memory"));
  // Without a compression table: a query holds one name, so there is nothing to compress.
  ldns_status s = ldns_pkt2buffer_wire_compress(buf.get(), p, nullptr);
  if (s != LDNS_STATUS_OK) {
    return Fail(errors::Errorf("dnsprobe: pack: {}", ldns_get_errorstr_by_id(s)));
  }
  const std::uint8_t* data = ldns_buffer_begin(buf.get());
  return std::vector<std::uint8_t>(data, data + ldns_buffer_position(buf.get()));
}

Result<Packet> Unpack(std::span<const std::uint8_t> wire) {
  ldns_pkt* p = nullptr;
  ldns_status s = ldns_wire2pkt(&p, wire.data(), wire.size());
  Packet own(p);
  if (s != LDNS_STATUS_OK || !own) {
    return Fail(errors::Errorf("dnsprobe: malformed reply of {} bytes: {}", wire.size(),
                               ldns_get_errorstr_by_id(s)));
  }
  return own;
}

Result<std::string> ReverseName(const netip::Addr& addr) {
  netip::Addr a = addr.Unmap();
  std::string text = a.WithZone("").ToString();
  Rdf rdf(ldns_rdf_new_frm_str(a.Is4() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, text.c_str()));
  if (!rdf) return Fail(errors::Errorf("dnsprobe: no reverse name for {}", text));
  Rdf rev(ldns_rdf_address_reverse(rdf.get()));
  if (!rev) return Fail(errors::Errorf("dnsprobe: no reverse name for {}", text));
  std::string name = Take(ldns_rdf2str(rev.get()));
  if (name.empty()) return Fail(errors::Errorf("dnsprobe: no reverse name for {}", text));
  if (!name.ends_with('.')) name += '.';
  return name;
}

std::string Qualified(std::string_view name) {
  std::string q(name);
  if (!q.ends_with('.')) q += '.';
  return q;
}

Result<std::string> QueryName(std::string_view name, std::string_view type) {
  if (type == "PTR") {
    if (Result<netip::Addr> a = netip::ParseAddr(name)) return ReverseName(*a);
  }
  return Qualified(name);
}

int FullRcode(const ldns_pkt* p) {
  // The header holds the low 4 bits; ldns keeps the OPT record's 8 high bits apart.
  return ldns_pkt_edns_extended_rcode(p) << 4 | (ldns_pkt_get_rcode(p) & 0xf);
}

std::string RcodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kRcodes.size()) && !kRcodes[code].empty()) {
    return std::string(kRcodes[code]);
  }
  return fmt::format("RCODE{}", code);
}

std::string Rcode(const ldns_pkt* p) { return RcodeName(FullRcode(p)); }

// The owner and data of ldns's presentation line "owner<TAB>ttl<TAB>class<TAB>type<TAB>data",
// when it has that shape (an owner name never holds a raw tab: ldns escapes it).
bool SplitLine(std::string_view line, std::uint32_t ttl, std::string_view* owner,
               std::string_view* data) {
  std::size_t tabs[4];
  std::size_t from = 0;
  for (std::size_t& t : tabs) {
    t = line.find('\t', from);
    if (t == std::string_view::npos) return false;
    from = t + 1;
  }
  char digits[16];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), ttl);
  if (ec != std::errc() ||
      line.substr(tabs[0] + 1, tabs[1] - tabs[0] - 1) != std::string_view(digits, end - digits) ||
      tabs[2] == tabs[1] + 1 || tabs[3] == tabs[2] + 1) {
    return false;
  }
  *owner = line.substr(0, tabs[0]);
  *data = line.substr(tabs[3] + 1);
  return true;
}

proto::DNSRecord RecordOf(const ldns_rr* rr) {
  if (std::optional<proto::DNSRecord> fast = AddressRecord(rr)) return std::move(*fast);
  proto::DNSRecord r;
  r.type = TypeName(ldns_rr_get_type(rr));
  r.ttl = ldns_rr_ttl(rr);
  if (std::optional<std::string> wks = WKSData(rr)) {
    r.name = Take(ldns_rdf2str(ldns_rr_owner(rr)));
    r.data = std::move(*wks);
    return r;
  }
  std::string full = Take(ldns_rr2str(rr));
  if (full.ends_with('\n')) full.pop_back();
  // One conversion serves the common case: the line's own owner and data fields.
  std::string_view owner, data;
  if (!full.empty() && SplitLine(full, r.ttl, &owner, &data)) {
    r.name = owner;
    r.data = data;
    return r;
  }
  r.name = Take(ldns_rdf2str(ldns_rr_owner(rr)));
  if (full.empty()) {
    r.data = Unknown3597(rr);
    return r;
  }
  std::string header =
      fmt::format("{}\t{}\t{}\t{}\t", r.name, r.ttl, Take(ldns_rr_class2str(ldns_rr_get_class(rr))),
                  Take(ldns_rr_type2str(ldns_rr_get_type(rr))));
  r.data = full.starts_with(header) ? full.substr(header.size()) : full;
  return r;
}

std::vector<proto::DNSRecord> Records(const ldns_rr_list* list) {
  std::vector<proto::DNSRecord> out;
  if (list == nullptr) return out;
  std::size_t n = std::min(ldns_rr_list_rr_count(list), proto::kMaxSectionRecords);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_OPT) continue;
    out.push_back(RecordOf(rr));
  }
  return out;
}

std::string LabelText(const ldns_rdf* name) {
  if (name == nullptr || ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME) return {};
  const std::uint8_t* d = ldns_rdf_data(name);
  std::size_t size = ldns_rdf_size(name);
  std::string out;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t len = d[pos];
    if (len == 0) return out;
    if (len > 63 || pos + 1 + len > size) return {};
    if (!out.empty()) out += '.';
    for (std::size_t i = pos + 1; i <= pos + len; ++i) {
      char c = static_cast<char>(std::tolower(d[i]));
      out += c == '.' ? '\\' : c;
    }
    pos += 1 + len;
  }
  return {};  // no root label at the end
}

std::vector<netip::Addr> SvcbHints(const ldns_rr* rr) {
  std::vector<netip::Addr> out;
  ldns_rr_type t = ldns_rr_get_type(rr);
  if ((t != LDNS_RR_TYPE_SVCB && t != LDNS_RR_TYPE_HTTPS) || ldns_rr_rd_count(rr) < 3) return out;
  const ldns_rdf* params = ldns_rr_rdf(rr, 2);
  if (params == nullptr) return out;
  const std::uint8_t* d = ldns_rdf_data(params);
  std::size_t size = ldns_rdf_size(params);
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    unsigned key = d[pos] << 8 | d[pos + 1];
    std::size_t len = d[pos + 2] << 8 | d[pos + 3];
    pos += 4;
    if (len > size - pos) break;
    std::size_t width = key == 4 ? 4 : key == 6 ? 16 : 0;
    if (width != 0 && len % width == 0) {
      for (std::size_t i = 0; i < len; i += width) {
        if (std::optional<netip::Addr> a =
                netip::Addr::FromBytes(std::span<const std::uint8_t>(d + pos + i, width))) {
          out.push_back(*a);
        }
      }
    }
    pos += len;
  }
  return out;
}

std::optional<netip::Addr> RecordAddr(const ldns_rr* rr) {
  ldns_rr_type t = ldns_rr_get_type(rr);
  if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) {
    return std::nullopt;
  }
  const ldns_rdf* f = ldns_rr_rdf(rr, 0);
  if (f == nullptr) return std::nullopt;
  std::size_t size = ldns_rdf_size(f);
  if ((t == LDNS_RR_TYPE_A && size != 4) || (t == LDNS_RR_TYPE_AAAA && size != 16)) {
    return std::nullopt;
  }
  return netip::Addr::FromBytes(std::span<const std::uint8_t>(ldns_rdf_data(f), size));
}

}  // namespace velmar::dnsprobe
