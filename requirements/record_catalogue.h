// The catalogue of AOT record types: type numbers, payload layouts, and the
// name tables that turn command-line words into stored codes and back.
//
// Offsets count from the first byte of the record (payload starts at 12).
// int32 little-endian, signed; counted = count:int32 bytes[count].
// `length` is always 12 + payload size. Type codes are stored data: never
// renumber them.
//
//   GroupLogic        2/any  logic@12 first@16 second@20
//   RegistryValue     5/1|2  flags@12 valueType@16 keyName:counted@20
//                            valueName:counted  [subtype 1: data:counted]
//   RegistryKey       6/1    reserved@12 keyName:counted@16
//   Macro            10/1    name:counted@12 value:counted
//   OsRequirement    30/1    compare@12 fourthPart@16 os@20 major@24
//                            minor@28 build@32                (length 36)
//   MemoryRequirement 31/1   compare@12 reserved@16 megabytes@20 (length 24)
//   DiskRequirement  32/1    compare@12 reserved@16 size@20 diskName:counted@24
//   CpuRequirement   33/1    compare@12 reserved@16 cpu@20       (length 24)
//   EnvVarRequirement 35/1   condition@12 reserved@16 varName:counted@20
//   RegistryRequirement 36/1 condition@12 reserved@16 valueType@20 (=1)
//                            keyName:counted@24
//   RegistryRequirement 36/3 condition@12 reserved@16 valueType@20
//                            keyName:counted@24 valueName:counted data:counted
//   TerminalServerRequirement 44/1 condition@12 reserved@16 reserved@20
//   Group            45/2    memberCount@12 reserved@16  (requirement group)
//   Group            45/1    elementCount@12 reserved@16 (inventory tree)
#ifndef QUORBIX_REQUIREMENTS_RECORD_CATALOGUE_H_
#define QUORBIX_REQUIREMENTS_RECORD_CATALOGUE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Payload offsets of the fixed fields (from the start of the record).
inline constexpr int64_t kPayloadOffset = 12;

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
