#include "base/fault/fault.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmar::fault {
namespace {

struct NotAnException {};

[[gnu::noinline]] void ThrowRuntime() { throw std::runtime_error("index 7 out of range"); }

// What the log line of a fault carries, for a standard exception and for anything else.
TEST(CurrentFault, DescribesTheExceptionBeingHandled) {
  Fault f;
  try {
    ThrowRuntime();
  } catch (...) {
    f = CurrentFault();
  }
  EXPECT_EQ(f.value, "index 7 out of range");
  EXPECT_EQ(f.type, "std::runtime_error");
  EXPECT_NE(f.stack.find("0# "), std::string::npos) << f.stack;

  try {
    throw NotAnException{};
  } catch (...) {
    f = CurrentFault();
  }
  EXPECT_EQ(f.type, "velmar::fault::(anonymous namespace)::NotAnException");
  EXPECT_EQ(f.value, "exception of type " + f.type);
}

}  // namespace
}  // namespace velmar::fault
