/*
 * Checks each category builder through the category table's BuildRequest, using command lines
 * assembled the way the tool receives them. The table tests compare every record byte for byte and
 * check the attribute, category, command and switches BuildRequest fills in. Others check the
 * 255-byte text limit, MACRO's change texts, each rejection message, the usage printed on too few
 * positionals, and the verbose "Passed" lines at the verbosity threshold.
 */
#include "editing/category_builders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/tool_attributes.h"
#include "editing/category_table.h"
#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

using base::StringConsole;

constexpr std::string_view kInventory = directory::kAttributeInventory;
constexpr std::string_view kZen = directory::kAttributeZenInventory;
constexpr std::string_view kMacros = directory::kAttributeMacros;
constexpr std::string_view kRegistry = directory::kAttributeRegistrySettings;

// The zen flags set the switches, which also pick the attribute in the expected cases (kZen
// instead of kInventory).
struct Options {
  bool zen6 = false;
  bool zen7 = false;
  int32_t verbosity = 0;
  Command command = kCommandSet;
};

// The request the table's builder of `word` makes of "quorbix O=NYC App* SET
// <word> <parameters...>", with positionalCount counted as the option parser
// does.
struct Call {
  StringConsole console;
  std::optional<Request> request;

  // The words always begin "quorbix O=NYC App* SET", so the category word sits at index 4 and its
  // parameters start at 5, matching RequestInput's default start.
  Call(std::string_view word, std::vector<std::string> parameters, Options options = {}) {
    std::vector<std::string> words = {"quorbix", "O=NYC", "App*", "SET", std::string(word)};
    words.insert(words.end(), parameters.begin(), parameters.end());
    std::vector<const char*> argv;
    for (const std::string& each : words) argv.push_back(each.c_str());
    RequestInput input;
    // Every word after the program name that starts with '-' or '/' is subtracted. The words stay
    // in argv, so an option among the parameters is still read as one.
    input.positionalCount = static_cast<int32_t>(argv.size());
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i][0] == '-' || words[i][0] == '/') --input.positionalCount;
    }
    input.switches.zen6Mode = options.zen6;
    input.switches.zen7Mode = options.zen7;
    input.verbosity = options.verbosity;
    input.command = options.command;
    input.argc = static_cast<int>(argv.size());
    input.argv = argv.data();
    const CategoryRow* row = FindCategory(word);
    if (row == nullptr) {
      ADD_FAILURE() << "no category " << word;
      return;
    }
    // BuildRequest runs the row's builder and then fills in command, category, stream attribute
    // and switches.
    request = BuildRequest(*row, input, console);
  }

  std::string RecordHex() const {
    return request && request->record ? ToHex(*request->record) : "<none>";
  }
};

struct RecordCase {
  const char* name;
  const char* word;
  std::vector<std::string> parameters;
  Options options;
  const char* record;
  std::string_view attribute;
  Category category;
};

class RecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, BuildsRecordByteForByte) {
  const RecordCase& c = GetParam();
  Call call(c.word, c.parameters, c.options);
  ASSERT_TRUE(call.request.has_value()) << call.console.Out();
  // Both sides go through ToHex, so the blanks in the expected strings only group fields.
  EXPECT_EQ(call.RecordHex(), ToHex(Hex(c.record)));
  EXPECT_EQ(call.request->streamAttributeName, c.attribute);
  EXPECT_EQ(call.request->category, c.category);
  EXPECT_EQ(call.request->command, c.options.command);
  EXPECT_EQ(call.request->switches.zen6Mode, c.options.zen6);
  EXPECT_EQ(call.request->switches.zen7Mode, c.options.zen7);
  // At verbosity 0 a successful build prints nothing.
  EXPECT_EQ(call.console.Out(), "");
}

const std::string kLongText(255, 'k');

INSTANTIATE_TEST_SUITE_P(
    Categories, RecordTest,
    testing::Values(
        RecordCase{"MemGe100", "MEM", {"GE", "100"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 64000000", kInventory, kCategoryMem},
        RecordCase{"MemNoParametersForDel", "MEM", {}, {.command = kCommandDel},
                   "1f000000 01000000 18000000 00000000 00000000 00000000", kInventory, kCategoryMem},
        RecordCase{"MemBlanksAndSignBeforeNumber", "MEM", {"GE", " +100"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 64000000", kInventory, kCategoryMem},
        RecordCase{"MemOptionBehind", "MEM", {"GE", "100", "-l"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 64000000", kInventory, kCategoryMem},
        RecordCase{"MemLastDashedParameterDropped", "MEM", {"GE", "-5"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 00000000", kInventory, kCategoryMem},
        RecordCase{"MemZen6Attribute", "MEM", {"LT", "64"}, {.zen6 = true},
                   "1f000000 01000000 18000000 10000000 00000000 40000000", kZen, kCategoryMem},
        RecordCase{"OsFull", "OS", {"W2K", "GT", "5", "1", "0"}, {},
                   "1e000000 01000000 24000000 40000000 00000000 03000000 05000000 01000000 00000000",
                   kInventory, kCategoryOs},
        RecordCase{"OsFourthPartWithZen6", "OS", {"W2K", "GT", "5", "1", "0", "2", "-6"},
                   {.zen6 = true},
                   "1e000000 01000000 24000000 40000000 02000000 03000000 05000000 01000000 00000000",
                   kZen, kCategoryOs},
        RecordCase{"OsFourthPartXWithZen7", "OS", {"w9x", "le", "4", "0", "0", "x"},
                   {.zen7 = true},
                   "1e000000 01000000 24000000 20000000 ffffffff 02000000 04000000 00000000 00000000",
                   kZen, kCategoryOs},
        RecordCase{"OsFourthPartIgnoredWithoutZen", "OS", {"W3X", "EQ", "3", "1", "0", "2"},
                   {},
                   "1e000000 01000000 24000000 04000000 00000000 01000000 03000000 01000000 00000000",
                   kInventory, kCategoryOs},
        RecordCase{"OsWordsBeginningWithLowerXAreAbsent", "OS", {"W2K", "GT", "x", "0", "xyz"},
                   {},
                   "1e000000 01000000 24000000 40000000 00000000 03000000 ffffffff 00000000 ffffffff",
                   kInventory, kCategoryOs},
        RecordCase{"OsNameAloneForRpt", "OS", {"W2K"}, {.command = kCommandRpt},
                   "1e000000 01000000 24000000 00000000 00000000 03000000 ffffffff ffffffff ffffffff",
                   kInventory, kCategoryOs},
        RecordCase{"DiskDefaults", "DISK", {"C:"}, {},
                   "20000000 01000000 1e000000 40000000 00000000 00000000 02000000 433a",
                   kInventory, kCategoryDisk},
        RecordCase{"DiskMacroName", "DISK", {"%*WINSYSDIR%", "GE", "300"}, {},
                   "20000000 01000000 28000000 80000000 00000000 2c010000 0c000000"
                   " 252a57494e53595344495225",
                   kInventory, kCategoryDisk},
        RecordCase{"CpuDefaultsForDel", "CPU", {}, {.command = kCommandDel},
                   "21000000 01000000 18000000 00000000 00000000 01000000", kInventory, kCategoryCpu},
        RecordCase{"CpuPiii", "CPU", {"GT", "piii"}, {},
                   "21000000 01000000 18000000 40000000 00000000 06000000", kInventory, kCategoryCpu},
        RecordCase{"CpuUnknownNameStored", "CPU", {"GT", "P4"}, {},
                   "21000000 01000000 18000000 40000000 00000000 ffffffff", kInventory, kCategoryCpu},
        RecordCase{"Macro", "MACRO", {"WINDIR", "C:\\A"}, {},
                   "0a000000 01000000 1e000000 06000000 57494e444952 04000000 433a5c41",
                   kMacros, kCategoryMacro},
        RecordCase{"MacroNameAlone", "MACRO", {"PATH"}, {},
                   "0a000000 01000000 19000000 04000000 50415448 01000000 20",
                   kMacros, kCategoryMacro},
        RecordCase{"RegKey", "REGKEY", {"HKLM\\Sw"}, {},
                   "06000000 01000000 1b000000 00000000 07000000 484b4c4d5c5377",
                   kRegistry, kCategoryRegKey},
        RecordCase{"RegValHexData", "REGVAL", {"Key", "Name", "00ff", "1"}, {},
                   "05000000 01000000 29000000 01000000 01000000 03000000 4b6579"
                   " 04000000 4e616d65 02000000 00ff",
                   kRegistry, kCategoryRegVal},
        RecordCase{"RegValHexUpperCaseOddLength", "REGVAL", {"K", "N", "0A1b2", "1"}, {},
                   "05000000 01000000 24000000 01000000 01000000 01000000 4b 01000000 4e"
                   " 02000000 0a1b",
                   kRegistry, kCategoryRegVal},
        RecordCase{"RegValFlagsZeroNoData", "REGVAL", {"Key", "Name", "00ff", "1", "0"}, {},
                   "05000000 02000000 23000000 00000000 01000000 03000000 4b6579 04000000 4e616d65",
                   kRegistry, kCategoryRegVal},
        RecordCase{"RegValFlags256IsZero", "REGVAL", {"Key", "Name", "zz", "1", "256"}, {},
                   "05000000 02000000 23000000 00000000 01000000 03000000 4b6579 04000000 4e616d65",
                   kRegistry, kCategoryRegVal},
        RecordCase{"RegValNumber", "REGVAL", {"K", "N", "300", "3", "7"}, {},
                   "05000000 01000000 26000000 07000000 03000000 01000000 4b 01000000 4e"
                   " 04000000 2c010000",
                   kRegistry, kCategoryRegVal},
        RecordCase{"RegValDefaultTypeText", "REGVAL", {"K", "N", "abc"}, {},
                   "05000000 01000000 25000000 01000000 02000000 01000000 4b 01000000 4e"
                   " 03000000 616263",
                   kRegistry, kCategoryRegVal},
        RecordCase{"RegValNoValueEmptyData", "REGVAL", {"K", "N"}, {},
                   "05000000 01000000 22000000 01000000 02000000 01000000 4b 01000000 4e 00000000",
                   kRegistry, kCategoryRegVal},
        RecordCase{"TsDefaults", "TS", {}, {},
                   "2c000000 01000000 18000000 04000010 00000000 00000000", kInventory, kCategoryTs},
        RecordCase{"TsZeroZero", "TS", {"0", "0"}, {},
                   "2c000000 01000000 18000000 00000000 00000000 00000000", kInventory, kCategoryTs},
        RecordCase{"RegKeyReqDefaults", "REGKEYREQ", {"Key"}, {},
                   "24000000 01000000 1f000000 01000010 00000000 01000000 03000000 4b6579",
                   kInventory, kCategoryRegKeyReq},
        RecordCase{"RegKeyReqMustNotNoShow", "REGKEYREQ", {"Key", "2", "0"}, {.zen7 = true},
                   "24000000 01000000 1f000000 02000000 00000000 01000000 03000000 4b6579",
                   kZen, kCategoryRegKeyReq},
        RecordCase{"RegValReqInteger", "REGVALREQ", {"Key", "Name", "EQ", "300", "4"}, {},
                   "24000000 03000000 2f000000 04000000 00000000 04000000 03000000 4b6579"
                   " 04000000 4e616d65 04000000 2c010000",
                   kInventory, kCategoryRegValReq},
        RecordCase{"RegValReqTextDefaultType", "REGVALREQ", {"K", "N", "ge", "abc"}, {},
                   "24000000 03000000 29000000 80000000 00000000 01000000 01000000 4b"
                   " 01000000 4e 03000000 616263",
                   kInventory, kCategoryRegValReq},
        RecordCase{"RegValReqNoValueEmptyData", "REGVALREQ", {"K", "N", "LT"}, {},
                   "24000000 03000000 26000000 10000000 00000000 01000000 01000000 4b"
                   " 01000000 4e 00000000",
                   kInventory, kCategoryRegValReq},
        RecordCase{"EnvVarReqDefaults", "ENVVARREQ", {"PATH"}, {},
                   "23000000 01000000 1c000000 01000010 00000000 04000000 50415448",
                   kInventory, kCategoryEnvVarReq},
        RecordCase{"EnvVarReqMustNot", "ENVVARREQ", {"TMP", "2", "1"}, {.zen6 = true},
                   "23000000 01000000 1b000000 02000010 00000000 03000000 544d50",
                   kZen, kCategoryEnvVarReq}),
    [](const testing::TestParamInfo<RecordCase>& row) { return std::string(row.param.name); });

// 255 bytes is the longest accepted text. The record is 12 header bytes, 4 for the leading 0, 4
// for the count and 255 of text, which is 275.
TEST(CategoryBuildersTest, TextOf255BytesIsStoredWhole) {
  Call call("REGKEY", {kLongText});
  ASSERT_TRUE(call.request.has_value());
  const std::vector<uint8_t>& record = *call.request->record;
  ASSERT_EQ(record.size(), 20u + 255u);
  EXPECT_EQ(record[16], 255);
  // The length 275 spans two bytes: 19 in the low byte and 1 in the next.
  EXPECT_EQ(record[8], 20 + 255 - 256);
  EXPECT_EQ(record[9], 1);
}

TEST(CategoryBuildersTest, MacroPublishesChangeTexts) {
  Call both("MACRO", {"NAME", "old", "new"}, {.command = kCommandChg});
  ASSERT_TRUE(both.request.has_value());
  EXPECT_EQ(both.request->chgOldText, "old");
  EXPECT_EQ(both.request->chgNewText, "new");

  // With both absent, each change text is the single blank the builder substitutes.
  Call none("MACRO", {"NAME"}, {.command = kCommandChg});
  ASSERT_TRUE(none.request.has_value());
  EXPECT_EQ(none.request->chgOldText, " ");
  EXPECT_EQ(none.request->chgNewText, " ");
}

struct MessageCase {
  const char* name;
  const char* word;
  std::vector<std::string> parameters;
  const char* message;
};

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, RejectsWithMessageAndMakesNoRequest) {
  const MessageCase& c = GetParam();
  // Verbosity 9 shows the failure comes before any "Passed" line, since output must equal the
  // message alone.
  Call call(c.word, c.parameters, {.verbosity = 9});
  EXPECT_FALSE(call.request.has_value());
  EXPECT_EQ(call.console.Out(), c.message);
}

const std::string kTooLong(256, 'L');
const std::string kTooLongMessage = "\nText longer than 255 characters: " + kTooLong;

INSTANTIATE_TEST_SUITE_P(
    Parameters, MessageTest,
    testing::Values(
        MessageCase{"MemOptionAmongParameters", "MEM", {"-l", "GE", "100"},
                    "\nUnknown compare token: -l"},
        MessageCase{"MemUnknownCompare", "MEM", {"GTE"}, "\nUnknown compare token: GTE"},
        MessageCase{"OsNoName", "OS", {},
                    "\nUsage: SET OS os condition major minor build\n"
                    "\nExample: SET OS W2K GT 5 1 0 ( for 6.5 SET OS W2K GT 5 1 0 0\n"},
        MessageCase{"OsUnknownName", "OS", {"WXP", "GT"},
                    "\nUnknown OS token: WXP. Allowed: W3X, W9X, W2K"},
        MessageCase{"OsUnknownCompare", "OS", {"W2K", "NE"},
                    "\nUnknown compare token: NE, Allowed: LT,LE,EQ,GE,GT"},
        MessageCase{"DiskNoName", "DISK", {}, "\nSET DISK: A disk name is required here"},
        MessageCase{"DiskUnknownCompare", "DISK", {"C:", "EOF"},
                    "\nUnknown compare token: EOF"},
        MessageCase{"DiskNameTooLong", "DISK", {kTooLong}, kTooLongMessage.c_str()},
        MessageCase{"CpuUnknownCompare", "CPU", {"G"}, "\nUnknown compare token: G"},
        MessageCase{"MacroNoName", "MACRO", {},
                    "\nUsage: SET/DEL/RPT MACRO macro value, or CHG MACRO old new"},
        MessageCase{"MacroValueTooLong", "MACRO", {"N", kTooLong}, kTooLongMessage.c_str()},
        MessageCase{"RegKeyNoKey", "REGKEY", {}, "\nA key name is required here"},
        MessageCase{"RegKeyTooLong", "REGKEY", {kTooLong}, kTooLongMessage.c_str()},
        MessageCase{"RegValNoKey", "REGVAL", {}, "\nA key name is required here"},
        MessageCase{"RegValNoValueName", "REGVAL", {"Key"}, "\nA value name is required here"},
        MessageCase{"RegValNotHex", "REGVAL", {"K", "N", "0g", "1"},
                    "\nThe value of type 1 must be hexadecimal digits, not: 0g"},
        MessageCase{"RegValOddLastNotHex", "REGVAL", {"K", "N", "00z", "1"},
                    "\nThe value of type 1 must be hexadecimal digits, not: 00z"},
        MessageCase{"RegValValueTooLong", "REGVAL", {"K", "N", kTooLong},
                    kTooLongMessage.c_str()},
        MessageCase{"TsRequirement", "TS", {"2"}, "\nRequirement must be 0 or 1, not: 2"},
        MessageCase{"TsRequirementWord", "TS", {"abc"}, "\nRequirement must be 0 or 1, not: abc"},
        MessageCase{"TsShow", "TS", {"1", "5x"}, "\nShow must be 0 or 1, not: 5x"},
        MessageCase{"RegKeyReqNoKey", "REGKEYREQ", {}, "\nA key name is required here"},
        MessageCase{"RegKeyReqExists", "REGKEYREQ", {"Key", "0"},
                    "\nExists must be 1 (exists) or 2 (not), not: 0"},
        MessageCase{"RegKeyReqShow", "REGKEYREQ", {"Key", "1", "2"},
                    "\nShow must be 0 or 1, not: 2"},
        MessageCase{"RegValReqNoKey", "REGVALREQ", {}, "\nA key name is required here"},
        MessageCase{"RegValReqNoValueName", "REGVALREQ", {"K"},
                    "\nA value name is required here"},
        MessageCase{"RegValReqNoCompare", "REGVALREQ", {"K", "N"},
                    "\nUsage: SET REGVALREQ Key valuename EQ value type"},
        MessageCase{"RegValReqUnknownCompare", "REGVALREQ", {"K", "N", "=="},
                    "\nUnknown compare token: ==, Allowed: LT,LE,EQ,GE,GT"},
        MessageCase{"EnvVarReqNoName", "ENVVARREQ", {},
                    "\nAn environment variable name is required here"},
        MessageCase{"EnvVarReqExists", "ENVVARREQ", {"PATH", "3"},
                    "\nExists must be 1 (exists) or 2 (not), not: 3"},
        MessageCase{"EnvVarReqShow", "ENVVARREQ", {"PATH", "1", "7"},
                    "\nShow must be 0 or 1, not: 7"},
        MessageCase{"EnvVarReqExistsWord", "ENVVARREQ", {"PATH", "one"},
                    "\nExists must be 1 (exists) or 2 (not), not: one"},
        MessageCase{"RegKeyReqExistsTrailing", "REGKEYREQ", {"Key", "1.0"},
                    "\nExists must be 1 (exists) or 2 (not), not: 1.0"},
        MessageCase{"MemMegabytesWord", "MEM", {"GT", "lots"},
                    "\nMEM megabytes must be a whole number from -2147483648 to 2147483647, "
                    "not: lots"},
        MessageCase{"DiskSizeOutOfRange", "DISK", {"C:\\", "GE", "99999999999999"},
                    "\nDISK size must be a whole number from -2147483648 to 2147483647, "
                    "not: 99999999999999"},
        MessageCase{"OsMajorTrailingLetter", "OS", {"W2K", "GT", "5a"},
                    "\nOS major must be a whole number from -2147483648 to 2147483647 or a word "
                    "beginning with x (not given), not: 5a"},
        MessageCase{"OsMinorTrailingBlank", "OS", {"W2K", "GT", "5", "1 "},
                    "\nOS minor must be a whole number from -2147483648 to 2147483647 or a word "
                    "beginning with x (not given), not: 1 "},
        MessageCase{"OsBuildDotted", "OS", {"W2K", "GT", "5", "1", "0.1"},
                    "\nOS build must be a whole number from -2147483648 to 2147483647 or a word "
                    "beginning with x (not given), not: 0.1"},
        MessageCase{"OsFourthCapitalX", "OS", {"W2K", "GT", "5", "1", "0", "X"},
                    "\nOS fourth must be a whole number from -2147483648 to 2147483647 or a word "
                    "beginning with x (not given), not: X"},
        MessageCase{"RegValType", "REGVAL", {"K", "N", "v", "two"},
                    "\nREGVAL type must be a whole number from -2147483648 to 2147483647, "
                    "not: two"},
        MessageCase{"RegValFlags", "REGVAL", {"K", "N", "v", "2", "1x"},
                    "\nREGVAL flags must be a whole number from -2147483648 to 2147483647, "
                    "not: 1x"},
        MessageCase{"RegValNumberValue", "REGVAL", {"K", "N", "3e", "3"},
                    "\nREGVAL value of type 3 must be a whole number from -2147483648 to "
                    "2147483647, not: 3e"},
        MessageCase{"RegValReqType", "REGVALREQ", {"K", "N", "EQ", "v", "4x"},
                    "\nREGVALREQ type must be a whole number from -2147483648 to 2147483647, "
                    "not: 4x"},
        MessageCase{"RegValReqNumberValue", "REGVALREQ", {"K", "N", "EQ", "300ms", "4"},
                    "\nREGVALREQ value of type 4 must be a whole number from -2147483648 to "
                    "2147483647, not: 300ms"},
        MessageCase{"SetMemWithoutCompare", "MEM", {},
                    "\nSET MEM needs a compare token: LT, LE, EQ, GE or GT"},
        MessageCase{"SetCpuWithoutCompare", "CPU", {},
                    "\nSET CPU needs a compare token: LT, LE, EQ, GE or GT"},
        MessageCase{"SetOsWithoutCompare", "OS", {"W2K"},
                    "\nSET OS needs a compare token: LT, LE, EQ, GE or GT"}),
    [](const testing::TestParamInfo<MessageCase>& row) { return std::string(row.param.name); });

struct UsageCase {
  const char* word;
  const char* usage;
};

TEST(CategoryBuildersTest, TooFewPositionalArgumentsPrintEachUsage) {
  const UsageCase cases[] = {
      {"OS",
       "\nUsage: SET OS os condition major minor build\n"
       "\nExample: SET OS W2K GT 5 1 0 ( for 6.5 SET OS W2K GT 5 1 0 0\n"},
      {"MEM", "\nSET MEM Needs more arguments, for example SET MEM GE 100"},
      {"DISK",
       "\nSET DISK Needs more arguments, example: SET DISK SET DISK %*WINSYSDIR% GE 100"},
      {"CPU", "\nSET CPU Needs more arguments, for example SET CPU GT PIII"},
      {"MACRO", "\nUsage: SET/DEL/RPT MACRO macro value, or CHG MACRO old new"},
      {"REGKEY", "\nUsage: SET REGKEY Key"},
      {"REGVAL", "\nUsage: SET REGVAL Key valuename value type flags"},
      {"TS", "\nSET TS Needs more arguments, example: SET TS 1 1"},
      {"REGKEYREQ",
       "\nSET REGKEYREQ Needs more arguments, example: SET REGKEYREQ Key 1 1"},
      {"REGVALREQ", "\nUsage: SET REGVALREQ Key valuename EQ value type"},
      {"ENVVARREQ",
       "\nSET ENVVARREQ Needs more arguments, example: SET ENVVARREQ Key 1 1"},
  };
  // "quorbix -s O=NYC App* SET MEM": the option in front leaves 4 positionals.
  const char* argv[] = {"quorbix", "-s", "O=NYC", "App*", "SET", "CAT"};
  for (const UsageCase& c : cases) {
    RequestInput input;
    // This is five words less the one option in front.
    input.positionalCount = 5 - 1;
    input.argc = 6;
    input.argv = argv;
    StringConsole console;
    EXPECT_FALSE(BuildRequest(*FindCategory(c.word), input, console).has_value());
    EXPECT_EQ(console.Out(), c.usage);
  }
}

struct PassedCase {
  const char* word;
  std::vector<std::string> parameters;
  const char* line;
};

TEST(CategoryBuildersTest, PassedLinesAtVerbosityNine) {
  const PassedCase cases[] = {
      {"OS", {"W2K", "GT", "5", "1", "0"}, "\nPassed OS 3 40 5.1.0.FFFFFFFF"},
      {"OS", {"W9X", "LT", "10", "x", "11", "12"}, "\nPassed OS 2 10 A.FFFFFFFF.B.C"},
      {"MEM", {"GE", "100"}, "\nPassed MEM 80 100 "},
      {"DISK", {"C:", "GE", "5"}, "\nPassed DISK C: 80 5 "},
      {"CPU", {"GT", "P4"}, "\nPassed CPU 40 -1 "},
      {"MACRO", {"N"}, "\nPassed MACRO, macro:N, value:  "},
      {"REGKEY", {"K"}, "\nPassed REGKEY, key:K,"},
      {"REGVAL", {"K", "N", "00ff", "257"}, "\nPassed REGVAL, key:K, value: 00ff, type: 1, flags: 1"},
      {"TS", {"0", "1"}, "\nPassed TS 0 1 "},
      {"REGKEYREQ", {"K", "2", "0"}, "\nPassed REGKEYREQ 2 0 "},
      {"REGVALREQ", {"K", "N", "EQ", "5", "4"},
       "\nPassed REGKEYREQ, key:K, value: 5, type: 4, cmp: 4"},
      {"ENVVARREQ", {"P"}, "\nPassed ENVVARREQ 1 1 "},
  };
  for (const PassedCase& c : cases) {
    // Verbosity 8 is one below the threshold and must build the same request silently.
    Call quiet(c.word, c.parameters, {.verbosity = 8});
    EXPECT_TRUE(quiet.request.has_value());
    EXPECT_EQ(quiet.console.Out(), "");
    Call loud(c.word, c.parameters, {.verbosity = 9});
    EXPECT_TRUE(loud.request.has_value());
    EXPECT_EQ(loud.console.Out(), c.line);
  }
}

}  // namespace
}  // namespace quorbix::editing
