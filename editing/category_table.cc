/*
 * Holds the fixed table of command-line categories and the lookups over it: by word, by category
 * code, and by stored record type and subtype. It also picks the stream attribute name for a run's
 * switches. BuildRequest runs a row's builder and then fills in the shared request fields.
 * DumpRequest makes the one request that has no row. Every lookup is a linear scan of kCategories,
 * so row order decides ties.
 */
#include "editing/category_table.h"

#include <string>

#include "base/ascii.h"
#include "directory/tool_attributes.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;
using rq::CpuRequirementFields;
using rq::DiskRequirementFields;
using rq::EnvVarRequirementFields;
using rq::MacroFields;
using rq::MemoryRequirementFields;
using rq::OsRequirementFields;
using rq::RegistryKeyFields;
using rq::RegistryRequirementFields;
using rq::RegistryValueFields;

// REGKEYREQ and REGVALREQ share one record type; only REGVALREQ names a subtype (3), so
// CategoryOfRecord gives it 3 and gives every other subtype of that type to REGKEYREQ. TS lists no
// similarity keys, so its key array is value-initialized.
constexpr CategoryRow kCategories[] = {
    {"OS", kCategoryOs, BuildOsRequest, RecordStream::kInventory, rq::OsRequirement,
     std::nullopt, {OsRequirementFields::kCompare, OsRequirementFields::kOs},
     Companion::kPlatformBit, false},
    {"MEM", kCategoryMem, BuildMemRequest, RecordStream::kInventory, rq::MemoryRequirement,
     std::nullopt, {MemoryRequirementFields::kCompare}, Companion::kNone, false},
    {"DISK", kCategoryDisk, BuildDiskRequest, RecordStream::kInventory, rq::DiskRequirement,
     std::nullopt, {DiskRequirementFields::kCompare, DiskRequirementFields::kDiskName},
     Companion::kNone, false},
    {"CPU", kCategoryCpu, BuildCpuRequest, RecordStream::kInventory, rq::CpuRequirement,
     std::nullopt, {CpuRequirementFields::kCompare}, Companion::kNone, false},
    {"MACRO", kCategoryMacro, BuildMacroRequest, RecordStream::kMacros, rq::Macro, std::nullopt,
     {MacroFields::kName}, Companion::kNone, true},
    {"REGKEYREQ", kCategoryRegKeyReq, BuildRegKeyReqRequest, RecordStream::kInventory,
     rq::RegistryRequirement, std::nullopt, {RegistryRequirementFields::kKeyName},
     Companion::kNone, false},
    {"REGVALREQ", kCategoryRegValReq, BuildRegValReqRequest, RecordStream::kInventory,
     rq::RegistryRequirement, 3,
     {RegistryRequirementFields::kKeyName, RegistryRequirementFields::kValueName},
     Companion::kNone, false},
    {"ENVVARREQ", kCategoryEnvVarReq, BuildEnvVarReqRequest, RecordStream::kInventory,
     rq::EnvVarRequirement, std::nullopt, {EnvVarRequirementFields::kVarName}, Companion::kNone,
     false},
    {"REGKEY", kCategoryRegKey, BuildRegKeyRequest, RecordStream::kRegistrySettings,
     rq::RegistryKey, std::nullopt, {RegistryKeyFields::kKeyName},
     Companion::kRegistrySettingsAlways, false},
    {"REGVAL", kCategoryRegVal, BuildRegValRequest, RecordStream::kRegistrySettings,
     rq::RegistryValue, std::nullopt,
     {RegistryValueFields::kKeyName, RegistryValueFields::kValueName}, Companion::kNone, false},
    {"TS", kCategoryTs, BuildTsRequest, RecordStream::kInventory,
     rq::TerminalServerRequirement, std::nullopt, {}, Companion::kNone, false},
};

}  // namespace

std::span<const CategoryRow> Categories() { return kCategories; }

// Whole-word comparison, not prefix: "REGKEY" never matches the REGKEYREQ row, and "REGKEYRE"
// matches nothing.
const CategoryRow* FindCategory(std::string_view word) {
  for (const CategoryRow& row : kCategories) {
    if (base::EqualsIgnoringCase(word, row.word)) return &row;
  }
  return nullptr;
}

// kCategoryNone has no row, so it falls through to nullptr.
const CategoryRow* FindCategory(Category category) {
  for (const CategoryRow& row : kCategories) {
    if (row.category == category) return &row;
  }
  return nullptr;
}

// An exact subtype match wins even when it comes after a row that takes any subtype. Only the
// first any-subtype row of the type is kept as the fallback. For example, 36/3 first sets the
// fallback to REGKEYREQ, then returns REGVALREQ. 36/2 skips REGVALREQ (subtype 3) and returns the
// REGKEYREQ fallback.
const CategoryRow* CategoryOfRecord(int32_t type, int32_t subtype) {
  const CategoryRow* anySubtype = nullptr;
  for (const CategoryRow& row : kCategories) {
    if (row.recordType != type) continue;
    if (row.recordSubtype == subtype) return &row;
    // The std::optional comparison above is false for a row with no subtype, so such rows reach
    // this test.
    if (!row.recordSubtype && anySubtype == nullptr) anySubtype = &row;
  }
  return anySubtype;
}

std::string_view StreamAttributeName(RecordStream stream, const EditSwitches& switches) {
  // Every RecordStream enumerator has a case, and only kInventory depends on the switches.
  switch (stream) {
    case RecordStream::kMacros:
      return directory::kAttributeMacros;
    case RecordStream::kRegistrySettings:
      return directory::kAttributeRegistrySettings;
    case RecordStream::kInventory:
      break;
  }
  // Either zen switch alone selects the zen inventory attribute here.
  return switches.zen6Mode || switches.zen7Mode ? directory::kAttributeZenInventory
                                                : directory::kAttributeInventory;
}

std::optional<Request> BuildRequest(const CategoryRow& row, const RequestInput& input,
                                    base::Console& console) {
  // A failed builder returns nullopt before any field is set.
  std::optional<Request> request = row.build(input, console);
  if (!request) return std::nullopt;
  // These fields are assigned after the builder runs, so they overwrite whatever the builder put
  // in them.
  request->command = input.command;
  request->category = row.category;
  request->streamAttributeName = std::string(StreamAttributeName(row.stream, input.switches));
  request->switches = input.switches;
  return request;
}

// Unlike StreamAttributeName, only zen7Mode selects the zen attribute, so zen6Mode alone dumps the
// plain inventory. Category and record keep the Request defaults.
Request DumpRequest(const EditSwitches& switches) {
  Request request;
  request.command = kCommandDump;
  request.streamAttributeName = std::string(switches.zen7Mode ? directory::kAttributeZenInventory
                                                              : directory::kAttributeInventory);
  request.switches = switches;
  return request;
}

}  // namespace quorbix::editing
