// A server's answer to an encrypted-DNS query, read both as DNS wire form and as the JSON form.
// Besides memory errors it traps when an accepted answer passes a cap (records, extended errors,
// their texts, the NSID), carries a text that is not printable UTF-8 where it must be, or when a
// refusal is not a "dns_failed" failure with the reason "dns_malformed".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/text/unicode.h"
#include "probe/core/failure.h"
#include "probe/encdnsprobe/message.h"

namespace velmar::encdnsprobe {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Valid UTF-8 of the characters Printable keeps.
bool PrintableText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeUTF8(s, i, r);
    if (n == 0 || (r != U' ' && !text::InLMNPS(r))) return false;
    i += n;
  }
  return true;
}

const Query& TheQuery() {
  // The question the corpus answers: a.zz. A, ID 0x1234.
  static const Query q = [] {
    proto::EncQuery p;
    p.name = "a.zz";
    p.type = "A";
    p.nsid = true;
    Result<Query> r = NewQuery(p, 0x1234);
    Require(r.has_value());
    return std::move(*r);
  }();
  return q;
}

void CheckRefusal(const Error& err) {
  const core::FailureRecord* f = errors::As<core::FailureRecord>(err);
  Require(f != nullptr && f->code == proto::kCodeDNSFailed && f->reason == kReasonDNSMalformed);
}

void CheckAnswer(const proto::EncDNSAnswer& a, std::size_t size) {
  Require(!a.rcode.empty());
  Require(a.flags.size() <= 6);
  Require(a.answers.size() <= proto::kMaxSectionRecords);
  Require(a.ede.size() <= proto::kMaxEDE);
  for (const proto::EDE& e : a.ede) Require(e.text.size() <= kMaxEDEText && PrintableText(e.text));
  Require(a.nsid.size() <= kMaxNSIDBytes);
  Require(a.bytes == static_cast<long>(size));
}

}  // namespace
}  // namespace velmar::encdnsprobe

// ldns 1.8.3 itself loses some bytes on replies it refuses (see fuzz_dns_reply.cc).
extern "C" const char* __lsan_default_suppressions() { return "leak:libldns.so"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar;
  using namespace velmar::encdnsprobe;
  std::span<const std::uint8_t> wire(data, size);
  for (bool test_id : {true, false}) {
    Result<proto::EncDNSAnswer> a = Answer(wire, TheQuery(), test_id);
    if (a) {
      CheckAnswer(*a, size);
    } else {
      CheckRefusal(a.error());
    }
  }
  Result<proto::EncDNSAnswer> j =
      AnswerJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) {
    CheckRefusal(j.error());
    return 0;
  }
  CheckAnswer(*j, size);
  Require(j->ede.empty() && j->nsid.empty() && !j->padded);
  for (const proto::DNSRecord& r : j->answers) {
    // Escaping leaves only printable characters: the rest became '\' and digits.
    Require(PrintableText(r.name) && PrintableText(r.data) && !r.type.empty());
  }
  return 0;
}
