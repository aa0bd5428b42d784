#include "c_interface/guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace c_interface {
namespace {

// An exception that reaches the boundary of a qor_ function stops the process through
// the fatal function, naming the function, instead of unwinding into C.
TEST(GuardDeathTest, AnEscapingExceptionReachesTheFatalFunction) {
  EXPECT_DEATH(guarded("qor_example", []() -> int { throw std::runtime_error("boom"); }),
               "fatal: qor_example: exception escaped: boom");
  EXPECT_DEATH(guarded("qor_example", []() -> int { throw 3; }),
               "fatal: qor_example: exception escaped");
}

TEST(Guard, PassesTheResultThrough) {
  EXPECT_EQ(guarded("qor_example", [] { return 5; }), 5);
}

}  // namespace
}  // namespace c_interface
