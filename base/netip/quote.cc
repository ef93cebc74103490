/*
 * Copies the input byte by byte between double quotes, escaping as it goes and cutting off the
 * tail.
 */
#include "base/netip/quote.h"

#include <cstddef>

namespace velmar::netip::detail {

std::string Quote(std::string_view s) {
  // Counts input bytes, not output: an escaped byte takes up to four characters.
  constexpr std::size_t kMax = 100;
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s.substr(0, kMax)) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  out += '"';
  if (s.size() > kMax) out += "...";
  return out;
}

}  // namespace velmar::netip::detail
