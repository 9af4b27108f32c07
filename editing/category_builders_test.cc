#include "editing/category_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

using driver::RunSettings;
using base::StringConsole;

struct Options {
  bool zen6 = false;
  bool zen7 = false;
  int32_t verbosity = 0;
  int32_t command = driver::kCommandSet;
};

// One parser call on "quorbix O=NYC App* SET <category> <parameters...>", with
// positionalCount counted as the option parser does.
struct Call {
  RunSettings settings;
  StringConsole console;
  bool result = false;

  Call(RequestBuilder build, std::vector<std::string> parameters, Options options = {}) {
    std::vector<std::string> words = {"quorbix", "O=NYC", "App*", "SET", "CAT"};
    words.insert(words.end(), parameters.begin(), parameters.end());
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    settings.positionalCount = static_cast<int32_t>(argv.size());
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i][0] == '-' || words[i][0] == '/') --settings.positionalCount;
    }
    settings.zen6Mode = options.zen6;
    settings.zen7Mode = options.zen7;
    settings.verbosity = options.verbosity;
    settings.currentCommand = options.command;
    result = build(settings, console, 5, static_cast<int>(argv.size()), argv.data());
  }

  std::string RecordHex() const {
    return settings.currentRecord ? ToHex(*settings.currentRecord) : "<none>";
  }
};

struct RecordCase {
  const char* name;
  RequestBuilder build;
  std::vector<std::string> parameters;
  Options options;
  const char* record;
  const char* attribute;
  int32_t category;
};

class RecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, BuildsRecordByteForByte) {
  const RecordCase& c = GetParam();
  Call call(c.build, c.parameters, c.options);
  ASSERT_TRUE(call.result) << call.console.Out();
  EXPECT_EQ(call.RecordHex(), ToHex(Hex(c.record)));
  EXPECT_EQ(call.settings.streamAttributeName, c.attribute);
  EXPECT_EQ(call.settings.currentCategory, c.category);
  EXPECT_EQ(call.console.Out(), "");
}

const std::string kLongText(255, 'k');

INSTANTIATE_TEST_SUITE_P(
    Categories, RecordTest,
    testing::Values(
        RecordCase{"MemGe100", BuildMemRequest, {"GE", "100"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 64000000", "App:Inventory", 2},
        RecordCase{"MemNoParameters", BuildMemRequest, {}, {},
                   "1f000000 01000000 18000000 00000000 00000000 00000000", "App:Inventory", 2},
        RecordCase{"MemOptionBehind", BuildMemRequest, {"GE", "100", "-l"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 64000000", "App:Inventory", 2},
        RecordCase{"MemLastDashedParameterDropped", BuildMemRequest, {"GE", "-5"}, {},
                   "1f000000 01000000 18000000 80000000 00000000 00000000", "App:Inventory", 2},
        RecordCase{"MemZen6Attribute", BuildMemRequest, {"LT", "64"}, {.zen6 = true},
                   "1f000000 01000000 18000000 10000000 00000000 40000000", "zenappInventory", 2},
        RecordCase{"OsFull", BuildOsRequest, {"W2K", "GT", "5", "1", "0"}, {},
                   "1e000000 01000000 24000000 40000000 00000000 03000000 05000000 01000000 00000000",
                   "App:Inventory", 1},
        RecordCase{"OsFourthPartWithZen6", BuildOsRequest, {"W2K", "GT", "5", "1", "0", "2", "-6"},
                   {.zen6 = true},
                   "1e000000 01000000 24000000 40000000 02000000 03000000 05000000 01000000 00000000",
                   "zenappInventory", 1},
        RecordCase{"OsFourthPartXWithZen7", BuildOsRequest, {"w9x", "le", "4", "0", "0", "x"},
                   {.zen7 = true},
                   "1e000000 01000000 24000000 20000000 ffffffff 02000000 04000000 00000000 00000000",
                   "zenappInventory", 1},
        RecordCase{"OsFourthPartIgnoredWithoutZen", BuildOsRequest, {"W3X", "EQ", "3", "1", "0", "2"},
                   {},
                   "1e000000 01000000 24000000 04000000 00000000 01000000 03000000 01000000 00000000",
                   "App:Inventory", 1},
        RecordCase{"OsLowerXIsAbsentCapitalXIsZero", BuildOsRequest, {"W2K", "GT", "x", "X", "xyz"},
                   {},
                   "1e000000 01000000 24000000 40000000 00000000 03000000 ffffffff 00000000 ffffffff",
                   "App:Inventory", 1},
        RecordCase{"OsNameAlone", BuildOsRequest, {"W2K"}, {},
                   "1e000000 01000000 24000000 00000000 00000000 03000000 ffffffff ffffffff ffffffff",
                   "App:Inventory", 1},
        RecordCase{"DiskDefaults", BuildDiskRequest, {"C:"}, {},
                   "20000000 01000000 1e000000 40000000 00000000 00000000 02000000 433a",
                   "App:Inventory", 3},
        RecordCase{"DiskMacroName", BuildDiskRequest, {"%*WINSYSDIR%", "GE", "300"}, {},
                   "20000000 01000000 28000000 80000000 00000000 2c010000 0c000000"
                   " 252a57494e53595344495225",
                   "App:Inventory", 3},
        RecordCase{"CpuDefaults", BuildCpuRequest, {}, {},
                   "21000000 01000000 18000000 00000000 00000000 01000000", "App:Inventory", 7},
        RecordCase{"CpuPiii", BuildCpuRequest, {"GT", "piii"}, {},
                   "21000000 01000000 18000000 40000000 00000000 06000000", "App:Inventory", 7},
        RecordCase{"CpuUnknownNameStored", BuildCpuRequest, {"GT", "P4"}, {},
                   "21000000 01000000 18000000 40000000 00000000 ffffffff", "App:Inventory", 7},
        RecordCase{"Macro", BuildMacroRequest, {"WINDIR", "C:\\A"}, {},
                   "0a000000 01000000 1e000000 06000000 57494e444952 04000000 433a5c41",
                   "App:Macros", 4},
        RecordCase{"MacroNameAlone", BuildMacroRequest, {"PATH"}, {},
                   "0a000000 01000000 19000000 04000000 50415448 01000000 20",
                   "App:Macros", 4},
        RecordCase{"RegKey", BuildRegKeyRequest, {"HKLM\\Sw"}, {},
                   "06000000 01000000 1b000000 00000000 07000000 484b4c4d5c5377",
                   "App:Registry Settings", 5},
        RecordCase{"RegValHexData", BuildRegValRequest, {"Key", "Name", "00ff", "1"}, {},
                   "05000000 01000000 29000000 01000000 01000000 03000000 4b6579"
                   " 04000000 4e616d65 02000000 00ff",
                   "App:Registry Settings", 6},
        RecordCase{"RegValHexUpperCaseOddLength", BuildRegValRequest, {"K", "N", "0A1b2", "1"}, {},
                   "05000000 01000000 24000000 01000000 01000000 01000000 4b 01000000 4e"
                   " 02000000 0a1b",
                   "App:Registry Settings", 6},
        RecordCase{"RegValFlagsZeroNoData", BuildRegValRequest, {"Key", "Name", "00ff", "1", "0"}, {},
                   "05000000 02000000 23000000 00000000 01000000 03000000 4b6579 04000000 4e616d65",
                   "App:Registry Settings", 6},
        RecordCase{"RegValFlags256IsZero", BuildRegValRequest, {"Key", "Name", "zz", "1", "256"}, {},
                   "05000000 02000000 23000000 00000000 01000000 03000000 4b6579 04000000 4e616d65",
                   "App:Registry Settings", 6},
        RecordCase{"RegValNumber", BuildRegValRequest, {"K", "N", "300", "3", "7"}, {},
                   "05000000 01000000 26000000 07000000 03000000 01000000 4b 01000000 4e"
                   " 04000000 2c010000",
                   "App:Registry Settings", 6},
        RecordCase{"RegValDefaultTypeText", BuildRegValRequest, {"K", "N", "abc"}, {},
                   "05000000 01000000 25000000 01000000 02000000 01000000 4b 01000000 4e"
                   " 03000000 616263",
                   "App:Registry Settings", 6},
        RecordCase{"RegValNoValueEmptyData", BuildRegValRequest, {"K", "N"}, {},
                   "05000000 01000000 22000000 01000000 02000000 01000000 4b 01000000 4e 00000000",
                   "App:Registry Settings", 6},
        RecordCase{"TsDefaults", BuildTsRequest, {}, {},
                   "2c000000 01000000 18000000 04000010 00000000 00000000", "App:Inventory", 8},
        RecordCase{"TsZeroZero", BuildTsRequest, {"0", "0"}, {},
                   "2c000000 01000000 18000000 00000000 00000000 00000000", "App:Inventory", 8},
        RecordCase{"TsWordReadAsZero", BuildTsRequest, {"abc"}, {},
                   "2c000000 01000000 18000000 00000010 00000000 00000000", "App:Inventory", 8},
        RecordCase{"RegKeyReqDefaults", BuildRegKeyReqRequest, {"Key"}, {},
                   "24000000 01000000 1f000000 01000010 00000000 01000000 03000000 4b6579",
                   "App:Inventory", 9},
        RecordCase{"RegKeyReqMustNotNoShow", BuildRegKeyReqRequest, {"Key", "2", "0"}, {.zen7 = true},
                   "24000000 01000000 1f000000 02000000 00000000 01000000 03000000 4b6579",
                   "zenappInventory", 9},
        RecordCase{"RegValReqInteger", BuildRegValReqRequest, {"Key", "Name", "EQ", "300", "4"}, {},
                   "24000000 03000000 2f000000 04000000 00000000 04000000 03000000 4b6579"
                   " 04000000 4e616d65 04000000 2c010000",
                   "App:Inventory", 6},
        RecordCase{"RegValReqTextDefaultType", BuildRegValReqRequest, {"K", "N", "ge", "abc"}, {},
                   "24000000 03000000 29000000 80000000 00000000 01000000 01000000 4b"
                   " 01000000 4e 03000000 616263",
                   "App:Inventory", 6},
        RecordCase{"RegValReqNoValueEmptyData", BuildRegValReqRequest, {"K", "N", "LT"}, {},
                   "24000000 03000000 26000000 10000000 00000000 01000000 01000000 4b"
                   " 01000000 4e 00000000",
                   "App:Inventory", 6},
        RecordCase{"EnvVarReqDefaults", BuildEnvVarReqRequest, {"PATH"}, {},
                   "23000000 01000000 1c000000 01000010 00000000 04000000 50415448",
                   "App:Inventory", 10},
        RecordCase{"EnvVarReqMustNot", BuildEnvVarReqRequest, {"TMP", "2", "1"}, {.zen6 = true},
                   "23000000 01000000 1b000000 02000010 00000000 03000000 544d50",
                   "zenappInventory", 10}),
    [](const testing::TestParamInfo<RecordCase>& row) { return std::string(row.param.name); });

TEST(CategoryParsersTest, TextOf255BytesIsStoredWhole) {
  Call call(BuildRegKeyRequest, {kLongText});
  ASSERT_TRUE(call.result);
  ASSERT_EQ(call.settings.currentRecord->size(), 20u + 255u);
  EXPECT_EQ((*call.settings.currentRecord)[16], 255);
  EXPECT_EQ((*call.settings.currentRecord)[8], 20 + 255 - 256);
  EXPECT_EQ((*call.settings.currentRecord)[9], 1);
}

TEST(CategoryParsersTest, MacroPublishesChangeTexts) {
  Call both(BuildMacroRequest, {"NAME", "old", "new"}, {.command = driver::kCommandChg});
  ASSERT_TRUE(both.result);
  EXPECT_EQ(both.settings.chgOldText, "old");
  EXPECT_EQ(both.settings.chgNewText, "new");

  Call none(BuildMacroRequest, {"NAME"}, {.command = driver::kCommandChg});
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.settings.chgOldText, " ");
  EXPECT_EQ(none.settings.chgNewText, " ");
}

struct MessageCase {
  const char* name;
  RequestBuilder build;
  std::vector<std::string> parameters;
  const char* message;
};

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, RejectsWithMessageAndPublishesNothing) {
  const MessageCase& c = GetParam();
  Call call(c.build, c.parameters, {.verbosity = 9});
  EXPECT_FALSE(call.result);
  EXPECT_EQ(call.console.Out(), c.message);
  EXPECT_FALSE(call.settings.currentRecord.has_value());
  EXPECT_EQ(call.settings.streamAttributeName, "");
}

const std::string kTooLong(256, 'L');
const std::string kTooLongMessage = "\nText longer than 255 characters: " + kTooLong;

INSTANTIATE_TEST_SUITE_P(
    Parameters, MessageTest,
    testing::Values(
        MessageCase{"MemOptionAmongParameters", BuildMemRequest, {"-l", "GE", "100"},
                    "\nUnknown compare token: -l"},
        MessageCase{"MemUnknownCompare", BuildMemRequest, {"GTE"}, "\nUnknown compare token: GTE"},
        MessageCase{"OsNoName", BuildOsRequest, {},
                    "\nUsage: SET OS os condition major minor build\n"
                    "\nExample: SET OS W2K GT 5 1 0 ( for 6.5 SET OS W2K GT 5 1 0 0\n"},
        MessageCase{"OsUnknownName", BuildOsRequest, {"WXP", "GT"},
                    "\nUnknown OS token: WXP. Allowed: W3X, W9X, W2K"},
        MessageCase{"OsUnknownCompare", BuildOsRequest, {"W2K", "NE"},
                    "\nUnknown compare token: NE, Allowed: LT,LE,EQ,GE,GT"},
        MessageCase{"DiskNoName", BuildDiskRequest, {}, "\nSET DISK: A disk name is required here"},
        MessageCase{"DiskUnknownCompare", BuildDiskRequest, {"C:", "EOF"},
                    "\nUnknown compare token: EOF"},
        MessageCase{"DiskNameTooLong", BuildDiskRequest, {kTooLong}, kTooLongMessage.c_str()},
        MessageCase{"CpuUnknownCompare", BuildCpuRequest, {"G"}, "\nUnknown compare token: G"},
        MessageCase{"MacroNoName", BuildMacroRequest, {},
                    "\nUsage: SET/DEL/RPT MACRO macro value, or CHG MACRO old new"},
        MessageCase{"MacroValueTooLong", BuildMacroRequest, {"N", kTooLong}, kTooLongMessage.c_str()},
        MessageCase{"RegKeyNoKey", BuildRegKeyRequest, {}, "\nA key name is required here"},
        MessageCase{"RegKeyTooLong", BuildRegKeyRequest, {kTooLong}, kTooLongMessage.c_str()},
        MessageCase{"RegValNoKey", BuildRegValRequest, {}, "\nA key name is required here"},
        MessageCase{"RegValNoValueName", BuildRegValRequest, {"Key"}, "\nA value name is required here"},
        MessageCase{"RegValNotHex", BuildRegValRequest, {"K", "N", "0g", "1"},
                    "\nThe value of type 1 must be hexadecimal digits, not: 0g"},
        MessageCase{"RegValOddLastNotHex", BuildRegValRequest, {"K", "N", "00z", "1"},
                    "\nThe value of type 1 must be hexadecimal digits, not: 00z"},
        MessageCase{"RegValValueTooLong", BuildRegValRequest, {"K", "N", kTooLong},
                    kTooLongMessage.c_str()},
        MessageCase{"TsRequirement", BuildTsRequest, {"2"}, "\nRequirement must be 0 or 1, not: 2"},
        MessageCase{"TsShow", BuildTsRequest, {"1", "5x"}, "\nShow must be 0 or 1, not: 5x"},
        MessageCase{"RegKeyReqNoKey", BuildRegKeyReqRequest, {}, "\nA key name is required here"},
        MessageCase{"RegKeyReqExists", BuildRegKeyReqRequest, {"Key", "0"},
                    "\nExists must be 1 (exists) or 2 (not), not: 0"},
        MessageCase{"RegKeyReqShow", BuildRegKeyReqRequest, {"Key", "1", "2"},
                    "\nShow must be 0 or 1, not: 2"},
        MessageCase{"RegValReqNoKey", BuildRegValReqRequest, {}, "\nA key name is required here"},
        MessageCase{"RegValReqNoValueName", BuildRegValReqRequest, {"K"},
                    "\nA value name is required here"},
        MessageCase{"RegValReqNoCompare", BuildRegValReqRequest, {"K", "N"},
                    "\nUsage: SET REGVALREQ Key valuename EQ value type"},
        MessageCase{"RegValReqUnknownCompare", BuildRegValReqRequest, {"K", "N", "=="},
                    "\nUnknown compare token: ==, Allowed: LT,LE,EQ,GE,GT"},
        MessageCase{"EnvVarReqNoName", BuildEnvVarReqRequest, {},
                    "\nAn environment variable name is required here"},
        MessageCase{"EnvVarReqExists", BuildEnvVarReqRequest, {"PATH", "3"},
                    "\nExists must be 1 (exists) or 2 (not), not: 3"},
        MessageCase{"EnvVarReqShow", BuildEnvVarReqRequest, {"PATH", "1", "7"},
                    "\nShow must be 0 or 1, not: 7"}),
    [](const testing::TestParamInfo<MessageCase>& row) { return std::string(row.param.name); });

struct UsageCase {
  RequestBuilder build;
  const char* usage;
};

TEST(CategoryParsersTest, TooFewPositionalArgumentsPrintEachUsage) {
  const UsageCase cases[] = {
      {BuildOsRequest,
       "\nUsage: SET OS os condition major minor build\n"
       "\nExample: SET OS W2K GT 5 1 0 ( for 6.5 SET OS W2K GT 5 1 0 0\n"},
      {BuildMemRequest, "\nSET MEM Needs more arguments, for example SET MEM GE 100"},
      {BuildDiskRequest,
       "\nSET DISK Needs more arguments, example: SET DISK SET DISK %*WINSYSDIR% GE 100"},
      {BuildCpuRequest, "\nSET CPU Needs more arguments, for example SET CPU GT PIII"},
      {BuildMacroRequest, "\nUsage: SET/DEL/RPT MACRO macro value, or CHG MACRO old new"},
      {BuildRegKeyRequest, "\nUsage: SET REGKEY Key"},
      {BuildRegValRequest, "\nUsage: SET REGVAL Key valuename value type flags"},
      {BuildTsRequest, "\nSET TS Needs more arguments, example: SET TS 1 1"},
      {BuildRegKeyReqRequest,
       "\nSET REGKEYREQ Needs more arguments, example: SET REGKEYREQ Key 1 1"},
      {BuildRegValReqRequest, "\nUsage: SET REGVALREQ Key valuename EQ value type"},
      {BuildEnvVarReqRequest,
       "\nSET ENVVARREQ Needs more arguments, example: SET ENVVARREQ Key 1 1"},
  };
  // "quorbix -s O=NYC App* SET MEM": the option in front leaves 4 positionals.
  const char* argv[] = {"quorbix", "-s", "O=NYC", "App*", "SET", "CAT"};
  for (const UsageCase& c : cases) {
    RunSettings settings;
    settings.positionalCount = 5 - 1;
    StringConsole console;
    EXPECT_FALSE(c.build(settings, console, 5, 6, argv));
    EXPECT_EQ(console.Out(), c.usage);
    EXPECT_FALSE(settings.currentRecord.has_value());
  }
}

struct PassedCase {
  RequestBuilder build;
  std::vector<std::string> parameters;
  const char* line;
};

TEST(CategoryParsersTest, PassedLinesAtVerbosityNine) {
  const PassedCase cases[] = {
      {BuildOsRequest, {"W2K", "GT", "5", "1", "0"}, "\nPassed OS 3 40 5.1.0.FFFFFFFF"},
      {BuildOsRequest, {"W9X", "LT", "10", "x", "11", "12"}, "\nPassed OS 2 10 A.FFFFFFFF.B.C"},
      {BuildMemRequest, {"GE", "100"}, "\nPassed MEM 80 100 "},
      {BuildDiskRequest, {"C:", "GE", "5"}, "\nPassed DISK C: 80 5 "},
      {BuildCpuRequest, {"GT", "P4"}, "\nPassed CPU 40 -1 "},
      {BuildMacroRequest, {"N"}, "\nPassed MACRO, macro:N, value:  "},
      {BuildRegKeyRequest, {"K"}, "\nPassed REGKEY, key:K,"},
      {BuildRegValRequest, {"K", "N", "00ff", "257"}, "\nPassed REGVAL, key:K, value: 00ff, type: 1, flags: 1"},
      {BuildTsRequest, {"0", "1"}, "\nPassed TS 0 1 "},
      {BuildRegKeyReqRequest, {"K", "2", "0"}, "\nPassed REGKEYREQ 2 0 "},
      {BuildRegValReqRequest, {"K", "N", "EQ", "5", "4"},
       "\nPassed REGKEYREQ, key:K, value: 5, type: 4, cmp: 4"},
      {BuildEnvVarReqRequest, {"P"}, "\nPassed ENVVARREQ 1 1 "},
  };
  for (const PassedCase& c : cases) {
    Call quiet(c.build, c.parameters, {.verbosity = 8});
    EXPECT_TRUE(quiet.result);
    EXPECT_EQ(quiet.console.Out(), "");
    Call loud(c.build, c.parameters, {.verbosity = 9});
    EXPECT_TRUE(loud.result);
    EXPECT_EQ(loud.console.Out(), c.line);
  }
}

TEST(CategoryParsersTest, CategoryWordsInLookupOrder) {
  std::vector<std::string> words;
  for (const CategoryWord& word : CategoryWords()) words.push_back(word.word);
  EXPECT_EQ(words, (std::vector<std::string>{"OS", "MEM", "DISK", "CPU", "MACRO", "REGKEYREQ",
                                             "REGVALREQ", "ENVVARREQ", "REGKEY", "REGVAL", "TS"}));
  EXPECT_EQ(CategoryWords()[0].parser, &ParseOs);
  EXPECT_EQ(CategoryWords()[5].parser, &ParseRegKeyReq);
  EXPECT_EQ(CategoryWords()[8].parser, &ParseRegKey);
  EXPECT_EQ(CategoryWords()[10].parser, &ParseTs);
}

TEST(CategoryParsersTest, ParseNumberReadsLikeTheCommandLine) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {{"100", 100},   {"  42abc", 42},     {"-7", -7},          {"+8", 8},
               {"abc", 0},     {"", 0},             {"- 5", 0},          {"0x1F", 0},
               {"2147483647", 2147483647},          {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace quorbix::editing
