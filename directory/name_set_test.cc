#include "directory/name_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorbix::directory {
namespace {

constexpr char kSuffix[] = ".OU=Apps.O=NYC";

// Names compare byte for byte, whether or not they end with the suffix that
// is left out of them, and a name that is only the suffix or holds it twice
// is a name like any other.
TEST(NameSetTest, NamesCompareExactlyWithAndWithoutTheSuffix) {
  NameSet names(kSuffix);
  const std::vector<std::string> kept = {
      "CN=App1.OU=Apps.O=NYC",
      "CN=App1",   // what the first one is kept as, but whole
      "cn=App1.OU=Apps.O=NYC",
      "CN=App1.OU=Apps.O=NYC.OU=Apps.O=NYC",
      ".OU=Apps.O=NYC",
      "OU=Apps.O=NYC",
      "",
      std::string("CN=A\0B.OU=Apps.O=NYC", 20),
      "CN=App1.OU=Other.O=NYC",
  };
  for (const std::string& name : kept) {
    EXPECT_FALSE(names.Contains(name)) << name;
    EXPECT_TRUE(names.Insert(name)) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(names.Contains(name)) << name;
    EXPECT_FALSE(names.Insert(name)) << name << " went in twice";
  }
  EXPECT_EQ(names.Size(), kept.size());
  for (const char* other :
       {"CN=App", "CN=App1.OU=Apps.O=NY", "CN=App1.", "CN=App2.OU=Apps.O=NYC", "X", "\x01"}) {
    EXPECT_FALSE(names.Contains(other)) << other;
  }
}

// The table grows and the blocks fill many times over; a name too long to
// share a block has its own, and the names after it still go in.
TEST(NameSetTest, ManyNamesAndAVeryLongOne) {
  NameSet names(kSuffix);
  const std::string huge = "CN=" + std::string(3 << 20, 'x') + kSuffix;
  constexpr int kNames = 150000;
  for (int i = 0; i < kNames; ++i) {
    if (i == kNames / 2) {
      ASSERT_TRUE(names.Insert(huge));
    }
    ASSERT_TRUE(names.Insert("CN=App" + std::to_string(i) + (i % 3 == 0 ? ".O=LA" : kSuffix)));
  }
  EXPECT_EQ(names.Size(), static_cast<size_t>(kNames + 1));
  EXPECT_TRUE(names.Contains(huge));
  EXPECT_FALSE(names.Contains(huge.substr(1)));
  for (int i = 0; i < kNames; ++i) {
    const std::string suffix = i % 3 == 0 ? ".O=LA" : kSuffix;
    ASSERT_TRUE(names.Contains("CN=App" + std::to_string(i) + suffix)) << i;
    ASSERT_FALSE(names.Contains("CN=App" + std::to_string(i + kNames) + suffix)) << i;
  }
}

TEST(NameSetTest, WithoutASuffixEveryNameIsKeptWhole) {
  NameSet names;
  EXPECT_FALSE(names.Contains("CN=A.O=X"));
  EXPECT_TRUE(names.Insert("CN=A.O=X"));
  EXPECT_TRUE(names.Insert("CN=A"));
  EXPECT_TRUE(names.Contains("CN=A.O=X"));
  EXPECT_FALSE(names.Contains("CN=A.O"));
}

}  // namespace
}  // namespace quorbix::directory
