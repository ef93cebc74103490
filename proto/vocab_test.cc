/*
 * Pins the texts and the order of the task kinds and release architectures, and that Valid accepts
 * nothing close to them. Texts unwraps the words into plain strings so that the lists compare with
 * literals.
 */
#include "proto/vocab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::proto {
namespace {

std::vector<std::string> Texts(auto words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.value);
  return out;
}

TEST(VocabTest, AllKindsInOrder) {
  EXPECT_THAT(
      Texts(AllKinds()),
      ::testing::ElementsAre("http", "ping", "tcping", "dns", "trace", "mtr", "ping_stream",
                             "tcping_stream", "pollution_probe", "doh", "dot", "doq", "tls"));
  for (const Kind& k : AllKinds()) EXPECT_TRUE(Valid(k)) << k.value;
}

TEST(VocabTest, AllArchesInOrder) {
  EXPECT_THAT(Texts(AllArches()),
              ::testing::ElementsAre("amd64", "arm64", "armv7", "armv6", "mips_softfloat",
                                     "mipsle_softfloat", "mips64", "mips64le", "riscv64", "386"));
  for (const Arch& a : AllArches()) EXPECT_TRUE(Valid(a)) << a.value;
}

// Each vocabulary has its own list, so "amd64" is no kind and "http" no architecture. Case, spaces
// and a hyphen for the underscore all count as differences.
TEST(VocabTest, ValidIsExact) {
  for (const char* k : {"", "HTTP", "Ping", "http ", " dns", "ping-stream", "amd64", "icmp"}) {
    EXPECT_FALSE(Valid(Kind(k))) << '"' << k << '"';
  }
  for (const char* a : {"", "AMD64", "x86_64", "mips", "mipsle", "arm", "i386", "http"}) {
    EXPECT_FALSE(Valid(Arch(a))) << '"' << a << '"';
  }
}

}  // namespace
}  // namespace velmar::proto
