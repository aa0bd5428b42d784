/*
 * Pins down the behaviour of Result, QOR_TRY, the "{}" formatter and the fatal macros. Two small
 * helpers produce successes and failures for the Result tests, and a table of death tests runs
 * each fatal path and matches what it prints.
 */
#include <gtest/gtest.h>

#include <memory>

#include "qor-common/fatal.hpp"
#include "qor-common/result.hpp"

namespace {

using qor_common::Result;

Result<int> half(int x) {
  if (x % 2 != 0) return qor_common::fail("{} is odd", x);
  return x / 2;
}

Result<void> check_even(int x) {
  // Drops the int on success; on failure the error leaves as an Unexpected, which converts to
  // Result<void>.
  QOR_TRY(half(x));
  return {};
}

TEST(Result, CarriesValueOrMessage) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 4);
  auto bad = half(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "7 is odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_EQ(check_even(3).error().message, "3 is odd");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  // std::move selects the rvalue overload of value(); the lvalue one would need a copy, which
  // unique_ptr forbids.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(Format, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(qor_common::format("GroupedLinear: input size {} is not a multiple of {} groups", 96,
                               7),
            "GroupedLinear: input size 96 is not a multiple of 7 groups");
  // Surplus arguments are dropped, and a placeholder without an argument stays as written.
  EXPECT_EQ(qor_common::format("no placeholders", 1), "no placeholders");
  EXPECT_EQ(qor_common::format("{} and {}", 1), "1 and {}");
}

// message is a regular expression searched for in the dying process's standard error, so literal
// parentheses and plus signs are escaped in the rows.
struct FatalRow {
  const char* name;
  void (*run)();
  const char* message;
};

class FatalDeath : public ::testing::TestWithParam<FatalRow> {};

TEST_P(FatalDeath, WritesMessageAndAborts) {
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Common, FatalDeath,
    ::testing::Values(
        FatalRow{"fatal_macro", [] { QOR_FATAL("Failed to allocate {} bytes", 400); },
                 "fatal: Failed to allocate 400 bytes \\(.*common_test.cpp:[0-9]+\\)"},
        FatalRow{"check_macro", [] { QOR_CHECK(1 + 1 == 3, "sum {}", 2); },
                 "check failed: 1 \\+ 1 == 3: sum 2"},
        FatalRow{"value_of_error", [] { (void)half(3).value(); }, "value\\(\\) of a failed Result"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
