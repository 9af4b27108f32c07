#include "editing/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "directory/codes.h"
#include "editing/category_parsers.h"
#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

using driver::kCommandChg;
using driver::kCommandDel;
using driver::kCommandRpt;
using driver::kCommandSet;
using testing::HasSubstr;
using testing::Not;

constexpr char kInventory[] = "App:Inventory";
constexpr char kZenInventory[] = "zenappInventory";
constexpr char kTree[] = "zenappInventoryTree";
constexpr char kMacros[] = "App:Macros";
constexpr char kRegistry[] = "App:Registry Settings";
constexpr char kRegistryAlways[] = "App:Registry Settings Always";
constexpr char kStamp[] = "2007.07.20 17:11 ";

std::string Node(int32_t type, int32_t next, int32_t pointer) {
  return ToHex(Bytes().Int(type).Int(0).Int(next).Int(pointer).Get());
}

class DispatchTest : public HandlerTest {
 protected:
  std::string Inventory() { return StreamHex(kApp1, kInventory); }

  // Opens "quorbix.csv" as the run flow does for RPT.
  void OpenReport() { settings_.reportFile = std::fopen("quorbix.csv", "w"); }
  std::string CloseReport() {
    std::fclose(settings_.reportFile);
    settings_.reportFile = nullptr;
    return ReadFile("quorbix.csv");
  }
};

TEST_F(DispatchTest, SetOnObjectWithoutStreamAddsAttributeAndRecord) {
  settings_.debugLogging = true;
  Request(BuildMemRequest, kCommandSet, {"GT", "100"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 100)})));
  EXPECT_EQ(settings_.lastRecordNumber, 0);
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(std::string(kStamp) + "Dispatch() Modifying object: CN=App1.O=NYC\n"));
  EXPECT_THAT(log, HasSubstr("\nCN=App1.O=NYC length: 8\n"));
  EXPECT_THAT(log, HasSubstr(std::string(kStamp) + "Dispatch() Added AOT Record as number 0\n"));
}

TEST_F(DispatchTest, SetUnderZen7StartsGroupCountsRecordAndExtendsTree) {
  settings_.zen7Mode = true;
  settings_.debugLogging = true;
  Request(BuildMemRequest, kCommandSet, {"GT", "100"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kZenInventory),
            ToHex(Aot({GroupRecord(2, 3), MemRecord(0x40, 100)})));
  EXPECT_EQ(StreamHex(kApp1, kTree), ToHex(Aot({GroupRecord(1, 1)})) + Node(0, -1, 0));
  EXPECT_THAT(LogText(), HasSubstr("Dispatch() Added AOT Record as number 1\n"));
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kInventory));
}

TEST_F(DispatchTest, SetUnderZen7WithoutGroupRecordStillAddsAndExtendsTree) {
  settings_.zen7Mode = true;
  settings_.debugLogging = true;
  SetStream(kApp1, kZenInventory, Aot({MemRecord(0x10, 1)}));
  Request(BuildMemRequest, kCommandSet, {"GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kZenInventory), ToHex(Aot({MemRecord(0x10, 1), MemRecord(0x40, 5)})));
  EXPECT_EQ(StreamHex(kApp1, kTree), ToHex(Aot({GroupRecord(1, 1)})) + Node(0, -1, -1));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("Displatch() Cannot find group object"));
  EXPECT_THAT(log, HasSubstr("Dispatch() Added AOT Record as number 0\n"));
}

TEST_F(DispatchTest, SetReplacesFirstSimilarRecordInPlace) {
  std::vector<uint8_t> os = OsRecord(0x40, 3, 5);
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100), os, MemRecord(0x40, 300)}));
  settings_.debugLogging = true;
  Request(BuildMemRequest, kCommandSet, {"GT", "200"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 200), os, MemRecord(0x40, 300)})));
  EXPECT_THAT(LogText(), HasSubstr("Dispatch() Replaced AOT Record\n"));
}

TEST_F(DispatchTest, SetWithoutReplaceAddsBehind) {
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100)}));
  settings_.replaceSimilar = false;
  Request(BuildMemRequest, kCommandSet, {"GT", "200"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 100), MemRecord(0x40, 200)})));
}

TEST_F(DispatchTest, SetOfDissimilarRecordAdds) {
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100)}));
  Request(BuildMemRequest, kCommandSet, {"LT", "100"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 100), MemRecord(0x10, 100)})));
}

TEST_F(DispatchTest, SetOsOverwritesOnlyTheRecordOfTheSameOs) {
  Directory().SetInteger(kApp1, "App:Platform", 6);
  SetStream(kApp1, kInventory, Aot({OsRecord(0x40, 2, 4), OsRecord(0x40, 3, 4)}));
  Request(BuildOsRequest, kCommandSet, {"W2K", "GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({OsRecord(0x40, 2, 4), OsRecord(0x40, 3, 5)})));
}

TEST_F(DispatchTest, SetOfSimilarRecordOfAnotherLengthReplacesItWhereItIs) {
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("PATH", "C:\\A"), mem, MacroRecord("TEMP", "x")}));
  Request(BuildMacroRequest, kCommandSet, {"path", "C:\\Longer\\Value"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({MacroRecord("path", "C:\\Longer\\Value"), mem, MacroRecord("TEMP", "x")})));

  Request(BuildMacroRequest, kCommandSet, {"PATH", "B"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({MacroRecord("PATH", "B"), mem, MacroRecord("TEMP", "x")})));
}

TEST_F(DispatchTest, SetRegistryValueWithOtherDataReplacesIt) {
  std::vector<uint8_t> other =
      Record(5, 1, Bytes().Int(1).Int(2).Str("Key").Str("Other").Str("abc"));
  SetStream(kApp1, kRegistry,
            Aot({Record(5, 1, Bytes().Int(1).Int(2).Str("Key").Str("Name").Str("abc")), other}));
  Request(BuildRegValRequest, kCommandSet, {"KEY", "name", "longer value"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry),
            ToHex(Aot({Record(5, 1, Bytes().Int(1).Int(2).Str("KEY").Str("name").Str("longer value")),
                       other})));
}

struct PlatformCase {
  const char* name;
  std::optional<int32_t> stored;
  int32_t command;
  const char* os;
  bool zen7;
  int32_t expected;
};

class PlatformTest : public DispatchTest, public testing::WithParamInterface<PlatformCase> {};

TEST_P(PlatformTest, KeepsPlatformBits) {
  const PlatformCase& c = GetParam();
  if (c.stored) Directory().SetInteger(kApp1, "App:Platform", *c.stored);
  settings_.zen7Mode = c.zen7;
  Request(BuildOsRequest, c.command, {c.os, "GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Directory().GetInteger(kApp1, "App:Platform"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Os, PlatformTest,
    testing::Values(PlatformCase{"SetOnMissingAttribute", std::nullopt, kCommandSet, "W2K", false, 4},
                    PlatformCase{"SetAddsBit", 1, kCommandSet, "W9X", false, 3},
                    PlatformCase{"SetKeepsSetBit", 4, kCommandSet, "W2K", false, 4},
                    PlatformCase{"DelClearsBitWithoutRecord", 3, kCommandDel, "W9X", false, 1},
                    PlatformCase{"DelUnderZen7StillClears", 7, kCommandDel, "W3X", true, 6},
                    PlatformCase{"DelOnMissingAttribute", std::nullopt, kCommandDel, "W9X", false, 0},
                    PlatformCase{"RptAddsMissingAttributeOnly", std::nullopt, kCommandRpt, "W2K", false, 2},
                    PlatformCase{"ChgLeavesValue", 5, kCommandChg, "W9X", false, 5}),
    [](const testing::TestParamInfo<PlatformCase>& row) { return std::string(row.param.name); });

TEST_F(DispatchTest, PlatformReadFailureLeavesAttributeAlone) {
  Directory().SetInteger(kApp1, "App:Platform", 1);
  Request(BuildOsRequest, kCommandSet, {"W2K", "GT", "5"});
  Directory().FailNext("ReadAttribute", directory::kErrTransportFailure);
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Directory().GetInteger(kApp1, "App:Platform"), 1);
  EXPECT_EQ(Inventory(), ToHex(Aot({OsRecord(0x40, 3, 5)})));
}

TEST_F(DispatchTest, PlatformAdditionIsLoggedWithL) {
  settings_.debugLogging = true;
  Request(BuildOsRequest, kCommandSet, {"W2K"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_THAT(LogText(), HasSubstr(std::string(kStamp) + "Dispatch() \nAdding App:Platform\n"));
}

TEST_F(DispatchTest, DelRemovesEverySimilarRecordAndCutsTheStream) {
  std::vector<uint8_t> os = OsRecord(0x40, 3, 5);
  SetStream(kApp1, kInventory,
            Aot({MemRecord(0x40, 100), MemRecord(0x40, 200), os, MemRecord(0x10, 5),
                 MemRecord(0x40, 7)}));
  Request(BuildMemRequest, kCommandDel, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({os, MemRecord(0x10, 5)})));
}

TEST_F(DispatchTest, DelUnderZen6OrZen7RemovesNothing) {
  for (bool zen7 : {false, true}) {
    std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100)});
    SetStream(kApp1, kZenInventory, stream);
    settings_.zen6Mode = !zen7;
    settings_.zen7Mode = zen7;
    Request(BuildMemRequest, kCommandDel, {"GT"});
    EXPECT_TRUE(Dispatch(Ctx(), kApp1));
    EXPECT_EQ(StreamHex(kApp1, kZenInventory), ToHex(stream));
  }
}

TEST_F(DispatchTest, RptReportsSimilarRecordsOnly) {
  std::vector<uint8_t> stream =
      Aot({MemRecord(0x40, 100), OsRecord(0x10, 3, 5), MemRecord(0x80, 50), MemRecord(0x40, 7)});
  SetStream(kApp1, kInventory, stream);
  OpenReport();
  Request(BuildMemRequest, kCommandRpt, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(CloseReport(), "CN=App1.O=NYC ;MEM ;GT;;100\nCN=App1.O=NYC ;MEM ;GT;;7\n");
  EXPECT_EQ(Inventory(), ToHex(stream));
}

TEST_F(DispatchTest, RptWithoutStrictCompareReportsEveryRecordOfTheType) {
  SetStream(kApp1, kInventory,
            Aot({MemRecord(0x40, 100), OsRecord(0x10, 3, 5), MemRecord(0x80, 50)}));
  settings_.strictCompare = false;
  OpenReport();
  Request(BuildMemRequest, kCommandRpt, {"LT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(CloseReport(), "CN=App1.O=NYC ;MEM ;GT;;100\nCN=App1.O=NYC ;MEM ;GE;;50\n");
}

TEST_F(DispatchTest, RptWithoutSuchRecordsWritesNothing) {
  SetStream(kApp1, kInventory, Aot({OsRecord(0x10, 3, 5)}));
  settings_.strictCompare = false;
  OpenReport();
  Request(BuildMemRequest, kCommandRpt, {});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(CloseReport(), "");
}

TEST_F(DispatchTest, ChgOfOtherCategoryRewritesStreamUnchanged) {
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100)});
  SetStream(kApp1, kInventory, stream);
  Request(BuildMemRequest, kCommandChg, {"GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(stream));
}

TEST_F(DispatchTest, DumpGivesMissingStreamItsHeader) {
  settings_.streamAttributeName = kInventory;
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({})));
}

TEST_F(DispatchTest, DumpUnderZen7GivesMissingStreamHeaderAndGroup) {
  settings_.zen7Mode = true;
  settings_.debugLogging = true;
  settings_.streamAttributeName = kZenInventory;
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kZenInventory), ToHex(Aot({GroupRecord(2, 2)})));
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kTree));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("\nCN=App1.O=NYC length: 28\n  "));
  EXPECT_THAT(log, HasSubstr("\nRec: 0, Type: 45 , subtype: 2, length: 20, ;Group ;2 members"));
}

TEST_F(DispatchTest, DumpLeavesExistingStreamAsItIs) {
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100), OsRecord(0x40, 3, 5)});
  SetStream(kApp1, kInventory, stream);
  settings_.streamAttributeName = kInventory;
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(stream));
}

TEST_F(DispatchTest, RegKeyGivesEmptyCompanionStreamItsHeader) {
  settings_.debugLogging = true;
  Request(BuildRegKeyRequest, kCommandSet, {"HKLM\\Soft"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry),
            ToHex(Aot({Record(6, 1, Bytes().Int(0).Str("HKLM\\Soft"))})));
  EXPECT_EQ(StreamHex(kApp1, kRegistryAlways), ToHex(Aot({})));
  EXPECT_THAT(LogText(),
              HasSubstr("\nCreating App:Registry Settings Always because it does not exist\n"));
}

TEST_F(DispatchTest, RegKeyLeavesFilledCompanionStreamAlone) {
  std::vector<uint8_t> always = Aot({Record(6, 1, Bytes().Int(0).Str("Other"))});
  SetStream(kApp1, kRegistryAlways, always);
  Request(BuildRegKeyRequest, kCommandDel, {"HKLM\\Soft"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistryAlways), ToHex(always));
}

TEST_F(DispatchTest, StreamThatCannotBeOpenedLeavesObjectUnchanged) {
  Directory().SetInteger(kApp1, "App:Platform", 1);
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100)});
  SetStream(kApp1, kInventory, stream);
  Request(BuildMemRequest, kCommandSet, {"GT", "5"});
  Directory().FailNext("ReadStream", directory::kErrSystemFailure);
  EXPECT_FALSE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(stream));
}

TEST_F(DispatchTest, StreamThatCannotBeReadLeavesObjectUnchanged) {
  std::vector<uint8_t> stream = Aot({Record(6, 1, Bytes().Int(0).Str("Old"))});
  SetStream(kApp1, kRegistry, stream);
  TamperWith(kRegistry, [](directory::StreamDescriptor& descriptor) { descriptor.Close(); });
  Request(BuildRegKeyRequest, kCommandSet, {"New"});
  EXPECT_FALSE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry), ToHex(stream));
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kRegistryAlways));
}

TEST_F(DispatchTest, HeaderThatCannotBeWrittenLeavesStreamAndCompanionStillRuns) {
  TamperWith(kRegistry,
             [](directory::StreamDescriptor& descriptor) { descriptor.SetWriteLimitForTest(0); });
  Request(BuildRegKeyRequest, kCommandSet, {"New"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry), "");
  EXPECT_EQ(StreamHex(kApp1, kRegistryAlways), ToHex(Aot({})));
}

TEST_F(DispatchTest, WithoutLNothingIsLogged) {
  Directory().SetInteger(kApp1, "App:Platform", 1);
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100), OsRecord(0x40, 3, 5)}));
  SetStream(kApp1, kRegistry, Aot({}));
  SetStream(kApp1, kRegistryAlways, Aot({}));
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", "old")}));
  Request(BuildMemRequest, kCommandSet, {"GT", "5"});
  Dispatch(Ctx(), kApp1);
  Request(BuildOsRequest, kCommandDel, {"W2K", "GT"});
  Dispatch(Ctx(), kApp1);
  Request(BuildRegKeyRequest, kCommandSet, {"K"});
  Dispatch(Ctx(), kApp1);
  Request(BuildMacroRequest, kCommandChg, {"X", "old", "new"});
  DispatchChg(Ctx(), kApp1);
  settings_.currentRecord.reset();
  settings_.currentCategory = 0;
  settings_.streamAttributeName = kInventory;
  Dispatch(Ctx(), kApp1);
  EXPECT_EQ(LogText(), "<missing>");
}

TEST_F(DispatchTest, ChgMacroReplacesFirstOccurrenceAndMovesMacroToEnd) {
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", "C:\\old\\bin\\old"), mem}));
  settings_.debugLogging = true;
  Request(BuildMacroRequest, kCommandChg, {"X", "old", "newer"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({mem, MacroRecord("X", "C:\\newer\\bin\\old")})));
  EXPECT_THAT(LogText(),
              HasSubstr(std::string(kStamp) + "DispatchChg() Modifying object: CN=App1.O=NYC\n"));
}

TEST_F(DispatchTest, ChgMacroWithoutThatMacroLeavesStream) {
  std::vector<uint8_t> stream = Aot({MacroRecord("PATHEXT", "old"), MacroRecord("Y", "old")});
  SetStream(kApp1, kMacros, stream);
  Request(BuildMacroRequest, kCommandChg, {"PATH", "old", "new"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(stream));
}

TEST_F(DispatchTest, ChgMacroChangesEverySimilarMacroAndKeepsTheirOrder) {
  SetStream(kApp1, kMacros,
            Aot({MacroRecord("X", "old1"), MacroRecord("Y", "old"), MacroRecord("x", "2old"),
                 MacroRecord("X", "none")}));
  Request(BuildMacroRequest, kCommandChg, {"X", "old", "new"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({MacroRecord("Y", "old"), MacroRecord("X", "new1"), MacroRecord("x", "2new"),
                       MacroRecord("X", "none")})));
}

TEST_F(DispatchTest, ChgMacroThatWouldGrowPast255KeepsValueAndMovesToEnd) {
  std::string value = "a" + std::string(249, 'b');
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", value), mem}));
  Request(BuildMacroRequest, kCommandChg, {"X", "a", "0123456789"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({mem, MacroRecord("X", value)})));

  Request(BuildMacroRequest, kCommandChg, {"X", "a", "012345"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({mem, MacroRecord("X", "012345" + std::string(249, 'b'))})));
}

TEST_F(DispatchTest, ChgMacroKeepsValueBytesBehindAZeroByte) {
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", std::string("ab\0old", 6))}));
  Request(BuildMacroRequest, kCommandChg, {"X", "ab", "XYZ"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({MacroRecord("X", std::string("XYZ\0old", 7))})));
}

TEST_F(DispatchTest, ChgMacroOnEmptyStreamWritesHeaderOnlyEvenUnderZen7) {
  settings_.zen7Mode = true;
  Request(BuildMacroRequest, kCommandChg, {"X", "a", "b"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({})));
}

TEST_F(DispatchTest, ParserRunsSearchWithDispatchOverMatchingObjects) {
  Directory().AddObject(kApp2);
  Directory().AddObject("CN=Other.O=NYC");
  const char* argv[] = {"quorbix", "O=NYC", "App*", "SET", "MEM", "GT", "100", "-s"};
  settings_.positionalCount = 7;
  settings_.searchScope = 2;
  settings_.currentCommand = kCommandSet;
  EXPECT_TRUE(ParseMem(Ctx(), 5, 8, argv));
  EXPECT_EQ(StreamHex(kApp1, kInventory), ToHex(Aot({MemRecord(0x40, 100)})));
  EXPECT_EQ(StreamHex(kApp2, kInventory), ToHex(Aot({MemRecord(0x40, 100)})));
  EXPECT_FALSE(Directory().HasAttribute("CN=Other.O=NYC", kInventory));
}

TEST_F(DispatchTest, ParserWithBadParameterRunsNoSearch) {
  const char* argv[] = {"quorbix", "O=NYC", "App*", "SET", "MEM", "XX"};
  settings_.positionalCount = 6;
  settings_.currentCommand = kCommandSet;
  EXPECT_FALSE(ParseMem(Ctx(), 5, 6, argv));
  EXPECT_EQ(console_.Out(), "\nUnknown compare token: XX");
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kInventory));
}

TEST_F(DispatchTest, ChgMacroParserUsesDispatchChg) {
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", "old"), mem}));
  const char* argv[] = {"quorbix", "O=NYC", "App*", "CHG", "MACRO", "X", "old", "new"};
  settings_.positionalCount = 8;
  settings_.currentCommand = kCommandChg;
  EXPECT_TRUE(ParseMacro(Ctx(), 5, 8, argv));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({mem, MacroRecord("X", "new")})));
}

struct SimilarCase {
  const char* name;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> current;
  bool expected;
  int32_t command = kCommandSet;
  bool strict = true;
};

std::vector<uint8_t> RegValue(std::string_view key, std::string_view name, std::string_view data) {
  return Record(5, 1, Bytes().Int(1).Int(2).Str(key).Str(name).Str(data));
}
std::vector<uint8_t> RegKeyReq(int32_t condition, std::string_view key) {
  return Record(36, 1, Bytes().Int(condition).Int(0).Int(1).Str(key));
}
std::vector<uint8_t> RegValueReq(std::string_view key, std::string_view name, std::string_view data) {
  return Record(36, 3, Bytes().Int(4).Int(0).Int(2).Str(key).Str(name).Str(data));
}
std::vector<uint8_t> Disk(int32_t compare, std::string_view name) {
  return Record(32, 1, Bytes().Int(compare).Int(0).Int(10).Str(name));
}

class IsSimilarTest : public testing::TestWithParam<SimilarCase> {};

TEST_P(IsSimilarTest, DecidesByTypeAndKeyFields) {
  const SimilarCase& c = GetParam();
  driver::RunSettings settings;
  settings.currentCommand = c.command;
  settings.strictCompare = c.strict;
  EXPECT_EQ(IsSimilar(settings, c.stored, c.current), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, IsSimilarTest,
    testing::Values(
        SimilarCase{"OtherType", MemRecord(0x40, 1), Record(33, 1, Bytes().Int(0x40).Int(0).Int(1)), false},
        SimilarCase{"OtherSubtype", Record(36, 1, Bytes().Int(1).Int(0).Int(1).Str("K")),
                    Record(36, 3, Bytes().Int(1).Int(0).Int(1).Str("K")), false},
        SimilarCase{"MemSameCompare", MemRecord(0x40, 1), MemRecord(0x40, 2), true},
        SimilarCase{"MemCompareLowByte", MemRecord(0x140, 1), MemRecord(0x40, 2), true},
        SimilarCase{"MemOtherCompare", MemRecord(0x10, 1), MemRecord(0x40, 1), false},
        SimilarCase{"MemOtherCompareRptLoose", MemRecord(0x10, 1), MemRecord(0x40, 1), true,
                    kCommandRpt, false},
        SimilarCase{"MemOtherCompareRptStrict", MemRecord(0x10, 1), MemRecord(0x40, 1), false,
                    kCommandRpt, true},
        SimilarCase{"LooseOnlyForRpt", MemRecord(0x10, 1), MemRecord(0x40, 1), false, kCommandDel,
                    false},
        SimilarCase{"OsSameOs", OsRecord(0x40, 3, 4), OsRecord(0x40, 3, 5), true},
        SimilarCase{"OsOtherOs", OsRecord(0x40, 2, 4), OsRecord(0x40, 3, 4), false},
        SimilarCase{"OsOtherCompare", OsRecord(0x20, 3, 4), OsRecord(0x40, 3, 4), false},
        SimilarCase{"DiskNameIgnoresCase", Disk(0x80, "c:\\Temp"), Disk(0x80, "C:\\TEMP"), true},
        SimilarCase{"DiskOtherName", Disk(0x80, "C:"), Disk(0x80, "D:"), false},
        SimilarCase{"DiskOtherCompare", Disk(0x40, "C:"), Disk(0x80, "C:"), false},
        SimilarCase{"CpuSameCompare", Record(33, 1, Bytes().Int(0x40).Int(0).Int(3)),
                    Record(33, 1, Bytes().Int(0x40).Int(0).Int(6)), true},
        SimilarCase{"MacroNameIgnoresCase", MacroRecord("path", "a"), MacroRecord("PATH", "b"), true},
        SimilarCase{"MacroPrefixStored", MacroRecord("PATH", "a"), MacroRecord("PATHEXT", "a"), false},
        SimilarCase{"MacroPrefixCurrent", MacroRecord("PATHEXT", "a"), MacroRecord("PATH", "a"), false},
        SimilarCase{"MacroCaseOnlyForLetters", MacroRecord("A[", "a"), MacroRecord("a{", "a"), false},
        SimilarCase{"MacroCommonZeroByteEnds", MacroRecord(std::string("A\0x", 3), "a"),
                    MacroRecord(std::string("a\0y", 3), "a"), true},
        SimilarCase{"MacroCutShort", Hex("0a000000 01000000 14000000 08000000 50415448"),
                    MacroRecord("PATH", ""), false},
        SimilarCase{"RegKeySame", Record(6, 1, Bytes().Int(0).Str("HKLM\\A")),
                    Record(6, 1, Bytes().Int(0).Str("hklm\\a")), true},
        SimilarCase{"RegKeyOther", Record(6, 1, Bytes().Int(0).Str("HKLM\\A")),
                    Record(6, 1, Bytes().Int(0).Str("HKLM\\B")), false},
        SimilarCase{"RegValueSameKeyAndName", RegValue("K", "Name", "1"), RegValue("k", "NAME", "22"), true},
        SimilarCase{"RegValueOtherName", RegValue("K", "Name", "1"), RegValue("K", "Other", "1"), false},
        SimilarCase{"RegValueOtherKey", RegValue("K1", "Name", "1"), RegValue("K2", "Name", "1"), false},
        SimilarCase{"EnvVarSameName", Record(35, 1, Bytes().Int(1).Int(0).Str("Path")),
                    Record(35, 1, Bytes().Int(0x10000002).Int(0).Str("PATH")), true},
        SimilarCase{"EnvVarOtherName", Record(35, 1, Bytes().Int(1).Int(0).Str("TMP")),
                    Record(35, 1, Bytes().Int(1).Int(0).Str("TEMP")), false},
        SimilarCase{"RegKeyReqSameKey", RegKeyReq(1, "HKLM\\A"), RegKeyReq(0x10000002, "hklm\\A"), true},
        SimilarCase{"RegKeyReqOtherKey", RegKeyReq(1, "HKLM\\A"), RegKeyReq(1, "HKLM\\B"), false},
        SimilarCase{"RegValueReqSameKeyAndName", RegValueReq("K", "N", "1"), RegValueReq("k", "n", "2"), true},
        SimilarCase{"RegValueReqOtherName", RegValueReq("K", "N1", "1"), RegValueReq("K", "N2", "1"), false},
        SimilarCase{"RegValueReqOtherKey", RegValueReq("K1", "N", "1"), RegValueReq("K2", "N", "1"), false},
        SimilarCase{"TerminalServerAlways", Record(44, 1, Bytes().Int(4).Int(0).Int(0)),
                    Record(44, 1, Bytes().Int(0x10000000).Int(0).Int(0)), true},
        SimilarCase{"GroupLogicNever", Record(2, 1, Bytes().Int(1).Int(2).Int(3)),
                    Record(2, 1, Bytes().Int(1).Int(2).Int(3)), false},
        SimilarCase{"UnknownTypeNever", Record(7, 1, Bytes()), Record(7, 1, Bytes()), false}),
    [](const testing::TestParamInfo<SimilarCase>& row) { return std::string(row.param.name); });

TEST(ReplaceTextTest, ReplacesFirstOccurrenceWithinCapacity) {
  struct {
    const char* text;
    size_t capacity;
    const char* oldText;
    const char* newText;
    const char* result;
    int returned;  // offset of the returned position, -1 for none
  } cases[] = {
      {"C:\\old\\bin\\old", 256, "old", "new", "C:\\new\\bin\\old", 6},
      {"abc", 256, "x", "y", "abc", 0},
      {"abc", 256, "", "X", "Xabc", 1},
      {"abab", 256, "ab", "", "ab", 0},
      {"abcd", 7, "b", "XYZ", "aXYZcd", 4},
      {"abcd", 6, "b", "XYZ", "abcd", -1},
      {"abcd", 5, "abcd", "wxyz", "wxyz", 4},
  };
  for (const auto& c : cases) {
    char buffer[256] = {};
    std::strcpy(buffer, c.text);
    char* end = ReplaceText(buffer, c.capacity, c.oldText, c.newText);
    EXPECT_STREQ(buffer, c.result) << c.text << " " << c.oldText;
    EXPECT_EQ(end == nullptr ? -1 : static_cast<int>(end - buffer), c.returned) << c.text;
  }
}

}  // namespace
}  // namespace quorbix::editing
