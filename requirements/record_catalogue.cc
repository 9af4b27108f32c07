/*
 * Reads fields of records through Field descriptions and maps command-line words to stored codes
 * through name tables. FieldOffset walks over the counted strings a field lies behind, and
 * ReadCountedField then reads at the offset it finds. Name lookups scan a table until they reach
 * its EOF entry.
 */
#include "requirements/record_catalogue.h"

#include <algorithm>
#include <cstring>

#include "requirements/byte_codec.h"
#include "base/ascii.h"

namespace quorbix::requirements {
namespace {

constexpr NameEntry kOsNames[] = {
    {"W3X", 1}, {"W9X", 2}, {"W2K", 3}, {"EOF", 0},
};

constexpr NameEntry kCompareTokens[] = {
    {"GT", 0x40}, {"LE", 0x20}, {"LT", 0x10}, {"EQ", 0x04}, {"GE", 0x80},
    {"EOF", 0},
};

constexpr NameEntry kCpuNames[] = {
    {"386", 1}, {"486", 2}, {"PENT", 3}, {"PPRO", 4}, {"PII", 5},
    {"PIII", 6}, {"PIV", 7}, {"EOF", 0},
};

using base::EqualsIgnoringCase;

bool IsEnd(const NameEntry& entry) { return EqualsIgnoringCase(entry.name, "EOF"); }

}  // namespace

std::optional<int64_t> FieldOffset(std::span<const uint8_t> record, Field field) {
  if (field.kind == FieldKind::kNone) return std::nullopt;
  int64_t offset = field.offset;
  // Each skipped string advances the offset by 4 plus its count's low byte. For example,
  // kValueName (offset 20, behind 1) with a key name count of 5 lies at 20 + 4 + 5 = 29.
  for (int32_t i = 0; i < field.behind; ++i) {
    std::optional<CountedString> before = ReadCountedString(record, offset);
    if (!before) return std::nullopt;
    offset = before->EndOffset();
  }
  return offset;
}

std::optional<int32_t> ReadInt32Field(std::span<const uint8_t> record, Field field) {
  if (field.kind != FieldKind::kInt32) return std::nullopt;
  // Reads at field.offset directly, since int32 fields are built with behind 0.
  return ReadInt32(record, field.offset);
}

std::optional<CountedString> ReadCountedField(std::span<const uint8_t> record, Field field) {
  if (field.kind != FieldKind::kCounted) return std::nullopt;
  std::optional<int64_t> offset = FieldOffset(record, field);
  if (!offset) return std::nullopt;
  return ReadCountedString(record, *offset);
}

const std::span<const NameEntry> OsNames{kOsNames};
const std::span<const NameEntry> CompareTokens{kCompareTokens};
const std::span<const NameEntry> CpuNames{kCpuNames};

int32_t LookupCode(std::span<const NameEntry> table, std::string_view word) {
  for (const NameEntry& entry : table) {
    // The sentinel stops the scan before it is compared, so the word EOF is never found here, and
    // in LookupName code 0 falls through to Unknown.
    if (IsEnd(entry)) break;
    if (EqualsIgnoringCase(entry.name, word)) return entry.code;
  }
  return -1;
}

bool LookupName(std::span<const NameEntry> table, int32_t code, std::string& name) {
  for (const NameEntry& entry : table) {
    if (IsEnd(entry)) break;
    if (entry.code == code) {
      name = entry.name;
      return true;
    }
  }
  name = "Unknown";
  return false;
}

int32_t CountedStringToText(std::span<const uint8_t> record, int64_t offset,
                            char* text, size_t capacity) {
  // With no room, nothing is written, not even the terminator.
  if (capacity == 0) return 0;
  size_t n = 0;
  if (std::optional<CountedString> counted = ReadCountedString(record, offset)) {
    n = std::min(counted->text.size(), capacity - 1);
    std::memcpy(text, counted->text.data(), n);
  }
  // This also runs when the count lies outside record, which leaves empty text and returns 0. For
  // example, "abc" with capacity 3 gives "ab" and returns 2.
  text[n] = '\0';
  return static_cast<int32_t>(n);
}

}  // namespace quorbix::requirements
