#include "base/errors/errors.h"

namespace velmar::errors {

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error New(std::string text) {
  return detail::Access::Make(std::move(text), Error(), typeid(void), nullptr);
}

Error Wrap(Error cause, std::string text) {
  return detail::Access::Make(std::move(text), std::move(cause), typeid(void), nullptr);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace velmar::errors
