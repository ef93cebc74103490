#include "proto/results.h"

#include <cmath>
#include <utility>

namespace velmar::proto {

namespace {

// From here on v * 1000 is a whole number already (2^53 / 1000), so rounding cannot change v
// and would only lose precision or overflow.
constexpr double kRoundLimit = 9007199254740.992;

}  // namespace

double Round3(double v) {
  if (!(std::abs(v) < kRoundLimit)) return v;
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0.0 : r;
}

FailReason ReadFailReason(std::string_view json) {
  FailReason r;
  if (json::Decode(json, r)) return FailReason{};
  return r;
}

RTTStats NoSampleStats() {
  return RTTStats{.min_ms = kNoData, .avg_ms = kNoData, .max_ms = kNoData, .jitter_ms = kNoData};
}

StreamResult EmptyStreamResult() { return StreamResult{.stats = NoSampleStats()}; }

std::vector<DNSRecord> CapSection(std::vector<DNSRecord> section) {
  if (section.size() > kMaxSectionRecords) section.resize(kMaxSectionRecords);
  std::erase_if(section, [](const DNSRecord& r) { return r.type == "OPT"; });
  return section;
}

void WithholdAnswers(DNSResult& r, std::string reason) {
  r.answers.clear();
  r.answers_blocked = true;
  r.blocked_reason = std::move(reason);
}

}  // namespace velmar::proto
