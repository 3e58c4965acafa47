/*
 * Checks both states of Result, and that reading a value from an error panics.
 */
#include <gtest/gtest.h>

#include <string>

#include "kd/log.hpp"
#include "kd/result.hpp"

namespace {

struct MyError {
  int code;
};

kd::Result<std::string, MyError> parse(bool good) {
  if (good) return std::string("fine");
  // Err selects the error alternative; a plain return, as above, selects the value.
  return kd::Err{MyError{5}};
}

TEST(Result, HoldsEitherValueOrError) {
  auto a = parse(true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "fine");
  auto b = parse(false);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, 5);
  EXPECT_EQ(b.value_or("x"), "x");
}

TEST(Result, ValueOfAnErrorPanics) {
  // EXPECT_DEATH matches standard error only, so logging moves there first.
  EXPECT_DEATH({ kd::log::use_stderr(); (void)parse(false).value(); }, "called value\\(\\) on an error result");
}

}  // namespace
