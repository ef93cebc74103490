// Task parameters as a gateway could send them: the first byte picks the kind (past the 13
// known kinds it picks a near miss that must be refused), the rest is the raw "params". The task
// check, ParamsFor and the budgets run on it. Besides memory errors and undefined behaviour it
// traps when:
//   - an error is neither a ParamError nor a decode or unknown-kind error of this component;
//   - a record that ParamsFor accepted fails Validate again, or cannot be encoded;
//   - its encoding does not come back through ParamsFor as the same record;
//   - its capabilities are unsorted or repeated, or its budget lies outside 0..kMaxTaskTimeout.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "proto/budget.h"
#include "proto/param_error.h"
#include "proto/task.h"
#include "proto/vocab.h"

namespace velmar::proto {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

Kind PickKind(std::uint8_t b) {
  static const Kind kNearMisses[] = {"DNS", "", "Ping", "dot ", "icmp"};
  const auto kinds = AllKinds();
  if (b < kinds.size()) return kinds[b];
  return kNearMisses[b % std::size(kNearMisses)];
}

void CheckAccepted(const Kind& kind, long ip_version, const Params& p) {
  Require(!p.Validate());
  velmar::Result<std::string> once = p.EncodeJSON();
  Require(once.has_value());
  velmar::Result<std::unique_ptr<Params>> again = ParamsFor(kind, *once);
  Require(again.has_value());
  velmar::Result<std::string> twice = (*again)->EncodeJSON();
  Require(twice.has_value() && *twice == *once);

  std::vector<Capability> caps = RequiredCapabilities(kind, ip_version, &p);
  Require(std::adjacent_find(caps.begin(), caps.end(),
                             [](const Capability& a, const Capability& b) { return !(a < b); }) ==
          caps.end());
  std::chrono::milliseconds budget = TaskTimeout(&p);
  Require(budget.count() >= 0 && budget <= kMaxTaskTimeout);
}

void CheckRefused(const Kind& kind, const Error& err) {
  Require(static_cast<bool>(err));
  if (errors::As<ParamError>(err) != nullptr) return;
  const std::string& m = err.Message();
  Require(m.starts_with("proto: decode " + kind.value + " params: ") ||
          m.starts_with("proto: unknown kind "));
}

}  // namespace
}  // namespace velmar::proto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar::proto;
  if (size == 0) return 0;
  const Kind kind = PickKind(data[0]);
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const long ip_version = static_cast<long>(data[0] % 8);

  Task task{.task_id = "t",
            .test_id = "s",
            .kind = kind,
            .ip_version = ip_version,
            .params = velmar::json::Raw{std::string(raw)},
            .deadline_unix_ms = 1};
  velmar::Error task_err = Validate(task);
  Require(static_cast<bool>(task_err) == !Valid(kind));

  velmar::Result<std::unique_ptr<Params>> p = ParamsFor(kind, raw);
  if (p) {
    Require(Valid(kind));
    CheckAccepted(kind, ip_version, **p);
  } else {
    CheckRefused(kind, p.error());
  }
  (void)RequiredCapabilities(kind, ip_version, nullptr);
  return 0;
}
