/*
 * Checks PreviewText's whole output for each kind of change: an integer, a record stream, a newly
 * added stream, the inventory tree, and a stream that was present but empty. The AttributeChange
 * values are built from small helpers.
 */
#include "editing/change_preview.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "directory/tool_attributes.h"
#include "requirements/byte_codec.h"

namespace quorbix::editing {
namespace {

using directory::AttributeChange;
using directory::AttributeValue;
using Values = std::optional<std::vector<AttributeValue>>;

// The helper writes six 32-bit words. The third, 24, is the record's whole length in bytes, so
// each call yields one whole record that RecordsOf can split off.
std::string Mem(int32_t compare, int32_t megabytes) {
  std::vector<uint8_t> bytes;
  for (int32_t word : {31, 1, 24, compare, 0, megabytes}) requirements::AppendInt32(bytes, word);
  return std::string(bytes.begin(), bytes.end());
}

// A value list with a single stream entry, used as the before or after side of a change.
Values Stream(const std::string& data) {
  return std::vector<AttributeValue>{{directory::kSyntaxStream, 0, data}};
}
Values Integer(int32_t value) {
  return std::vector<AttributeValue>{{directory::kSyntaxInteger, value, {}}};
}

TEST(ChangePreviewTest, ShowsRecordsLeavingAndEnteringAndTheCompanions) {
  const std::string header = "AOT FILE";
  // The empty but present Registry Settings Always stream is not "added"; its line reads 0 -> 8,
  // the header's size. App:Macros, absent before, is the one shown as added.
  const std::vector<AttributeChange> changes = {
      {"App:Platform", Integer(0), Integer(4)},
      {"App:Inventory", Stream(header + Mem(0x40, 100) + Mem(0x10, 64)),
       Stream(header + Mem(0x10, 64) + Mem(0x40, 300))},
      {"App:Macros", std::nullopt, Stream(header)},
      {"zenappInventoryTree", Stream(std::string(44, 'x')), Stream(std::string(60, 'x'))},
      {"App:Registry Settings Always", Stream(""), Stream(header)},
  };
  EXPECT_EQ(PreviewText("CN=App1.OU=Apps.O=NYC", changes),
            "Would change CN=App1.OU=Apps.O=NYC:\n"
            "  App:Platform: 0 -> 4\n"
            "  App:Inventory: remove ;MEM ;GT;;100\n"
            "  App:Inventory: add ;MEM ;GT;;300\n"
            "  App:Macros: added, 8 bytes\n"
            "  zenappInventoryTree: 44 -> 60 bytes\n"
            "  App:Registry Settings Always: 0 -> 8 bytes\n");
}

// A missing integer attribute prints "added, none" on its before side.
TEST(ChangePreviewTest, AnAddedPlatformAttributeHasNoValueBefore) {
  const std::vector<AttributeChange> changes = {{"App:Platform", std::nullopt, Integer(2)}};
  EXPECT_EQ(PreviewText("CN=A.O=X", changes),
            "Would change CN=A.O=X:\n  App:Platform: added, none -> 2\n");
}

}  // namespace
}  // namespace quorbix::editing
