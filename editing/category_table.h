// The category table: one row per category word of the command line, with
// everything the run flow and the object handlers need to know of that
// category. Adding a category is one row here, one builder
// (category_builders.h) and the layout of its record in the record catalogue
// (requirements/record_catalogue.h), plus its code in the Category enum.
//
// Rows are in the order the words are tried (case ignored): OS, MEM, DISK,
// CPU, MACRO, REGKEYREQ, REGVALREQ, ENVVARREQ, REGKEY, REGVAL, TS.
//
//   word       record   stream                  similar when equal   companion
//   OS         30/any   inventory               compare, os          App:Platform
//   MEM        31/any   inventory               compare
//   DISK       32/any   inventory               compare, diskName
//   CPU        33/any   inventory               compare
//   MACRO      10/any   App:Macros              name                 (CHG edits values)
//   REGKEYREQ  36/any   inventory               keyName
//   REGVALREQ  36/3     inventory               keyName, valueName
//   ENVVARREQ  35/any   inventory               varName
//   REGKEY      6/any   App:Registry Settings   keyName              App:Registry Settings Always
//   REGVAL      5/any   App:Registry Settings   keyName, valueName
//   TS         44/any   inventory               (always)
//
// Numbers are compared on their low 8 bits; counted strings are equal when
// their counts (low byte) and bytes are, ignoring the case of A-Z.
#ifndef QUORBIX_EDITING_CATEGORY_TABLE_H_
#define QUORBIX_EDITING_CATEGORY_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/console.h"
#include "editing/category_builders.h"
#include "editing/request.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {

// The stream attribute a category's records are kept in.
enum class RecordStream {
  kInventory,         // "App:Inventory"; "zenappInventory" under -6 or -7
  kMacros,            // "App:Macros"
  kRegistrySettings,  // "App:Registry Settings"
};

// The attribute the handlers keep in step with the category's stream.
enum class Companion {
  kNone,
  kPlatformBit,             // "App:Platform": the bit of the OS in the record
  kRegistrySettingsAlways,  // "App:Registry Settings Always": given its header
};

inline constexpr size_t kMaxSimilarityKeys = 2;

struct CategoryRow {
  std::string_view word;
  Category category;
  RequestBuilder build;
  RecordStream stream;
  // The kind of record the category stores; a subtype of nullopt takes every
  // subtype that no other row of the type names.
  requirements::RecordType recordType;
  std::optional<int32_t> recordSubtype;
  // The fields of a stored record of this kind that must equal those of the
  // request's record for the two to be similar (unused entries kNone); none
  // at all: every record of the kind is similar.
  std::array<requirements::Field, kMaxSimilarityKeys> similarityKeys;
  Companion companion;
  // CHG edits the stored values (DispatchChg); otherwise CHG writes the
  // stream back unchanged.
  bool chgEditsValues;
};

// Every row, in the order the words are tried.
std::span<const CategoryRow> Categories();

// The row of `word` (ASCII case ignored), or nullptr.
const CategoryRow* FindCategory(std::string_view word);
// The row of `category`, or nullptr (kCategoryNone).
const CategoryRow* FindCategory(Category category);
// The row that stores records of this type and subtype: the row naming that
// subtype, else the row of the type that takes any subtype; nullptr when
// no row stores the type.
const CategoryRow* CategoryOfRecord(int32_t type, int32_t subtype);

// The stream attribute of `stream` in a run with `switches`.
std::string_view StreamAttributeName(RecordStream stream, const EditSwitches& switches);

// Runs the row's builder and completes its request: command and switches
// from `input`, category and stream attribute from the row. nullopt when the
// builder printed a message.
std::optional<Request> BuildRequest(const CategoryRow& row, const RequestInput& input,
                                    base::Console& console);

// The request of DUMP: no record, the inventory stream, which here is
// "zenappInventory" under -7 only (-6 alone dumps "App:Inventory").
Request DumpRequest(const EditSwitches& switches);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_CATEGORY_TABLE_H_
