#include "proto/vocab.h"

#include <algorithm>
#include <array>

namespace velmar::proto {

// Built from literals rather than the named constants so that a caller's static initialiser may
// use these lists safely.
std::span<const Kind> AllKinds() {
  static const std::array<Kind, 13> kAll = {
      "http",        "ping",          "tcping",          "dns", "trace", "mtr",
      "ping_stream", "tcping_stream", "pollution_probe", "doh", "dot",   "doq",
      "tls",
  };
  return kAll;
}

std::span<const Arch> AllArches() {
  static const std::array<Arch, 10> kAll = {
      "amd64",  "arm64",    "armv7",   "armv6", "mips_softfloat", "mipsle_softfloat",
      "mips64", "mips64le", "riscv64", "386",
  };
  return kAll;
}

bool Valid(const Kind& k) { return std::ranges::find(AllKinds(), k) != AllKinds().end(); }

bool Valid(const Arch& a) { return std::ranges::find(AllArches(), a) != AllArches().end(); }

}  // namespace velmar::proto
