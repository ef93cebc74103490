/*
 * Builds errors from a text and optional causes through detail::Access::Make, and searches the
 * resulting tree depth first.
 */
#include "base/errors/errors.h"

namespace velmar::errors {

const std::string& Error::Message() const {
  // Message() returns a reference, so an empty error needs a string that outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error New(std::string text) {
  return detail::Access::Make(std::move(text), Error(), typeid(void), nullptr);
}

const Error& Sentinel(std::string text) { return Sentinel(New(std::move(text))); }

const Error& Sentinel(Error e) {
  // Leaked on purpose: a destructor run at exit would race the threads that outlive main.
  return *new Error(std::move(e));
}

Error Wrap(Error cause, std::string text) {
  return detail::Access::Make(std::move(text), std::move(cause), typeid(void), nullptr);
}

Error Wrap(std::vector<Error> causes, std::string text) {
  return detail::Access::Make(std::move(text), std::move(causes), typeid(void), nullptr);
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty error, so Is(err, Error()) asks whether there was no
  // error.
  if (!target) return !err;
  if (!err) return false;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace velmar::errors
