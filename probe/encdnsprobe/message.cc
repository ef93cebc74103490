/*
 * Builds the query an encrypted-DNS probe sends and turns the bytes that come back into a checked
 * answer. NewQuery yields an ldns packet together with its wire form; Answer later compares a
 * reply with that packet, after its EDNS options have been read. AnswerJSON does the same job for
 * the JSON form, where there is no query to compare with. AnswerMemo stands in front of Answer and
 * skips the decoding when a reply repeats. Texts from EDNS options and JSON records are cleaned or
 * escaped on their way into the result.
 */
#include "probe/encdnsprobe/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "base/crypto/encoding.h"
#include "base/json/json.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "probe/core/failure.h"

namespace velmar::encdnsprobe {
namespace {

// Queries of different lengths look alike on the wire once they are rounded up to this size.
constexpr std::size_t kPadBlock = 128;
constexpr std::size_t kOptionHeader = 4;  // code and length

// A deep free, because an option owns its data buffer as well as itself.
struct OptionFree {
  void operator()(ldns_edns_option* o) const { ldns_edns_deep_free(o); }
};
using Option = std::unique_ptr<ldns_edns_option, OptionFree>;

// A refused answer; cause gives the message.
Error Refused(Error cause) {
  return core::Fail(proto::kStatusFailed, proto::kCodeDNSFailed, std::move(cause))
      .Because(kReasonDNSMalformed);
}

// For failures on our own side, such as an encoding that fails. Unlike Refused it sets no reason,
// so the two can be told apart in a result.
Error Internal(Error cause) {
  return core::Fail(proto::kStatusFailed, proto::kCodeInternal, std::move(cause));
}

// Appends an option of size zero bytes to p's option list.
Error AddOption(ldns_pkt* p, ldns_edns_option_code code, std::size_t size) {
  // The list is made with the first option and handed to p at once, so the packet owns it even if
  // a later step fails. Further calls append, hence options go out in the order in which they were
  // added.
  ldns_edns_option_list* list = ldns_pkt_edns_get_option_list(p);
  if (list == nullptr) {
    list = ldns_edns_option_list_new();
    if (list == nullptr) return errors::New("encdnsprobe: no memory for the EDNS options");
    ldns_pkt_set_edns_option_list(p, list);
  }
  // The option gets a copy, so the buffer may go when this returns. Size 0 gives an option that is
  // a header alone.
  std::vector<std::uint8_t> zeros(size);
  Option o(ldns_edns_new_from_data(code, size, zeros.data()));
  if (!o || !ldns_edns_option_list_push(list, o.get())) {
    return errors::New("encdnsprobe: no memory for the EDNS options");
  }
  o.release();  // the list owns it now
  return {};
}

// Of the space characters only U+0020 passes; a no-break space or a line separator counts as not
// printable.
bool IsPrintable(char32_t r) { return r == U' ' || text::InLMNPS(r); }

// The options of the answer's OPT record; an option running past the record's data makes the
// whole message malformed, as any other framing error does.
Result<const ldns_edns_option_list*> Options(ldns_pkt* p) {
  const ldns_rdf* data = ldns_pkt_edns_data(p);
  if (data == nullptr || ldns_rdf_size(data) == 0) return nullptr;
  // There is data at this point, so a null list means it could not be split into options, as with
  // a lone three-byte rest of a header. The null returned above means that there are no options,
  // which is no error.
  const ldns_edns_option_list* list = ldns_pkt_edns_get_option_list(p);
  if (list == nullptr) return Fail(errors::New("encdnsprobe: malformed EDNS options"));
  return list;
}

// Repeated options differ: EDEs add up to the cap, a later NSID replaces an earlier one, and one
// Padding option is enough to set padded. On an error out may be partly filled and has to be
// thrown away, as Answer does.
Error TakeOptions(ldns_pkt* p, proto::EncDNSAnswer& out) {
  Result<const ldns_edns_option_list*> list = Options(p);
  if (!list) return list.error();
  if (*list == nullptr) return {};
  for (std::size_t i = 0; i < ldns_edns_option_list_get_count(*list); ++i) {
    const ldns_edns_option* o = ldns_edns_option_list_get_option(*list, i);
    const std::uint8_t* d = ldns_edns_get_data(o);
    std::span<const std::uint8_t> payload(d, d == nullptr ? 0 : ldns_edns_get_size(o));
    switch (ldns_edns_get_code(o)) {
      case LDNS_EDNS_EDE: {
        // Tested before the cap, so a too short EDE fails the answer even when it would not have
        // been kept.
        if (payload.size() < 2) return errors::New("encdnsprobe: EDE option without INFO-CODE");
        // Leaves the switch and not the loop, so an NSID or padding after the last kept EDE is
        // still read.
        if (out.ede.size() >= proto::kMaxEDE) break;
        std::string_view extra(reinterpret_cast<const char*>(payload.data()) + 2,
                               payload.size() - 2);
        // INFO-CODE comes high byte first: 0x00 0x12 gives 18.
        out.ede.push_back(proto::EDE{.code = payload[0] << 8 | payload[1],
                                     .text = Printable(extra, kMaxEDEText)});
        break;
      }
      case LDNS_EDNS_NSID:
        out.nsid = NSID(payload);
        break;
      case LDNS_EDNS_PADDING:
        out.padded = true;
        break;
      default:
        break;
    }
  }
  return {};
}

// Whether the answer's question section is the query's (tested only where it must be there).
bool SameQuestion(const ldns_pkt* answer, const ldns_pkt* query) {
  // Exactly one question on each side, so an answer that repeats the right question twice is
  // refused too.
  const ldns_rr_list* got = ldns_pkt_question(answer);
  const ldns_rr_list* want = ldns_pkt_question(query);
  if (got == nullptr || want == nullptr || ldns_rr_list_rr_count(got) != 1 ||
      ldns_rr_list_rr_count(want) != 1) {
    return false;
  }
  const ldns_rr* g = ldns_rr_list_rr(got, 0);
  const ldns_rr* w = ldns_rr_list_rr(want, 0);
  // ldns compares names without regard to the case of ASCII letters.
  return ldns_rr_get_type(g) == ldns_rr_get_type(w) &&
         ldns_rr_get_class(g) == ldns_rr_get_class(w) &&
         ldns_dname_compare(ldns_rr_owner(g), ldns_rr_owner(w)) == 0;
}

bool QuestionTested(const ldns_pkt* answer) {
  // An error answer may leave the question out, but one that is there gets compared whatever the
  // code. The full code counts: with 0 in the header and 1 in the OPT record's extended part it is
  // 16, an error, and the question may be missing.
  const ldns_rr_list* q = ldns_pkt_question(answer);
  bool empty = q == nullptr || ldns_rr_list_rr_count(q) == 0;
  return !empty || dnsprobe::FullRcode(answer) == 0;
}

// ---- the JSON form ----

struct JSONEntry {
  // A member missing from the entry keeps its default, so an entry without a type is shown as
  // TYPE0.
  std::string name{};
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string data{};
};

inline auto JSONFields(const JSONEntry*) {
  using json::Field;
  return std::tuple{Field("name", &JSONEntry::name), Field("type", &JSONEntry::type),
                    Field("TTL", &JSONEntry::ttl), Field("data", &JSONEntry::data)};
}

// The Answer list: every entry is read (a bad one fails the answer wherever it stands), but only
// the first kMaxSectionRecords are kept.
struct JSONEntries {
  std::vector<JSONEntry> kept;
};

struct JSONAnswer {
  // Optional so that a missing or null Status is not taken for 0, which is NOERROR. It is 64 bits
  // wide so that an odd large code is shown and does not fail the decoding.
  std::optional<std::int64_t> status{};
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool ad = false;
  bool cd = false;
  JSONEntries answer{};
};

inline auto JSONFields(const JSONAnswer*) {
  using json::Field;
  return std::tuple{Field("Status", &JSONAnswer::status), Field("TC", &JSONAnswer::tc),
                    Field("RD", &JSONAnswer::rd),         Field("RA", &JSONAnswer::ra),
                    Field("AD", &JSONAnswer::ad),         Field("CD", &JSONAnswer::cd),
                    Field("Answer", &JSONAnswer::answer)};
}

// An unnamed type still gets a text here, such as TYPE999.
std::string TypeText(std::uint16_t type) {
  std::string name = dnsprobe::TypeName(type);
  return name.empty() ? fmt::format("TYPE{}", type) : name;
}

std::string RcodeText(std::int64_t code) {
  // Tested before the cast, since narrowing could turn a foreign number into a real code:
  // 4294967296 would become 0 and read as NOERROR.
  if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
    return fmt::format("RCODE{}", code);
  }
  return dnsprobe::RcodeName(static_cast<int>(code));
}

}  // namespace
}  // namespace velmar::encdnsprobe

namespace velmar::json {

// Has to stand before AnswerJSON, whose Decode reaches this type through JSONAnswer.
template <>
struct Codec<encdnsprobe::JSONEntries> {
  static bool IsEmpty(const encdnsprobe::JSONEntries& v) { return v.kept.empty(); }
  static Error Write(Writer& w, const encdnsprobe::JSONEntries& v) {
    return Codec<std::vector<encdnsprobe::JSONEntry>>::Write(w, v.kept);
  }
  static Error Read(ValueRef v, encdnsprobe::JSONEntries& out) {
    if (v.type() != Type::kArray) return detail::Mistyped(v, "array");
    out.kept.clear();
    return v.EachElement([&out](ValueRef e) -> Error {
      encdnsprobe::JSONEntry entry;
      // A null entry becomes a record of defaults and takes a place under the cap. An entry past
      // the cap is decoded all the same, so that its error is seen, and then dropped.
      Error err = e.type() == Type::kNull ? Error() : Codec<encdnsprobe::JSONEntry>::Read(e, entry);
      if (!err && out.kept.size() < proto::kMaxSectionRecords) out.kept.push_back(std::move(entry));
      return err;
    });
  }
};

}  // namespace velmar::json

namespace velmar::encdnsprobe {

Result<std::string> QName(const proto::EncQuery& q) {
  Result<std::string> name = dnsprobe::QueryName(q.name, q.type);
  if (!name) return Fail(core::Fail(proto::kStatusFailed, proto::kCodeInvalidParams, name.error()));
  return name;
}

Result<Query> NewQuery(const proto::EncQuery& q, std::uint16_t id) {
  Result<std::string> name = QName(q);
  if (!name) return Fail(name.error());
  std::optional<ldns_rr_type> type = dnsprobe::TypeByName(q.type);
  if (!type) {
    return Fail(core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams, "record type {}",
                            text::Quote(q.type)));
  }
  Result<dnsprobe::Packet> msg = dnsprobe::NewQuery(*name, *type, true);
  if (!msg) return Fail(Internal(msg.error()));
  ldns_pkt* p = msg->get();
  ldns_pkt_set_id(p, id);
  ldns_pkt_set_cd(p, q.cd);
  ldns_pkt_set_edns_udp_size(p, kUDPSize);
  ldns_pkt_set_edns_do(p, q.do_bit);
  if (q.nsid) {
    // An empty NSID option is how a client asks for the server's identifier.
    if (Error e = AddOption(p, LDNS_EDNS_NSID, 0)) return Fail(Internal(e));
  }
  Result<std::vector<std::uint8_t>> wire = dnsprobe::Pack(p);
  // The first packing measures the message without padding. If it failed, padding is passed over
  // and the error is returned below.
  if (wire && q.padding) {
    // From 51 bytes: 51 + 4 = 55, so 73 bytes of padding make 128. From 124 bytes: 124 + 4 is 128
    // already, and the outer remainder turns a pad of 128 into 0, leaving just the option's
    // header.
    std::size_t pad = (kPadBlock - (wire->size() + kOptionHeader) % kPadBlock) % kPadBlock;
    if (Error e = AddOption(p, LDNS_EDNS_PADDING, pad)) return Fail(Internal(e));
    wire = dnsprobe::Pack(p);
  }
  if (!wire) return Fail(Internal(wire.error()));
  return Query{.msg = std::move(*msg), .wire = std::move(*wire)};
}

Result<proto::EncDNSAnswer> Answer(std::span<const std::uint8_t> wire, const Query& query,
                                   bool test_id, Keep keep) {
  Result<dnsprobe::Packet> msg = dnsprobe::Unpack(wire);
  proto::EncDNSAnswer out;
  // Folds a message that does not unpack and options that do not parse into one refusal. Both come
  // ahead of the checks on QR, ID and question.
  Error opts = msg ? TakeOptions(msg->get(), out) : msg.error();
  if (opts) return Fail(Refused(errors::Errorf("unpack answer: {}", opts)));
  const ldns_pkt* p = msg->get();
  if (!ldns_pkt_qr(p)) return Fail(Refused(errors::New("answer is not a response (QR not set)")));
  if (test_id && ldns_pkt_id(p) != ldns_pkt_id(query.msg.get())) {
    return Fail(Refused(
        errors::Errorf("answer ID {}, query ID {}", ldns_pkt_id(p), ldns_pkt_id(query.msg.get()))));
  }
  if (QuestionTested(p) && !SameQuestion(p, query.msg.get())) {
    return Fail(Refused(errors::New("answer is for another question")));
  }
  out.rcode = dnsprobe::Rcode(p);
  // Placed after all the checks, so a reused query's answer is judged as strictly as the first. It
  // saves the conversion of the records.
  if (keep == Keep::kRcode) return out;
  out.flags = proto::FlagNames({.aa = ldns_pkt_aa(p),
                                .tc = ldns_pkt_tc(p),
                                .rd = ldns_pkt_rd(p),
                                .ra = ldns_pkt_ra(p),
                                .ad = ldns_pkt_ad(p),
                                .cd = ldns_pkt_cd(p)});
  out.answers = dnsprobe::Records(ldns_pkt_answer(p));
  out.bytes = static_cast<long>(wire.size());
  return out;
}

Result<proto::EncDNSAnswer> AnswerMemo::Answer(std::span<const std::uint8_t> wire,
                                               const Query& query, bool test_id, Keep keep) {
  constexpr std::size_t kID = 2;
  // The query is known by its address, so it has to stay alive and unchanged as long as the memo
  // is used with it. A fresh memo holds a null pointer and matches nothing.
  const bool same = query_ == &query && keep_ == keep && wire.size() > kID &&
                    wire.size() == wire_.size() + kID &&
                    std::equal(wire.begin() + kID, wire.end(), wire_.begin());
  // The ID is the one part the comparison above leaves out. Its bytes are in network order: 0x12
  // 0x34 is 4660.
  const bool id_ok =
      !test_id || (wire.size() >= kID && (wire[0] << 8 | wire[1]) == ldns_pkt_id(query.msg.get()));
  // With a wrong ID the repeat goes on to the full check, which words the refusal.
  if (same && id_ok) return answer_;
  // Qualified because the member of the same name hides the free function.
  Result<proto::EncDNSAnswer> got = encdnsprobe::Answer(wire, query, test_id, keep);
  // Refusals are not stored and leave the last good answer in place. The size test keeps the
  // iterator arithmetic below in range.
  if (got && wire.size() > kID) {
    query_ = &query;
    keep_ = keep;
    wire_.assign(wire.begin() + kID, wire.end());
    answer_ = *got;
  }
  return got;
}

Result<proto::EncDNSAnswer> AnswerJSON(std::string_view body) {
  JSONAnswer in;
  if (Error e = json::Decode(body, in))
    return Fail(Refused(errors::Errorf("decode JSON answer: {}", e)));
  if (!in.status) return Fail(Refused(errors::New("JSON answer without Status")));
  proto::EncDNSAnswer out;
  out.rcode = RcodeText(*in.status);
  // JSONAnswer has no AA member, so "aa" does not appear for this form.
  out.flags = proto::FlagNames({.tc = in.tc, .rd = in.rd, .ra = in.ra, .ad = in.ad, .cd = in.cd});
  out.answers.reserve(in.answer.kept.size());
  for (const JSONEntry& e : in.answer.kept) {
    out.answers.push_back(proto::DNSRecord{
        .name = Escaped(e.name), .type = TypeText(e.type), .ttl = e.ttl, .data = Escaped(e.data)});
  }
  out.bytes = static_cast<long>(body.size());
  return out;
}

std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeUTF8(text, i, r);
    if (n == 0) {
      // One byte only, so that a valid character right behind a broken sequence is still found.
      ++i;
      continue;
    }
    if (IsPrintable(r)) {
      // Ends the text and does not skip ahead: with limit 4, "ab", a three-byte character and "c"
      // give "ab", although "c" would fit.
      if (out.size() + n > limit) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeUTF8(text, i, r);
    if (n != 0 && IsPrintable(r)) {
      out.append(text.substr(i, n));
    } else {
      // An invalid sequence is taken one byte at a time, a valid character that does not show with
      // all its bytes: U+2028 becomes \226\128\168.
      n = std::max<std::size_t>(n, 1);
      // Without the cast a byte above 127 would be formatted as a negative number where char is
      // signed.
      for (char c : text.substr(i, n))
        out += fmt::format("\\{:03d}", static_cast<unsigned char>(c));
    }
    i += n;
  }
  return out;
}

std::string NSID(std::span<const std::uint8_t> payload) {
  // An empty payload passes this test and gives an empty text.
  bool text = std::all_of(payload.begin(), payload.end(),
                          [](std::uint8_t b) { return b >= 0x20 && b <= 0x7e; });
  if (text) {
    std::size_t n = std::min(payload.size(), kMaxNSIDBytes);
    return std::string(reinterpret_cast<const char*>(payload.data()), n);
  }
  // Half the hex digits' budget in bytes: no more is encoded than is kept.
  return crypto::HexEncode(payload.first(std::min(payload.size(), kMaxNSIDBytes / 2)));
}

}  // namespace velmar::encdnsprobe
