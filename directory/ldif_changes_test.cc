/*
 * Tests that UndoRecord turns attribute changes into a modify record that deletes the value a run
 * wrote and adds back the earlier one, and that ReadLdifChanges reads such records back. Its other
 * checks cover reading modify, add and delete records, and naming the source and line of the first
 * bad one. Stream and Integer build the one-value lists used as the before and after of each
 * AttributeChange.
 */
#include "directory/ldif_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbix::directory {
namespace {

using Values = std::optional<std::vector<AttributeValue>>;

Values Stream(std::string bytes) { return std::vector<AttributeValue>{{kSyntaxStream, 0, bytes}}; }
Values Integer(int32_t value) { return std::vector<AttributeValue>{{kSyntaxInteger, value, {}}}; }

// The second change had no value before (nullopt), so its undo only deletes. Stream values come
// out base64 after "::", and the integer as plain decimal text.
TEST(UndoRecordTest, DeletesWhatTheRunWroteAndAddsWhatWasThere) {
  const std::vector<AttributeChange> changes = {
      {"App:Inventory", Stream("old"), Stream("new")},
      {"App:Platform", std::nullopt, Integer(2)},
  };
  // The dotted NDS name becomes the comma-separated dn, with the attribute types lowercased and
  // the values kept as written.
  EXPECT_EQ(UndoRecord("CN=App 1.OU=Apps.O=NYC", changes),
            "dn: cn=App 1,ou=Apps,o=NYC\n"
            "changetype: modify\n"
            "delete: appInventory\n"
            "appInventory:: bmV3\n"
            "-\n"
            "add: appInventory\n"
            "appInventory:: b2xk\n"
            "-\n"
            "delete: appPlatform\n"
            "appPlatform: 2\n"
            "-\n"
            "\n");
}

// A value holding a NUL and a control byte must come back byte for byte through the base64 round
// trip.
TEST(UndoRecordTest, ReadsBackAsTheSameChanges) {
  const std::vector<AttributeChange> changes = {{"App:Macros", Stream(std::string("\0\x01", 2)),
                                                 Stream("AOT FILE")}};
  std::optional<std::string> record = UndoRecord("CN=A.O=X", changes);
  ASSERT_TRUE(record.has_value());
  std::vector<LdifChange> read;
  std::string error;
  ASSERT_TRUE(ReadLdifChanges("version: 1\n\n# a comment\n" + *record, "undo.ldif", &read, &error))
      << error;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].dn, "cn=A,o=X");
  EXPECT_EQ(read[0].line, 4);
  ASSERT_EQ(read[0].modifications.size(), 2u);
  EXPECT_EQ(read[0].modifications[0].operation, LdifModification::kDelete);
  EXPECT_EQ(read[0].modifications[0].values, std::vector<std::string>{"AOT FILE"});
  EXPECT_EQ(read[0].modifications[1].operation, LdifModification::kAdd);
  EXPECT_EQ(read[0].modifications[1].values, std::vector<std::string>{std::string("\0\x01", 2)});
}

TEST(ReadLdifChangesTest, ReadsEveryKindOfRecord) {
  std::vector<LdifChange> read;
  std::string error;
  ASSERT_TRUE(ReadLdifChanges("dn: cn=A,o=X\nchangetype: modify\nreplace: appPlatform\n"
                              "appPlatform: 1\n-\ndelete: appMacros\n\n"
                              "dn: cn=B,o=X\nchangetype: add\nobjectClass: appApplication\n"
                              "cn: B\n\n"
                              "dn: cn=C,o=X\nchangetype: delete\n",
                              "f", &read, &error))
      << error;
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].modifications[0].operation, LdifModification::kReplace);
  // A delete with no value lines removes the whole attribute and is read as an empty values list.
  EXPECT_TRUE(read[0].modifications[1].values.empty());
  EXPECT_EQ(read[1].kind, LdifChange::kAdd);
  EXPECT_EQ(read[1].attributes.size(), 2u);
  EXPECT_EQ(read[2].kind, LdifChange::kDelete);
  EXPECT_EQ(read[2].line, 13);
}

TEST(ReadLdifChangesTest, NamesTheLineOfWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"changetype: modify\n", "f:1: the record does not begin with a dn line"},
      {"dn: cn=A,o=X\nappPlatform: 1\n", "f:1: a change record needs a changetype line after its dn"},
      {"dn: cn=A,o=X\nchangetype: modrdn\n",
       "f:2: changetype \"modrdn\" is not supported; only modify, add and delete are"},
      {"dn: cn=A,o=X\nchangetype: modify\nadd: appPlatform\nappMacros: 1\n",
       "f:4: a value of \"appMacros\" inside the add of \"appPlatform\""},
      {"dn: cn=A,o=X\nchangetype: modify\nadd: appPlatform\n-\n",
       "f:3: an add needs at least one value"},
      {"dn: cn=A,o=X\nchangetype: modify\nput: appPlatform\n",
       "f:3: expected add:, delete: or replace:, not \"put\""},
      {"dn: cn=A,o=X\nchangetype: delete\ncn: A\n", "f:3: a delete record has no more lines"},
      // A later record, after a folded line and blank lines of both kinds.
      {"dn: cn=A,o=X\nchangetype: modify\nreplace: appMacros\nappMacros: a\n b\n-\n\n\r\n"
       "dn: cn=B,o=X\nchangetype: put\n",
       "f:10: changetype \"put\" is not supported; only modify, add and delete are"},
  };
  for (const Case& c : cases) {
    std::vector<LdifChange> read;
    std::string error;
    EXPECT_FALSE(ReadLdifChanges(c.text, "f", &read, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // On failure `changes` is left untouched, so it stays empty.
    EXPECT_TRUE(read.empty());
  }
}

}  // namespace
}  // namespace quorbix::directory
