/*
 * Checks that word reads skip leading blanks, stop at the next blank, cut long words and return
 * nullopt at the end. Also checks that Printf formats texts on either side of its 512-byte buffer,
 * and that the standard console leaves the bytes after a word unread on its descriptor.
 */
#include "base/console.h"

#include <unistd.h>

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
  // With the 15 fixed bytes around the name, even 510 gives 525, which is past the 512-byte
  // buffer, so each length here takes the second, sized formatting.
  for (size_t length : {510u, 511u, 512u, 4000u}) {
    StringConsole console;
    const std::string name(length, 'n');
    console.Printf("\nProcessing %s:\n\n", name.c_str());
    EXPECT_EQ(console.Out(), "\nProcessing " + name + ":\n\n") << length;
  }
}

// The standard console reads no further than the word's end: nothing after
// the password is taken into a buffer of the C library.
TEST(StdConsoleTest, ReadsNoFurtherThanTheWord) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const std::string input = "  CN=admin.O=NYC\nsecret\nleft over";
  // The whole input is in the pipe before the reads, and the write end is closed, so a read past
  // the data sees end of input instead of waiting.
  ASSERT_EQ(write(pipeEnds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipeEnds[1]);
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  // Standard input is swapped for the pipe's read end because StdConsole reads STDIN_FILENO
  // itself; the saved copy puts it back afterwards.
  ASSERT_EQ(dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
  StdConsole console;
  std::optional<std::string> user = console.ReadWord(255, false);
  std::optional<std::string> password = console.ReadWord(255, true);
  char rest[32] = {};
  // Reading the descriptor directly shows what the two word reads left: the newline after "secret"
  // was taken as the word's end, so the rest starts at "left over".
  const ssize_t got = read(STDIN_FILENO, rest, sizeof rest);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(pipeEnds[0]);
  EXPECT_EQ(user, "CN=admin.O=NYC");
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(std::string(rest, got > 0 ? static_cast<size_t>(got) : 0), "left over");
}

}  // namespace
}  // namespace quorbix::base
