// DNS messages over ldns, used as a codec only: building and packing queries, unpacking replies,
// the response-code and record-type tables and the result form of records. Sockets, timing and
// retries are ours (exchange.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "probe/dnsprobe/ldns.h"
#include "proto/results.h"

namespace velmar::dnsprobe {

// The advertised EDNS(0) payload size and the UDP receive buffer.
inline constexpr std::size_t kUDPSize = 1232;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// An owned ldns message.
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// The record type of an exact mnemonic ("AAAA", not "aaaa" nor "TYPE28"); none when ldns has no
// such mnemonic.
std::optional<ldns_rr_type> TypeByName(std::string_view name);

// The mnemonic of a type; empty when ldns has none.
std::string TypeName(std::uint16_t type);

// A fresh query ID from the secure random source. Safe for concurrent use.
Result<std::uint16_t> QueryID();

// A query for name (fully qualified) and type, class IN, with a fresh ID from the secure random
// source, opcode QUERY, recursion desired as given and no other flag, and one OPT record: owner
// ".", payload size kUDPSize, extended code 0, version 0, DO clear, no options.
Result<Packet> NewQuery(std::string_view name, ldns_rr_type type, bool recursion_desired);

// The wire form of a message, without name compression: meant for queries, which hold one name.
Result<std::vector<std::uint8_t>> Pack(const ldns_pkt* p);

// A message from its wire form; "dnsprobe: malformed reply: ..." when it does not unpack.
Result<Packet> Unpack(std::span<const std::uint8_t> wire);

// The reverse-lookup name of addr ("1.2.0.192.in-addr.arpa.", "...ip6.arpa."), fully qualified.
Result<std::string> ReverseName(const netip::Addr& addr);

// name with a final "." added unless it has one.
std::string Qualified(std::string_view name);

// The name asked for name and type: when type is "PTR" and name an IP address, that address's
// reverse name (ReverseName, whose error is returned); otherwise Qualified(name).
Result<std::string> QueryName(std::string_view name, std::string_view type);

// The full response code of a message: the header's 4 bits below the OPT record's 8 high ones.
int FullRcode(const ldns_pkt* p);

// The mnemonic of a full response code (RFC 6891's extended bits included); "RCODE%d" for a code
// without one. 16 reads "BADSIG".
std::string RcodeName(int code);

// RcodeName of the message's full response code.
std::string Rcode(const ldns_pkt* p);

// The first kMaxSectionRecords records of list at most, OPT records skipped (they still count),
// in result form.
std::vector<proto::DNSRecord> Records(const ldns_rr_list* list);

// One record in result form: data is the record's text less its header (owner, TTL, class and
// type, each followed by a tab), or RFC 3597's "\# length hex" when ldns cannot print it.
proto::DNSRecord RecordOf(const ldns_rr* rr);

// The labels of a wire-form domain name rdf, lower-cased and joined by dots, with a dot inside a
// label written as '\' so that the label count and the suffixes read from the text stay those
// of the name. Empty for the root and for anything that is not a well-formed name.
std::string LabelText(const ldns_rdf* name);

// The addresses of the ipv4hint (key 4) and ipv6hint (key 6) parameters of an SVCB or HTTPS
// record, in parameter order; a malformed parameter list ends the walk.
std::vector<netip::Addr> SvcbHints(const ldns_rr* rr);

// The IPv4 address of an A record or the IPv6 address of an AAAA record.
std::optional<netip::Addr> RecordAddr(const ldns_rr* rr);

}  // namespace velmar::dnsprobe
