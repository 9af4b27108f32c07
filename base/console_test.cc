#include "base/console.h"

#include <string>

#include <gtest/gtest.h>

namespace quorbix::base {
namespace {

TEST(StringConsole, ReadsWordsLikeScanf) {
  StringConsole console("  \n\nadmin.NYC   secret\nnext");
  EXPECT_EQ(console.ReadWord(255, false), "admin.NYC");
  EXPECT_EQ(console.ReadWord(255, true), "secret");
  EXPECT_EQ(console.ReadWord(255, false), "next");
  EXPECT_EQ(console.ReadWord(255, false), std::nullopt);
}

TEST(StringConsole, CutsLongWordsAndDropsTheRest) {
  StringConsole console(std::string(300, 'a') + " b");
  EXPECT_EQ(console.ReadWord(255, false), std::string(255, 'a'));
  EXPECT_EQ(console.ReadWord(255, false), "b");
}

TEST(StringConsole, EmptyOrBlankInputHasNoWord) {
  StringConsole blank(" \n\t\n");
  EXPECT_EQ(blank.ReadWord(255, false), std::nullopt);
}

TEST(Console, PrintfFormats) {
  StringConsole console;
  console.Printf("\n%s Needs more arguments %d", "SET", 5);
  EXPECT_EQ(console.Out(), "\nSET Needs more arguments 5");
}

// Texts around the size of the formatting buffer come out whole.
TEST(Console, PrintfFormatsLongTextsWhole) {
  for (size_t length : {510u, 511u, 512u, 4000u}) {
    StringConsole console;
    const std::string name(length, 'n');
    console.Printf("\nProcessing %s:\n\n", name.c_str());
    EXPECT_EQ(console.Out(), "\nProcessing " + name + ":\n\n") << length;
  }
}

}  // namespace
}  // namespace quorbix::base
