#include "base/errors/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmar::errors {
namespace {

const Error& kSentinel = Sentinel("proto: frame exceeds MaxFrameBytes");

struct Blocked {
  std::string host;
  std::string reason;
};

TEST(Errors, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Cause());
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, kSentinel));
}

TEST(Errors, IsComparesIdentityThroughTheChain) {
  Error copy = kSentinel;
  Error same_text = New("proto: frame exceeds MaxFrameBytes");
  Error wrapped = Errorf("session: write {}: {}", "hello", copy);
  Error twice = Errorf("agent: {}", wrapped);

  EXPECT_TRUE(Is(copy, kSentinel));
  EXPECT_FALSE(Is(same_text, kSentinel)) << "equal text is not the same error";
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_FALSE(Is(kSentinel, twice)) << "a cause is not its wrapper";
  EXPECT_EQ(twice.Message(), "agent: session: write hello: proto: frame exceeds MaxFrameBytes");
}

// A thread that outlives main may still return a sentinel while the process runs its exit
// handlers; one registered before the sentinel was made runs after every static destructor.
const Error* late_sentinel = nullptr;

TEST(Errors, SentinelOutlivesTheExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          Error copy = *late_sentinel;
          std::_Exit(copy.Message() == "late" && Is(copy, *late_sentinel) ? 0 : 1);
        });
        late_sentinel = &Sentinel("late");
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Errors, ErrorfWithoutErrorArgumentHasNoCause) {
  Error e = Errorf("proto: invalid {}: {}", "count", "must be 1..100");
  EXPECT_EQ(e.Message(), "proto: invalid count: must be 1..100");
  EXPECT_FALSE(e.Cause());
  // An empty Error argument is printed empty and wraps nothing.
  Error e2 = Errorf("x: {}", Error());
  EXPECT_EQ(e2.Message(), "x: ");
  EXPECT_FALSE(e2.Cause());
}

TEST(Errors, AsFindsTypedValueAnywhereInChain) {
  Error typed = Typed(Blocked{"example.test", "private"}, "netguard: blocked example.test");
  Error outer = Errorf("probe: dial: {}", typed);

  const Blocked* b = As<Blocked>(outer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->host, "example.test");
  EXPECT_EQ(b->reason, "private");
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<Blocked>(kSentinel), nullptr);
  EXPECT_EQ(As<Blocked>(Error()), nullptr);
  EXPECT_TRUE(Is(outer, typed));
}

// Several causes: Is and As walk depth first, each error before its causes, causes in order, so
// a record deep in the first cause wins over one at the top of the second.
TEST(Errors, SeveralCausesAreWalkedDepthFirstInOrder) {
  Error deep = Typed(Blocked{"deep", "first"}, "netguard: deep");
  Error first = Errorf("dial: {}", deep);
  Error second = Typed(Blocked{"shallow", "second"}, "netguard: shallow");
  Error top = Errorf("probe: {} then {}", first, second);

  EXPECT_EQ(top.Message(), "probe: dial: netguard: deep then netguard: shallow");
  ASSERT_EQ(top.Causes().size(), 2u);
  EXPECT_TRUE(top.Cause().SameAs(first)) << "the one-cause view is the first cause";
  EXPECT_TRUE(top.Causes()[1].SameAs(second));
  ASSERT_NE(As<Blocked>(top), nullptr);
  EXPECT_EQ(As<Blocked>(top)->host, "deep");
  EXPECT_FALSE(Is(top, kSentinel));
  EXPECT_TRUE(Is(top, second));
  EXPECT_TRUE(Is(top, deep));

  // The node's own record comes before any of its causes.
  Error own = Typed(Blocked{"own", "top"}, "netguard: own", top);
  EXPECT_EQ(As<Blocked>(own)->host, "own");
  // AsOwn sees only the error itself.
  EXPECT_EQ(AsOwn<Blocked>(own)->host, "own");
  EXPECT_EQ(AsOwn<Blocked>(top), nullptr);
  EXPECT_EQ(AsOwn<Blocked>(Error()), nullptr);

  // A sentinel reached only through the second cause of a nested node.
  Error nested = Errorf("a: {}", Errorf("b: {} {}", New("x"), Errorf("c: {}", kSentinel)));
  EXPECT_TRUE(Is(nested, kSentinel));

  // Empty causes are dropped; Wrap with a list keeps the order given.
  Error listed = Wrap({Error(), second, first}, "listed");
  ASSERT_EQ(listed.Causes().size(), 2u);
  EXPECT_EQ(As<Blocked>(listed)->host, "shallow");
  EXPECT_TRUE(Errorf("x: {} {}", Error(), Error()).Causes().empty());
}

TEST(Errors, ResultCarriesValueOrError) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail(Errorf("test: negative {}", v));
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  auto r = parse(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "test: negative -1");
}

}  // namespace
}  // namespace velmar::errors
