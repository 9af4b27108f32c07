/*
 * Checks the name tables used to parse requirement records, the case-insensitive lookups in both
 * directions, the decoding of counted strings into bounded text buffers, and the locating and
 * reading of record fields by layout. Records are built with the byte codec's append helpers, so
 * each expected offset follows from four-byte integers and counted strings laid end to end. Every
 * test is a list of cases run through one loop, with a trace or message naming the failing case.
 */
#include "requirements/record_catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "requirements/byte_codec.h"

namespace quorbix::requirements {
namespace {

// Pairs a table with a printable name so loops over all tables can label their failures.
struct Table {
  const char* name;
  std::span<const NameEntry> entries;
};

const Table kTables[] = {
    {"OsNames", OsNames}, {"CompareTokens", CompareTokens}, {"CpuNames", CpuNames}};

// Each table lists its names in exactly this order and closes with an EOF entry of code 0.
TEST(RecordCatalogueTest, TablesHoldTheirEntriesInOrderEndingWithEof) {
  struct Case {
    std::span<const NameEntry> table;
    std::vector<std::pair<std::string, int32_t>> entries;
  } cases[] = {
      {OsNames, {{"W3X", 1}, {"W9X", 2}, {"W2K", 3}, {"EOF", 0}}},
      {CompareTokens,
       {{"GT", 0x40}, {"LE", 0x20}, {"LT", 0x10}, {"EQ", 0x04}, {"GE", 0x80}, {"EOF", 0}}},
      {CpuNames,
       {{"386", 1}, {"486", 2}, {"PENT", 3}, {"PPRO", 4}, {"PII", 5}, {"PIII", 6},
        {"PIV", 7}, {"EOF", 0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int32_t>> actual;
    // Copying into pairs lets one comparison check order, names, codes and length together.
    for (const NameEntry& entry : c.table) actual.emplace_back(entry.name, entry.code);
    EXPECT_EQ(c.entries, actual);
  }
}

// Matching ignores letter case but not length or spaces: "W2K " and "W2" both give -1, as do the
// empty word and names absent from the table.
TEST(RecordCatalogueTest, LookupCodeIgnoresCase) {
  struct Case {
    std::span<const NameEntry> table;
    std::string word;
    int32_t code;
  } cases[] = {
      {OsNames, "W2K", 3},       {OsNames, "w2k", 3},        {OsNames, "W2k", 3},
      {OsNames, "W3X", 1},       {OsNames, "w9x", 2},        {OsNames, "W2K ", -1},
      {OsNames, "WXP", -1},      {OsNames, "", -1},          {OsNames, "W2", -1},
      {CompareTokens, "gt", 0x40}, {CompareTokens, "Ge", 0x80}, {CompareTokens, "EQ", 0x04},
      {CompareTokens, "LE", 0x20}, {CompareTokens, "lt", 0x10}, {CompareTokens, "NE", -1},
      {CpuNames, "386", 1},      {CpuNames, "pent", 3},      {CpuNames, "Pro", -1},
      {CpuNames, "piv", 7},      {CpuNames, "PIIII", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, LookupCode(c.table, c.word)) << "word '" << c.word << "'";
  }
}

// The closing EOF entry is never matched in any spelling, so a lookup cannot return its code 0 as
// a hit.
TEST(RecordCatalogueTest, LookupCodeNeverFindsEof) {
  for (const Table& table : kTables) {
    for (const char* word : {"EOF", "eof", "Eof", "eOf"}) {
      EXPECT_EQ(-1, LookupCode(table.entries, word)) << table.name << " " << word;
    }
  }
}

// Codes match exactly, not as bit masks: 0x41 and 0x140 both hold the GT bit 0x40 yet are not
// found. On a miss the call returns false and sets the name to "Unknown"; code 0, the EOF entry's,
// is never found.
TEST(RecordCatalogueTest, LookupName) {
  struct Case {
    std::span<const NameEntry> table;
    int32_t code;
    bool found;
    std::string name;
  } cases[] = {
      {CompareTokens, 0x40, true, "GT"},    {CompareTokens, 0x80, true, "GE"},
      {CompareTokens, 0x41, false, "Unknown"}, {CompareTokens, 0x140, false, "Unknown"},
      {CompareTokens, 0, false, "Unknown"},  {CpuNames, 7, true, "PIV"},
      {CpuNames, 1, true, "386"},            {CpuNames, -1, false, "Unknown"},
      {CpuNames, 0, false, "Unknown"},       {OsNames, 3, true, "W2K"},
      {OsNames, 4, false, "Unknown"},        {OsNames, 0, false, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    // Seeding the name with other text proves the call overwrites it on both the found and the
    // missing path.
    std::string name = "previous";
    EXPECT_EQ(c.found, LookupName(c.table, c.code, name));
    EXPECT_EQ(c.name, name);
  }
}

// A counted string is a four-byte count followed by its characters. Only the count's low byte is
// used: 300 is 0x12C, so 0x2C, 44 characters, are copied. The capacity includes the terminator, so
// capacity 4 yields three characters and capacity 1 only the terminator; the result is the number
// of characters written.
TEST(RecordCatalogueTest, CountedStringToText) {
  std::vector<uint8_t> longString;
  AppendInt32(longString, 300);
  longString.insert(longString.end(), 300, 'x');

  std::vector<uint8_t> withPrefix = {0xAA, 0xBB};
  AppendCountedString(withPrefix, "C:\\A");

  std::vector<uint8_t> cut;
  AppendInt32(cut, 6);
  cut.insert(cut.end(), {'W', 'I', 'N'});

  // Two bytes, fewer than the four a count needs, so no text can be read.
  std::vector<uint8_t> shortCount = {6, 0};

  std::vector<uint8_t> macro;
  AppendCountedString(macro, "WINDIR");

  struct Case {
    const char* name;
    const std::vector<uint8_t>* record;
    int64_t offset;
    size_t capacity;
    std::string text;
  } cases[] = {
      {"whole string", &macro, 0, 256, "WINDIR"},
      {"at an offset", &withPrefix, 2, 256, "C:\\A"},
      {"capacity cuts", &macro, 0, 4, "WIN"},
      {"capacity one", &macro, 0, 1, ""},
      {"low byte of count", &longString, 0, 256, std::string(44, 'x')},
      {"characters cut by the record", &cut, 0, 256, "WIN"},
      {"count cut by the record", &shortCount, 0, 256, ""},
      {"offset outside", &macro, 20, 256, ""},
      {"negative offset", &macro, -2, 256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte just past the capacity is set to '#' and must stay so, while the text must still
    // end with a terminator inside the capacity.
    std::vector<char> text(c.capacity + 1, '#');
    int32_t n = CountedStringToText(*c.record, c.offset, text.data(), c.capacity);
    EXPECT_EQ(static_cast<int32_t>(c.text.size()), n);
    EXPECT_EQ(c.text, std::string(text.data()));
    EXPECT_EQ('#', text[c.capacity]) << "wrote past the capacity";
  }
}


// Five four-byte integers fill offsets 0 to 19; "Key" has its count at 20 and characters at 24 to
// 26, "Name" starts at 27 and "abc" at 35. A counted field's offset depends on the counts before
// it, so a record cut short still places fields whose predecessors are whole.
TEST(RecordCatalogueTest, FieldsLieWhereTheLayoutPutsThem) {
  std::vector<uint8_t> value;
  AppendInt32(value, RegistryValue);
  AppendInt32(value, 1);
  AppendInt32(value, 43);
  AppendInt32(value, 7);
  AppendInt32(value, 2);
  AppendCountedString(value, "Key");
  AppendCountedString(value, "Name");
  AppendCountedString(value, "abc");
  // Cut inside the count of valueName: keyName is whole, nothing behind it is.
  std::vector<uint8_t> cut(value.begin(), value.begin() + 29);

  struct Case {
    const char* name;
    const std::vector<uint8_t>* record;
    Field field;
    std::optional<int64_t> offset;
    std::optional<int32_t> number;
    std::optional<std::string> text;
  } cases[] = {
      {"type", &value, RecordHeaderFields::kType, 0, RegistryValue, std::nullopt},
      {"length", &value, RecordHeaderFields::kLength, 8, 43, std::nullopt},
      {"flags", &value, RegistryValueFields::kFlags, 12, 7, std::nullopt},
      {"key name", &value, RegistryValueFields::kKeyName, 20, std::nullopt, "Key"},
      {"value name behind it", &value, RegistryValueFields::kValueName, 27, std::nullopt, "Name"},
      {"data behind both", &value, RegistryValueFields::kData, 35, std::nullopt, "abc"},
      {"count of the key name", &value, CountOf(RegistryValueFields::kKeyName), 20, 3,
       std::nullopt},
      {"no field", &value, Field{}, std::nullopt, std::nullopt, std::nullopt},
      {"cut: key name whole", &cut, RegistryValueFields::kKeyName, 20, std::nullopt, "Key"},
      {"cut: value name count outside", &cut, RegistryValueFields::kValueName, 27, std::nullopt,
       std::nullopt},
      {"cut: data behind a missing count", &cut, RegistryValueFields::kData, std::nullopt,
       std::nullopt, std::nullopt},
      {"cut: int32 outside", &cut, Int32Field(28), 28, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field is read three ways; a reader given a field of the other kind, or one running past
    // the record, returns nothing, as the last case shows with bytes 28 to 31 needed but only byte
    // 28 present.
    EXPECT_EQ(c.offset, FieldOffset(*c.record, c.field));
    EXPECT_EQ(c.number, ReadInt32Field(*c.record, c.field));
    std::optional<CountedString> counted = ReadCountedField(*c.record, c.field);
    EXPECT_EQ(c.text, counted ? std::optional<std::string>(counted->text) : std::nullopt);
  }
}

}  // namespace
}  // namespace quorbix::requirements
