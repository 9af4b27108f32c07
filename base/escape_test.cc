/*
 * Checks a table of inputs against their shown form: line ends, escape sequences, an embedded NUL,
 * DEL, and UTF-8 bytes that pass through. HasControls must be true exactly when the escaped text
 * differs.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorbix::base {
namespace {

TEST(EscapeControlsTest, ControlCharactersBecomeHexEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"CN=App1.O=NYC", "CN=App1.O=NYC"},
      {"", ""},
      {"App\n;MEM ;GT;;1", "App\\x0A;MEM ;GT;;1"},
      {"\x1B[2J\x1B]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7F\x1F\t\r", "\\x7F\\x1F\\x09\\x0D"},
      {"caf\xC3\xA9 \x80\xFF ~", "caf\xC3\xA9 \x80\xFF ~"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.shown);
    EXPECT_EQ(HasControls(c.text), c.text != c.shown);
  }
}

}  // namespace
}  // namespace quorbix::base
