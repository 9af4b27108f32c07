/*
 * Tests password hashing and matching. The first test checks that HashPassword salts its output
 * and that CheckPassword accepts the right password, with or without the {CRYPT} prefix, and
 * rejects wrong or malformed input. The other tests run MatchPassword over fixed stored values of
 * "s3cret" in every known scheme, and over malformed and unknown ones.
 */
#include "directory/store_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace quorbix::directory {
namespace {

TEST(PasswordHashTest, HashesAreSaltedAndChecked) {
  const std::string first = HashPassword("s3cret");
  const std::string second = HashPassword("s3cret");
  ASSERT_FALSE(first.empty());
  // Each call draws a fresh salt, so two hashes of the same password differ.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.rfind("$y$", 0) == 0 || first.rfind("$6$", 0) == 0) << first;
  // The cleartext must not appear anywhere in the hash.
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
  // A NUL byte in the password makes HashPassword return an empty string.
  EXPECT_EQ(HashPassword(std::string("a\0b", 3)), "");
}

TEST(PasswordMatchTest, ChecksEveryKnownScheme) {
  // Built at run time because each hash carries its own random salt.
  const std::string crypt = "{CRYPT}" + HashPassword("s3cret");
  struct Form {
    const char* scheme;
    std::string stored;
  };
  // Each stored value has an expected scheme, and the cleartext row expects "" because it has no
  // prefix.
  const Form forms[] = {
      {"SSHA", "{SSHA}Z3qdPcUNBC+VArm98eiIujAOhfABAgME/v8AEA=="},
      {"SSHA256", "{SSHA256}C7lp+TKC2WbYLjgk7cIKRILj2bj1HFzhOhKbNL6XC8YBAgME/v8AEA=="},
      {"SSHA384",
       "{SSHA384}IqHTBLfcTKO+c1sC+ZEAJGADYoKfQjdXJgRlDiv+WSp4SGypipTzcF+EVuGWDUH/AQIDBP7/ABA="},
      {"SSHA512",
       "{SSHA512}hSbFGOA9xh0S4iywJCeewOzKZ3FwdeqUiIbHzQRh8ykMO0UeEM4MTcajVF/Js+wK8a0e5YiXcB4qgKiD"
       "IvZIGQECAwT+/wAQ"},
      {"SHA", "{SHA}/vNB+F2HQ559kaLUZbmHHvZrXpg="},
      {"SHA256", "{SHA256}HsHCa1DV08WNlYMYGvgHZlX+AHVr9yhZQLo2cPmfy6A="},
      {"SHA384", "{SHA384}JgnjVC/I9LsHQQ4h7rPm3IfvUHQZdsDEVjvVO7PDbPDIz2/v5pjnVqHJi5UKb7OS"},
      {"SHA512",
       "{SHA512}lcia3d5QY1fsXv0O5BrCQe/W+xAJp2gMFQHqgXA0K4y/Dy2Ti1YpVJDxnx/F+ijQmxWE6qCcmmsvd3Yj"
       "KZzVIQ=="},
      {"SMD5", "{SMD5}g60HmN3k3tBgIJNb9kJJbwECAwT+/wAQ"},
      {"MD5", "{MD5}M+GyMqTm+gAopmcHU3SaFw=="},
      {"CRYPT", crypt},
      {"", "s3cret"},
  };
  for (const Form& form : forms) {
    EXPECT_EQ(PasswordScheme(form.stored), form.scheme);
    EXPECT_EQ(MatchPassword("s3cret", form.stored), PasswordMatch::kMatch) << form.stored;
    // A wrong password and an empty one must both fail in every scheme, including cleartext.
    EXPECT_EQ(MatchPassword("s3cret!", form.stored), PasswordMatch::kMismatch) << form.stored;
    EXPECT_EQ(MatchPassword("", form.stored), PasswordMatch::kMismatch) << form.stored;
  }
  // The scheme's name ignores case, as servers read it.
  EXPECT_EQ(MatchPassword("s3cret", "{ssha}Z3qdPcUNBC+VArm98eiIujAOhfABAgME/v8AEA=="),
            PasswordMatch::kMatch);
}

TEST(PasswordMatchTest, MalformedAndUnknownHashesNeverMatch) {
  struct Row {
    const char* stored;
    PasswordMatch expected;
  };
  // "{SSHA}not base64!" is rejected for its length of 11, "{SHA256}=..." because '=' comes first,
  // and "{s3cret" has no '}', so it is compared as cleartext.
  const Row rows[] = {
      {"{SSHA}Z3qdPcUNBC+VArm98eiIujAOhfA=", PasswordMatch::kMismatch},   // digest without salt
      {"{SHA}/vNB+F2HQ559kaLUZbmHHvZrXpgA", PasswordMatch::kMismatch},    // a salt where none goes
      {"{SSHA}not base64!", PasswordMatch::kMismatch},
      {"{SSHA}Z3qd", PasswordMatch::kMismatch},                           // too short
      {"{SHA256}=HsHCa1DV08WNlYMYGvgHZlX+AHVr9yhZQLo2cPmfy6A", PasswordMatch::kMismatch},
      {"{PBKDF2-SHA512}10000$c2FsdA$aGFzaA", PasswordMatch::kUnsupportedScheme},
      {"{ARGON2}$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", PasswordMatch::kUnsupportedScheme},
      {"{s3cret", PasswordMatch::kMismatch},                              // cleartext
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MatchPassword("s3cret", row.stored), row.expected) << row.stored;
  }
  // '-' is a legal scheme character, so the name is read even though no matcher knows it.
  EXPECT_EQ(PasswordScheme("{PBKDF2-SHA512}x"), "PBKDF2-SHA512");
  // A space is not a legal scheme character, so the value counts as cleartext.
  EXPECT_EQ(PasswordScheme("{not a scheme}x"), "");
  // The NUL byte is rejected before the cleartext comparison could match.
  EXPECT_EQ(MatchPassword(std::string("s3cret\0", 7), "s3cret"), PasswordMatch::kMismatch);
}

}  // namespace
}  // namespace quorbix::directory
