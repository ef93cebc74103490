// ParamError: the error of every check of a task, its parameters or an upgrade order.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/errors/errors.h"

namespace velmar::proto {

// One bad value in a task, its parameters or an upgrade order. Checks report only their first
// violated rule, so one ParamError says everything the caller needs: which key and why. Found
// anywhere in an error chain with errors::As<ParamError>.
struct ParamError {
  std::string field;   // the JSON key at fault ("timeout_ms"), or "params" for the whole object
  std::string reason;  // why the value is refused ("must be positive")

  // "proto: invalid " + field + ": " + reason.
  std::string Message() const;

  bool operator==(const ParamError&) const = default;
};

// An Error whose text is ParamError{field, reason}.Message() and which carries that ParamError.
Error NewParamError(std::string field, std::string reason);

// NewParamError with a reason formatted like fmt::format.
template <class... Args>
Error ParamErrorf(std::string field, fmt::format_string<Args...> reason, Args&&... args) {
  return NewParamError(std::move(field), fmt::format(reason, std::forward<Args>(args)...));
}

}  // namespace velmar::proto
