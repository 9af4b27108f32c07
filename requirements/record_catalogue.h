// The catalogue of AOT record types: type numbers, payload layouts, and the
// name tables that turn command-line words into stored codes and back.
//
// Every record is a header and a payload:
//
//   record  = type:int32 subtype:int32 length:int32 payload[length - 12]
//   int32   = 4 bytes, little-endian, signed
//   counted = count:int32 bytes[count]
//
// `length` is always 12 + payload size. Type codes are stored data: never
// renumber them.
//
// Each layout below is written as "name@offset" per field, offsets counted
// from the first byte of the record, and is followed by the same fields as
// named Field constants, so that code reads a record through those names
// rather than through bare numbers. A counted field without an offset lies
// right behind the counted field before it.
#ifndef QUORBIX_REQUIREMENTS_RECORD_CATALOGUE_H_
#define QUORBIX_REQUIREMENTS_RECORD_CATALOGUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "requirements/byte_codec.h"

namespace quorbix::requirements {

enum RecordType : int32_t {
  GroupLogic = 2,
  RegistryValue = 5,
  RegistryKey = 6,
  Macro = 10,
  OsRequirement = 30,
  MemoryRequirement = 31,
  DiskRequirement = 32,
  CpuRequirement = 33,
  EnvVarRequirement = 35,
  RegistryRequirement = 36,
  TerminalServerRequirement = 44,
  Group = 45,
};

inline constexpr int32_t kGroupSubtypeInventoryTree = 1;
inline constexpr int32_t kGroupSubtypeRequirements = 2;
inline constexpr int32_t kShowFlag = 0x10000000;
inline constexpr int32_t kExistsMust = 1;
inline constexpr int32_t kExistsMustNot = 2;

// Offset of the payload (from the start of the record).
inline constexpr int64_t kPayloadOffset = 12;

// One field of a record layout. An int32 field is the int32 at `offset`. A
// counted field is the counted string whose count lies at `offset` when
// `behind` is 0; otherwise the one right behind the `behind` counted strings
// that follow each other from `offset`. kNone marks "no field".
enum class FieldKind : int8_t { kNone, kInt32, kCounted };

struct Field {
  FieldKind kind = FieldKind::kNone;
  int64_t offset = 0;
  int32_t behind = 0;
};

constexpr Field Int32Field(int64_t offset) { return Field{FieldKind::kInt32, offset, 0}; }
constexpr Field CountedField(int64_t offset, int32_t behind = 0) {
  return Field{FieldKind::kCounted, offset, behind};
}
// The count of a counted field read as an int32 field.
// REQUIRES: counted.behind == 0 (the count lies at a fixed offset).
constexpr Field CountOf(Field counted) { return Int32Field(counted.offset); }

//   header                    type@0 subtype@4 length@8
struct RecordHeaderFields {
  static constexpr Field kType = Int32Field(0);
  static constexpr Field kSubtype = Int32Field(4);
  static constexpr Field kLength = Int32Field(8);
};

//   GroupLogic 2/any          logic@12 first@16 second@20
struct GroupLogicFields {
  static constexpr Field kLogic = Int32Field(12);
  static constexpr Field kFirst = Int32Field(16);
  static constexpr Field kSecond = Int32Field(20);
};

//   RegistryValue 5/1|2       flags@12 valueType@16 keyName:counted@20
//                             valueName:counted [subtype 1: data:counted]
struct RegistryValueFields {
  static constexpr Field kFlags = Int32Field(12);
  static constexpr Field kValueType = Int32Field(16);
  static constexpr Field kKeyName = CountedField(20);
  static constexpr Field kValueName = CountedField(20, 1);
  static constexpr Field kData = CountedField(20, 2);
};

//   RegistryKey 6/1           reserved@12 keyName:counted@16
struct RegistryKeyFields {
  static constexpr Field kReserved = Int32Field(12);
  static constexpr Field kKeyName = CountedField(16);
};

//   Macro 10/1                name:counted@12 value:counted
struct MacroFields {
  static constexpr Field kName = CountedField(12);
  static constexpr Field kValue = CountedField(12, 1);
};

//   OsRequirement 30/1        compare@12 fourthPart@16 os@20 major@24
//                             minor@28 build@32                  (length 36)
struct OsRequirementFields {
  static constexpr Field kCompare = Int32Field(12);
  static constexpr Field kFourthPart = Int32Field(16);
  static constexpr Field kOs = Int32Field(20);
  static constexpr Field kMajor = Int32Field(24);
  static constexpr Field kMinor = Int32Field(28);
  static constexpr Field kBuild = Int32Field(32);
};

//   MemoryRequirement 31/1    compare@12 reserved@16 megabytes@20 (length 24)
struct MemoryRequirementFields {
  static constexpr Field kCompare = Int32Field(12);
  static constexpr Field kReserved = Int32Field(16);
  static constexpr Field kMegabytes = Int32Field(20);
};

//   DiskRequirement 32/1      compare@12 reserved@16 size@20
//                             diskName:counted@24
struct DiskRequirementFields {
  static constexpr Field kCompare = Int32Field(12);
  static constexpr Field kReserved = Int32Field(16);
  static constexpr Field kSize = Int32Field(20);
  static constexpr Field kDiskName = CountedField(24);
};

//   CpuRequirement 33/1       compare@12 reserved@16 cpu@20      (length 24)
struct CpuRequirementFields {
  static constexpr Field kCompare = Int32Field(12);
  static constexpr Field kReserved = Int32Field(16);
  static constexpr Field kCpu = Int32Field(20);
};

//   EnvVarRequirement 35/1    condition@12 reserved@16 varName:counted@20
struct EnvVarRequirementFields {
  static constexpr Field kCondition = Int32Field(12);
  static constexpr Field kReserved = Int32Field(16);
  static constexpr Field kVarName = CountedField(20);
};

//   RegistryRequirement 36/1  condition@12 reserved@16 valueType@20 (=1)
//                             keyName:counted@24
//   RegistryRequirement 36/3  condition@12 reserved@16 valueType@20
//                             keyName:counted@24 valueName:counted
//                             data:counted
struct RegistryRequirementFields {
  static constexpr Field kCondition = Int32Field(12);
  static constexpr Field kReserved = Int32Field(16);
  static constexpr Field kValueType = Int32Field(20);
  static constexpr Field kKeyName = CountedField(24);
  static constexpr Field kValueName = CountedField(24, 1);
  static constexpr Field kData = CountedField(24, 2);
};

//   TerminalServerRequirement 44/1  condition@12 reserved@16 reserved@20
struct TerminalServerRequirementFields {
  static constexpr Field kCondition = Int32Field(12);
};

//   Group 45/2                memberCount@12 reserved@16  (requirement group)
//   Group 45/1                elementCount@12 reserved@16 (inventory tree)
struct GroupFields {
  static constexpr Field kMemberCount = Int32Field(12);
  static constexpr Field kElementCount = Int32Field(12);
  static constexpr Field kReserved = Int32Field(16);
};
// A Group record is 20 bytes long.
inline constexpr int32_t kGroupRecordLength = 20;

// Where `field` lies in `record`: the offset of its int32, or of the count of
// its counted string. nullopt for a kNone field, and for a counted field when
// a counted string it lies behind has no count inside `record`. The offset
// itself may lie outside `record`.
std::optional<int64_t> FieldOffset(std::span<const uint8_t> record, Field field);

// The value of an int32 field; nullopt when it does not lie inside `record`
// or `field` is not an int32 field.
std::optional<int32_t> ReadInt32Field(std::span<const uint8_t> record, Field field);

// The counted string of a counted field (its characters cut to the bytes
// present, as ReadCountedString does); nullopt when its count does not lie
// inside `record` or `field` is not a counted field.
std::optional<CountedString> ReadCountedField(std::span<const uint8_t> record, Field field);

// One entry of a name table.
struct NameEntry {
  const char* name;
  int32_t code;
};

// Tables end with an entry named "EOF" (code 0).
extern const std::span<const NameEntry> OsNames;
extern const std::span<const NameEntry> CompareTokens;
extern const std::span<const NameEntry> CpuNames;

// The code of `word` (case ignored) in `table`, or -1 when it is not there.
// The word "EOF" is never found.
int32_t LookupCode(std::span<const NameEntry> table, std::string_view word);

// The name of `code` in `table` (whole 32-bit comparison), written into
// `name`, and true; "Unknown" and false when no entry has it.
bool LookupName(std::span<const NameEntry> table, int32_t code, std::string& name);

// Copies the counted string whose count lies at `offset` of `record` into
// `text` as terminated text: n = the low byte of the count, cut to
// capacity - 1 and to the bytes present in `record`. Returns n.
// REQUIRES: capacity >= 1, text has room for capacity bytes.
int32_t CountedStringToText(std::span<const uint8_t> record, int64_t offset,
                            char* text, size_t capacity);

}  // namespace quorbix::requirements

#endif  // QUORBIX_REQUIREMENTS_RECORD_CATALOGUE_H_
