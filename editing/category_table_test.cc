/*
 * Checks the category table through its public lookups: the word order, case-insensitive
 * whole-word lookup, a one-to-one mapping between codes and rows, record type and subtype mapping,
 * stream attribute choice, and the DUMP request. Each table-driven case streams its input on
 * failure, so a failing case names itself.
 */
#include "editing/category_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "directory/tool_attributes.h"

namespace quorbix::editing {
namespace {

constexpr std::string_view kInventory = directory::kAttributeInventory;
constexpr std::string_view kZen = directory::kAttributeZenInventory;

TEST(CategoryTableTest, WordsInLookupOrder) {
  std::vector<std::string> words;
  for (const CategoryRow& row : Categories()) words.emplace_back(row.word);
  EXPECT_EQ(words, (std::vector<std::string>{"OS", "MEM", "DISK", "CPU", "MACRO", "REGKEYREQ",
                                             "REGVALREQ", "ENVVARREQ", "REGKEY", "REGVAL", "TS"}));
}

// The near misses "MEMORY", "REGKEYRE", "ME" and the empty word show that lookup needs the whole
// word, not a prefix.
TEST(CategoryTableTest, FindsWordsIgnoringCaseAndNothingElse) {
  struct {
    const char* word;
    std::optional<Category> category;
  } cases[] = {
      {"MEM", kCategoryMem},      {"mem", kCategoryMem},         {"RegValReq", kCategoryRegValReq},
      {"regkey", kCategoryRegKey}, {"REGKEYREQ", kCategoryRegKeyReq}, {"ts", kCategoryTs},
      {"MEMORY", std::nullopt},   {"REGKEYRE", std::nullopt},   {"", std::nullopt},
      {"ME", std::nullopt},
  };
  for (const auto& c : cases) {
    const CategoryRow* row = FindCategory(std::string_view(c.word));
    // Both sides are wrapped in optional so that a missing row and a wrong row both fail the same
    // comparison.
    EXPECT_EQ(row ? std::optional<Category>(row->category) : std::nullopt, c.category) << c.word;
  }
}

TEST(CategoryTableTest, EveryCategoryCodeNamesOneRow) {
  std::set<Category> codes;
  for (const CategoryRow& row : Categories()) {
    // set::insert returns false in .second for a repeated code, which flags two rows sharing one
    // category.
    EXPECT_TRUE(codes.insert(row.category).second) << row.word;
    // Compares addresses: the lookup must return the table row itself.
    EXPECT_EQ(FindCategory(row.category), &row) << row.word;
  }
  EXPECT_EQ(FindCategory(kCategoryNone), nullptr);
}

// 36/2 falls back to REGKEYREQ because REGVALREQ names only subtype 3. Types 45, 2 and 7 have no
// row, so they expect nullptr.
TEST(CategoryTableTest, RecordKindsBelongToTheirCategory) {
  struct {
    int32_t type;
    int32_t subtype;
    std::optional<Category> category;
  } cases[] = {
      {30, 1, kCategoryOs},        {31, 1, kCategoryMem},        {10, 1, kCategoryMacro},
      {5, 1, kCategoryRegVal},     {5, 2, kCategoryRegVal},      {6, 1, kCategoryRegKey},
      {36, 1, kCategoryRegKeyReq}, {36, 3, kCategoryRegValReq},  {36, 2, kCategoryRegKeyReq},
      {35, 1, kCategoryEnvVarReq}, {44, 1, kCategoryTs},         {45, 2, std::nullopt},
      {2, 1, std::nullopt},        {7, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const CategoryRow* row = CategoryOfRecord(c.type, c.subtype);
    EXPECT_EQ(row ? std::optional<Category>(row->category) : std::nullopt, c.category)
        << c.type << "/" << c.subtype;
  }
}

// The macro and registry cases set zen switches on purpose, to show that those streams ignore
// them.
TEST(CategoryTableTest, InventoryIsTheZenStreamUnderSixOrSeven) {
  struct {
    RecordStream stream;
    bool zen6;
    bool zen7;
    std::string_view attribute;
  } cases[] = {
      {RecordStream::kInventory, false, false, kInventory},
      {RecordStream::kInventory, true, false, kZen},
      {RecordStream::kInventory, false, true, kZen},
      {RecordStream::kMacros, true, true, directory::kAttributeMacros},
      {RecordStream::kRegistrySettings, false, true, directory::kAttributeRegistrySettings},
  };
  for (const auto& c : cases) {
    EditSwitches switches;
    switches.zen6Mode = c.zen6;
    switches.zen7Mode = c.zen7;
    EXPECT_EQ(StreamAttributeName(c.stream, switches), c.attribute);
  }
}

// The 6-only case is the contrast with StreamAttributeName, where zen6Mode alone already selects
// the zen stream.
TEST(CategoryTableTest, DumpRequestDumpsTheZenStreamUnderSevenOnly) {
  struct {
    bool zen6;
    bool zen7;
    std::string_view attribute;
  } cases[] = {{false, false, kInventory}, {true, false, kInventory}, {false, true, kZen}};
  for (const auto& c : cases) {
    EditSwitches switches;
    switches.zen6Mode = c.zen6;
    switches.zen7Mode = c.zen7;
    // Set so the test can see that the switches are copied into the request whole, not just the
    // zen flags.
    switches.debugLogging = true;
    Request request = DumpRequest(switches);
    EXPECT_EQ(request.command, kCommandDump);
    EXPECT_EQ(request.category, kCategoryNone);
    EXPECT_FALSE(request.record.has_value());
    EXPECT_EQ(request.streamAttributeName, c.attribute);
    EXPECT_TRUE(request.switches.debugLogging);
  }
}

}  // namespace
}  // namespace quorbix::editing
