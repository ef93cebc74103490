// Test helpers: an address or prefix from its text; a bad text fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/netip/netip.h"

namespace velmar::netguard::testaddrs {

inline netip::Addr A(std::string_view s) {
  auto a = netip::ParseAddr(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : netip::Addr();
}

inline netip::Prefix P(std::string_view s) {
  auto p = netip::ParsePrefix(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : netip::Prefix();
}

}  // namespace velmar::netguard::testaddrs
