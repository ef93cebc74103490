// The DNS messages of the encrypted-DNS kinds: the query built from a task's query parameters,
// the decoding and checking of an answer in wire form or in the JSON form, and the cleaning of
// the texts a server sends before they enter a result. ldns is the codec (probe/dnsprobe).
//
// Every error returned is a core::Failure (probe/core/failure.h) with status "failed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "probe/dnsprobe/message.h"
#include "proto/params.h"
#include "proto/results_encdns.h"
#include "proto/vocab.h"

namespace velmar::encdnsprobe {

// The EDNS(0) payload size the query advertises.
inline constexpr std::uint16_t kUDPSize = 1232;
// Caps on what a server's answer may put into a result.
inline constexpr std::size_t kMaxEDEText = 256;    // bytes of one EDE's text
inline constexpr std::size_t kMaxNSIDBytes = 128;  // bytes (or hex digits) of the NSID

// The reason of every refused answer: the server's bytes are not a usable answer to the query.
inline const proto::FailReason kReasonDNSMalformed{"dns_malformed"};

// A query as sent: the message (for checking the answer against) and its wire form.
struct Query {
  dnsprobe::Packet msg;
  std::vector<std::uint8_t> wire;
};

// The query name of q: for type PTR with an IP literal as name, that address's reverse name;
// otherwise the name made fully qualified. A reverse name that cannot be built is
// "invalid_params".
Result<std::string> QName(const proto::EncQuery& q);

// The query for q with message ID id: opcode QUERY, RD set, CD as q.cd, one question of class
// IN, one OPT record (payload kUDPSize, DO as q.do_bit, an empty NSID option with q.nsid) and,
// with q.padding, a Padding option last that makes the wire form a multiple of 128 bytes.
// An unknown type is "invalid_params" ("record type %q"), a failed encoding "internal".
Result<Query> NewQuery(const proto::EncQuery& q, std::uint16_t id);

// What a decoded answer keeps: all of it, or (for a reused query, whose entry holds no more)
// its rcode alone. The checks are the same either way.
enum class Keep { kAll, kRcode };

// The answer in wire form to query, checked: a response, for the same question, with the same
// ID when test_id. Refusals are "dns_failed" with reason "dns_malformed".
Result<proto::EncDNSAnswer> Answer(std::span<const std::uint8_t> wire, const Query& query,
                                   bool test_id, Keep keep = Keep::kAll);

// Answer for the answers of one connection to one query, remembering the last that passed: the
// answers on a kept connection mostly repeat byte for byte but for the ID, and such a one gets
// the same verdict without being decoded again (its ID, when tested, tested apart). Not for use
// from two threads at once.
class AnswerMemo {
 public:
  Result<proto::EncDNSAnswer> Answer(std::span<const std::uint8_t> wire, const Query& query,
                                     bool test_id, Keep keep = Keep::kAll);

 private:
  const Query* query_ = nullptr;
  Keep keep_ = Keep::kAll;
  std::vector<std::uint8_t> wire_;  // the last answer that passed, without its ID
  proto::EncDNSAnswer answer_;
};

// The answer in the JSON form ("application/dns-json"), read leniently. Refusals are
// "dns_failed" with reason "dns_malformed".
Result<proto::EncDNSAnswer> AnswerJSON(std::string_view body);

// text's printable characters (Unicode L, M, N, P, S and the ASCII space) up to limit bytes;
// invalid sequences and other characters are dropped, and the first character that would pass
// the limit ends the result.
std::string Printable(std::string_view text, std::size_t limit);

// text with every byte of a non-printable character or invalid sequence written as '\' and
// three decimal digits ("\009" for a tab); a backslash itself stays as it is.
std::string Escaped(std::string_view text);

// The NSID shown for an NSID option's payload: the payload as text when every byte is in
// 0x20..0x7E, else its lower-case hex digits; either cut to kMaxNSIDBytes.
std::string NSID(std::span<const std::uint8_t> payload);

}  // namespace velmar::encdnsprobe
