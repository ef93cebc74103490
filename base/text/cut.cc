#include "base/text/cut.h"

namespace velmar::text {

std::string_view CutUTF8(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t i = n;
  // Step back over continuation bytes (10xxxxxx) so that no character is split.
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(0, i);
}

}  // namespace velmar::text
