/*
 * Turns the oldest queued OpenSSL error into one message, reading it before the queue is cleared,
 * and says just "failed" when nothing was queued.
 */
#include "base/crypto/openssl_error.h"

#include <openssl/err.h>

#include <array>

namespace velmar::crypto::detail {

Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::Errorf("crypto: {}: failed", what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return errors::Errorf("crypto: {}: {}", what, text.data());
}

void ClearOpensslErrors() { ERR_clear_error(); }

}  // namespace velmar::crypto::detail
