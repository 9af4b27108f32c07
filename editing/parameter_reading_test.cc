#include "editing/parameter_reading.h"

#include <gtest/gtest.h>

namespace quorbix::editing {
namespace {

TEST(ParameterReadingTest, ParseNumberReadsLikeTheCommandLine) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {{"100", 100},   {"  42abc", 42},     {"-7", -7},          {"+8", 8},
               {"abc", 0},     {"", 0},             {"- 5", 0},          {"0x1F", 0},
               {"2147483647", 2147483647},          {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
}

TEST(ParameterReadingTest, ParametersArePresentBelowPositionalCountAndArgc) {
  const char* argv[] = {"quorbix", "O=NYC", "App*", "SET", "MEM", "GT", "-s"};
  Parameters options(6, 7, argv);
  EXPECT_STREQ(options.Get(5), "GT");
  EXPECT_EQ(options.Get(6), nullptr);
  EXPECT_EQ(options.Get(-1), nullptr);
  Parameters cut(9, 6, argv);
  EXPECT_STREQ(cut.Get(5), "GT");
  EXPECT_EQ(cut.Get(6), nullptr);
}

}  // namespace
}  // namespace quorbix::editing
