/*
 * Checks SHA-256 and HMAC-SHA256 against published vectors. Each hash vector goes through both the
 * one-shot function and the incremental hasher, which must give the same digest. A further test
 * reuses one hasher across Finish calls and a move, relying on the order of the shared vector
 * table.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/encoding.h"

namespace velmar::crypto {
namespace {

struct HashCase {
  std::string input;
  const char* digest;
};

// FIPS 180-2 appendix B examples, plus the empty message.
const HashCase kHashCases[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(SHA256, OneShotAndIncrementalAgreeWithFips) {
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(HexEncode(SHA256Sum(c.input)), c.digest);

    // Uneven pieces that straddle the 64-byte block boundary.
    SHA256 h;
    std::string_view rest = c.input;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, capped by what is left. The first four total 58
    // bytes, so the fifth crosses the block boundary at 64. For the empty input the loop does not
    // run, and Finish hashes no data.
    for (std::size_t n = 1; !rest.empty(); n = n * 3 + 1) {
      std::size_t take = std::min(n, rest.size());
      h.Update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(HexEncode(h.Finish()), c.digest);
  }
}

TEST(SHA256, FinishStartsOver) {
  SHA256 h;
  h.Update("ab");
  h.Update("c");
  // Entries 0 and 1 of the table must stay "abc" and the empty message.
  EXPECT_EQ(HexEncode(h.Finish()), kHashCases[0].digest);
  EXPECT_EQ(HexEncode(h.Finish()), kHashCases[1].digest) << "no data since the last Finish";
  h.Update("abc");
  // The move happens with data pending, so the state has to travel with it.
  SHA256 moved = std::move(h);
  EXPECT_EQ(HexEncode(moved.Finish()), kHashCases[0].digest);
}

TEST(HMACSHA256, RFC4231) {
  struct Case {
    const char* name;
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {"case 1", Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6: key longer than a block", Bytes(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(HMACSHA256(c.key, AsBytes(c.data))), c.mac) << c.name;
  }
}

}  // namespace
}  // namespace velmar::crypto
