/*
 * Builds errors that carry a typed record along with its text.
 */
#include "proto/param_error.h"

namespace velmar::proto {

std::string ParamError::Message() const { return "proto: invalid " + field + ": " + reason; }

Error NewParamError(std::string field, std::string reason) {
  ParamError p{std::move(field), std::move(reason)};
  // Taken before the move below empties p.
  std::string text = p.Message();
  return errors::Typed(std::move(p), std::move(text));
}

}  // namespace velmar::proto
