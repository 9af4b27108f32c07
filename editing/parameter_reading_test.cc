/*
 * Checks StrictNumber against a table of accepted and rejected words, and checks Parameters' rule
 * that a word is present only below both limits.
 */
#include "editing/parameter_reading.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorbix::editing {
namespace {

// -2147483648 is written as -2147483647 - 1 because the literal 2147483648 does not fit int.
TEST(ParameterReadingTest, StrictNumberTakesOnlyWholeNumbersOf32Bits) {
  struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {{"100", 100},          {" \t42", 42},          {"-7", -7},
               {"+8", 8},             {"2147483647", 2147483647},
               {"-2147483648", -2147483647 - 1},               {"2147483648", std::nullopt},
               {"-2147483649", std::nullopt},                  {"99999999999999999999", std::nullopt},
               {"42abc", std::nullopt}, {"4 ", std::nullopt},  {"abc", std::nullopt},
               {"", std::nullopt},    {"-", std::nullopt},     {"- 5", std::nullopt},
               {"0x1F", std::nullopt}, {"1.5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(StrictNumber(c.text), c.value) << c.text;
}

TEST(ParameterReadingTest, ParametersArePresentBelowPositionalCountAndArgc) {
  const char* argv[] = {"quorbix", "O=NYC", "App*", "SET", "MEM", "GT", "-s"};
  // A positional count of 6 hides argv[6] even though argc is 7.
  Parameters options(6, 7, argv);
  EXPECT_STREQ(options.Get(5), "GT");
  EXPECT_EQ(options.Get(6), nullptr);
  EXPECT_EQ(options.Get(-1), nullptr);
  // Here argc, 6, is the lower limit, so index 6 is absent although the count is 9.
  Parameters cut(9, 6, argv);
  EXPECT_STREQ(cut.Get(5), "GT");
  EXPECT_EQ(cut.Get(6), nullptr);
}

}  // namespace
}  // namespace quorbix::editing
