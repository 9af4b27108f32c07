#include "directory/store_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace quorbix::directory {
namespace {

TEST(PasswordHashTest, HashesAreSaltedAndChecked) {
  const std::string first = HashPassword("s3cret");
  const std::string second = HashPassword("s3cret");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.rfind("$y$", 0) == 0 || first.rfind("$6$", 0) == 0) << first;
  EXPECT_EQ(first.find("s3cret"), std::string::npos);

  struct Row {
    const char* label;
    std::string password;
    std::string hash;
    bool expected;
  };
  const Row rows[] = {
      {"right", "s3cret", first, true},
      {"other salt", "s3cret", second, true},
      {"{CRYPT} prefix", "s3cret", "{CRYPT}" + first, true},
      {"lower-case prefix", "s3cret", "{crypt}" + first, true},
      {"wrong", "s3cret!", first, false},
      {"case matters", "S3CRET", first, false},
      {"empty password", "", first, false},
      {"empty hash", "s3cret", "", false},
      {"prefix only", "s3cret", "{CRYPT}", false},
      {"garbage hash", "s3cret", "not a hash", false},
      {"embedded NUL", std::string("s3cret\0x", 8), first, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckPassword(row.password, row.hash), row.expected) << row.label;
  }
  EXPECT_EQ(HashPassword(std::string("a\0b", 3)), "");
}

}  // namespace
}  // namespace quorbix::directory
