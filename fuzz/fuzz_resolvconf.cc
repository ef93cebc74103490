// Resolver file content. Besides memory errors it traps when the content read in two pieces (cut
// where the first byte says) gives other addresses than the content read whole, or an address
// found does not print back to a text that parses to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "probe/dnsprobe/resolvconf.h"

namespace velmar::dnsprobe {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace
}  // namespace velmar::dnsprobe

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar;
  using namespace velmar::dnsprobe;
  if (size == 0) return 0;
  std::size_t cut = data[0];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<netip::Addr> whole = ParseResolvConf(content);
  cut = std::min(cut, content.size());
  ResolvParser p;
  if (p.Feed(content.substr(0, cut))) p.Feed(content.substr(cut));
  Require(p.Finish() == whole);
  for (const netip::Addr& a : whole) {
    Result<netip::Addr> back = netip::ParseAddr(a.ToString());
    Require(back.has_value() && *back == a);
  }
  return 0;
}
