#include "base/ascii.h"

#include <clocale>

#include <gtest/gtest.h>

namespace quorbix::base {
namespace {

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowered("App:Inventory [X]"), "app:inventory [x]");
  EXPECT_EQ(AsciiUppered("cn=älv,o=nyc"), "CN=äLV,O=NYC");
  // Bytes of UTF-8 sequences stay as they are.
  EXPECT_EQ(AsciiLowered("\xC3\x84"), "\xC3\x84");
}

TEST(AsciiTest, ComparesIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } const cases[] = {
      {"App:Platform", "app:platform", true},
      {"", "", true},
      {"OU", "ou", true},
      {"OU", "OUx", false},
      {"@", "`", false},  // neighbours of the letter ranges do not fold
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(StartsWithIgnoringCase("LDAPS://host", "ldaps://"));
  EXPECT_FALSE(StartsWithIgnoringCase("ldap", "ldaps://"));
}

TEST(AsciiTest, IgnoresTheLocale) {
  // Turkish locales fold 'I' to a dotless i in tolower(); these helpers do not.
  const char* previous = std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_TRUE(EqualsIgnoringCase("INVENTORY", "inventory"));
  EXPECT_EQ(AsciiLowered("I"), "i");
  if (previous != nullptr) std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace quorbix::base
