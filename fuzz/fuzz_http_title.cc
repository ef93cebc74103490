// Page bytes as the head of a body, into the title and the steps that make it. Besides memory
// errors it traps when repaired or decoded text is not valid UTF-8, when text without "&" changes
// in decoding, or when a title is longer than 256 code points or holds white space other than
// single inner blanks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/httpprobe/body.h"
#include "probe/httpprobe/title.h"

namespace {

using namespace velmar::httpprobe;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsValidUTF8(std::string_view s) { return ToValidUTF8(s) == s; }

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string valid = ToValidUTF8(in);
  Require(IsValidUTF8(valid));
  std::string decoded = DecodeCharacterReferences(valid);
  Require(IsValidUTF8(decoded));
  if (valid.find('&') == std::string::npos) Require(decoded == valid);
  std::string words = CollapseWhiteSpace(decoded);
  Require(CollapseWhiteSpace(words) == words);

  std::string element = "<title>" + std::string(in) + "</title>";
  for (std::string_view head : {in, std::string_view(element)}) {
    std::string title = Title(head);
    std::size_t n = CodePoints(title);
    Require(IsValidUTF8(title) && n <= kMaxTitleCodePoints);
    Require(title.empty() || title.front() != ' ');
    // The cut may end just after an inner blank; nothing else leaves one at the end.
    Require(title.empty() || title.back() != ' ' || n == kMaxTitleCodePoints);
    Require(title.find("  ") == std::string::npos);
    std::string collapsed = CollapseWhiteSpace(title);
    Require(collapsed == title || collapsed + ' ' == title);
  }
  return 0;
}
