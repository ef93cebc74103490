// Checking a task and turning its raw parameters into the kind's parameter record.
//
// The probe engine calls Validate and then ParamsFor before it runs a task (a failure refuses the
// task as "invalid_params") and ParamsFor again when it estimates a finished task's traffic. All
// of it is pure and safe on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "proto/messages.h"
#include "proto/params.h"
#include "proto/vocab.h"

namespace velmar::proto {

// Nothing, or the first violated rule of the task as a ParamError, in this order: empty
// "task_id", empty "test_id", a kind that is not one of the 13 (exact match), a "ref" longer than
// 64 bytes, a "deadline_unix_ms" that is not positive. "ip_version" and the form of the ids are
// checked elsewhere.
Error Validate(const Task& task);

// The longest "ref" a task may carry, in bytes.
inline constexpr std::size_t kMaxRefBytes = 64;

// A fresh record with every field zero for the kind ("dot" and "doq" share DoTParams); any other
// kind fails with "proto: unknown kind %q".
velmar::Result<std::unique_ptr<Params>> NewParams(const Kind& kind);

// The kind's record filled from raw (the task's "params"), normalised and valid:
//   - NewParams' error as is;
//   - raw that is neither empty nor exactly "null" is decoded strictly (keys match without
//     regard to letter case, a later duplicate wins, an unknown key fails); a failure gives
//     "proto: decode %s params: %w" with the JSON reader's cause reachable;
//   - after the first JSON value only white space may follow, else ParamError
//     {"params", "trailing data after JSON object"};
//   - Normalize, then Validate, whose error is returned as is.
// Absent, empty or null parameters thus give the kind's defaults, which must pass Validate.
velmar::Result<std::unique_ptr<Params>> ParamsFor(const Kind& kind, std::string_view raw);

}  // namespace velmar::proto
