/*
 * Exercises Dispatch, DispatchChg, HandlerFor and ReplaceText on the HandlerTest fixture. Each
 * test stores streams and integers on an object and builds a request with Build or BuildDump. It
 * then runs a handler and compares the stored stream hex, the App:Platform integer, the report
 * text, the console and the log. Streams are assembled by Aot from the fixture's record builders,
 * so expectations read as record lists.
 */
#include "editing/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "directory/codes.h"
#include "directory/tool_attributes.h"
#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kPlatform = directory::kAttributePlatform;
constexpr std::string_view kInventory = directory::kAttributeInventory;
constexpr std::string_view kZenInventory = directory::kAttributeZenInventory;
constexpr std::string_view kTree = directory::kAttributeInventoryTree;
constexpr std::string_view kMacros = directory::kAttributeMacros;
constexpr std::string_view kRegistry = directory::kAttributeRegistrySettings;
constexpr std::string_view kRegistryAlways = directory::kAttributeRegistrySettingsAlways;
// The stamp the fixture's log puts in front of each entry, matched as a prefix of the expected log
// lines.
constexpr char kStamp[] = "2007.07.20 17:11 ";

// Four 32-bit words of an inventory-tree node, in hex. Expectations append it after the tree's
// header and Group record.
std::string Node(int32_t type, int32_t next, int32_t pointer) {
  return ToHex(Bytes().Int(type).Int(0).Int(next).Int(pointer).Get());
}

class DispatchTest : public HandlerTest {
 protected:
  // Hex of the object's plain inventory stream, which MEM and OS requests use without -6 or -7.
  std::string Inventory() { return StreamHex(kApp1, kInventory); }
};

// The object had no stream, so it is created. The dump logs length 8, the header just written
// before the record is added, and the record takes number 0.
TEST_F(DispatchTest, SetOnObjectWithoutStreamAddsAttributeAndRecord) {
  Switches().debugLogging = true;
  Build("MEM", kCommandSet, {"GT", "100"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 100)})));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(std::string(kStamp) + "Dispatch() Modifying object: CN=App1.O=NYC\n"));
  EXPECT_THAT(log, HasSubstr("\nCN=App1.O=NYC length: 8\n"));
  EXPECT_THAT(log, HasSubstr(std::string(kStamp) + "Dispatch() Added AOT Record as number 0\n"));
}

// Under -7 the new stream starts with a Group of 2 members. The record is added behind it as
// number 1 and the Group goes to 3. The tree gets its header, a Group and one node, and the plain
// inventory attribute is never created.
TEST_F(DispatchTest, SetUnderZen7StartsGroupCountsRecordAndExtendsTree) {
  Switches().zen7Mode = true;
  Switches().debugLogging = true;
  Build("MEM", kCommandSet, {"GT", "100"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kZenInventory),
            ToHex(Aot({GroupRecord(2, 3), MemRecord(0x40, 100)})));
  EXPECT_EQ(StreamHex(kApp1, kTree), ToHex(Aot({GroupRecord(1, 1)})) + Node(0, -1, 0));
  EXPECT_THAT(LogText(), HasSubstr("Dispatch() Added AOT Record as number 1\n"));
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kInventory));
}

// A -7 stream without a Group record: the add still happens and the tree is extended. Only the
// member count is skipped, and the log line says so.
TEST_F(DispatchTest, SetUnderZen7WithoutGroupRecordStillAddsAndExtendsTree) {
  Switches().zen7Mode = true;
  Switches().debugLogging = true;
  SetStream(kApp1, kZenInventory, Aot({MemRecord(0x10, 1)}));
  Build("MEM", kCommandSet, {"GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kZenInventory), ToHex(Aot({MemRecord(0x10, 1), MemRecord(0x40, 5)})));
  EXPECT_EQ(StreamHex(kApp1, kTree), ToHex(Aot({GroupRecord(1, 1)})) + Node(0, -1, -1));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("Displatch() Cannot find group object"));
  EXPECT_THAT(log, HasSubstr("Dispatch() Added AOT Record as number 0\n"));
}

// Only the first similar record (GT 100) is replaced; the OS record and the later GT 300 stay.
TEST_F(DispatchTest, SetReplacesFirstSimilarRecordInPlace) {
  std::vector<uint8_t> os = OsRecord(0x40, 3, 5);
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100), os, MemRecord(0x40, 300)}));
  Switches().debugLogging = true;
  Build("MEM", kCommandSet, {"GT", "200"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 200), os, MemRecord(0x40, 300)})));
  EXPECT_THAT(LogText(), HasSubstr("Dispatch() Replaced AOT Record\n"));
}

// With replaceSimilar off, a similar record is not replaced; the new one is appended behind it.
TEST_F(DispatchTest, SetWithoutReplaceAddsBehind) {
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100)}));
  Switches().replaceSimilar = false;
  Build("MEM", kCommandSet, {"GT", "200"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 100), MemRecord(0x40, 200)})));
}

// GT and LT are not similar, so the LT record is appended.
TEST_F(DispatchTest, SetOfDissimilarRecordAdds) {
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100)}));
  Build("MEM", kCommandSet, {"LT", "100"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({MemRecord(0x40, 100), MemRecord(0x10, 100)})));
}

// The two OS records differ in OS, so only the one matching the request's OS is replaced.
// App:Platform already holds a value, so no attribute is added.
TEST_F(DispatchTest, SetOsOverwritesOnlyTheRecordOfTheSameOs) {
  Directory().SetInteger(kApp1, kPlatform, 6);
  SetStream(kApp1, kInventory, Aot({OsRecord(0x40, 2, 4), OsRecord(0x40, 3, 4)}));
  Build("OS", kCommandSet, {"W2K", "GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({OsRecord(0x40, 2, 4), OsRecord(0x40, 3, 5)})));
}

// The names differ only in case yet are similar. The replacement takes the request's spelling and
// keeps the record's position whether it grows or shrinks, with the other records in place.
TEST_F(DispatchTest, SetOfSimilarRecordOfAnotherLengthReplacesItWhereItIs) {
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("PATH", "C:\\A"), mem, MacroRecord("TEMP", "x")}));
  Build("MACRO", kCommandSet, {"path", "C:\\Longer\\Value"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({MacroRecord("path", "C:\\Longer\\Value"), mem, MacroRecord("TEMP", "x")})));

  Build("MACRO", kCommandSet, {"PATH", "B"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({MacroRecord("PATH", "B"), mem, MacroRecord("TEMP", "x")})));
}

// The stored value matches key and name up to case, so it is replaced with the longer data and the
// request's spelling. The value of another name stays.
TEST_F(DispatchTest, SetRegistryValueWithOtherDataReplacesIt) {
  std::vector<uint8_t> other =
      Record(5, 1, Bytes().Int(1).Int(2).Str("Key").Str("Other").Str("abc"));
  SetStream(kApp1, kRegistry,
            Aot({Record(5, 1, Bytes().Int(1).Int(2).Str("Key").Str("Name").Str("abc")), other}));
  Build("REGVAL", kCommandSet, {"KEY", "name", "longer value"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry),
            ToHex(Aot({Record(5, 1, Bytes().Int(1).Int(2).Str("KEY").Str("name").Str("longer value")),
                       other})));
}

// One App:Platform case. An absent `stored` means the attribute does not exist; `expected` is the
// integer after one Dispatch.
struct PlatformCase {
  const char* name;
  std::optional<int32_t> stored;
  Command command;
  const char* os;
  bool zen7;
  int32_t expected;
};

class PlatformTest : public DispatchTest, public testing::WithParamInterface<PlatformCase> {};

TEST_P(PlatformTest, KeepsPlatformBits) {
  const PlatformCase& c = GetParam();
  if (c.stored) Directory().SetInteger(kApp1, kPlatform, *c.stored);
  Switches().zen7Mode = c.zen7;
  Build("OS", c.command, {c.os, "GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Directory().GetInteger(kApp1, kPlatform), c.expected);
}

// Worked values: SET on a missing attribute gives 4, because the value starts at 0 and W2K's bit
// is 4; 1 | 2 = 3; 3 & ~2 = 1; under -7 DEL still clears, 7 -> 6; DEL on a missing attribute
// writes 0 over the added 2; RPT leaves the added 2; CHG writes nothing, so 5 stays.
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
  Directory().SetInteger(kApp1, kPlatform, 1);
  Build("OS", kCommandSet, {"W2K", "GT", "5"});
  // The stream is read first: once missing, once after it was added.
  Directory().FailNext("ReadAttribute", directory::kSuccess, 2);
  // The third read, App:Platform's, fails with a transport error. The integer stays 1, while the
  // record is still stored.
  Directory().FailNext("ReadAttribute", directory::kErrTransportFailure);
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Directory().GetInteger(kApp1, kPlatform), 1);
  EXPECT_EQ(Inventory(), ToHex(Aot({OsRecord(0x40, 3, 5)})));
}

// SET of OS with a missing attribute logs the addition; the entry's text starts with a newline
// after the function name.
TEST_F(DispatchTest, PlatformAdditionIsLoggedWithL) {
  Switches().debugLogging = true;
  Build("OS", kCommandSet, {"W2K", "GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_THAT(LogText(), HasSubstr(std::string(kStamp) + "Dispatch() \nAdding App:Platform\n"));
}

// Every GT MEM record is removed wherever it lies; the OS record and the LT MEM record stay in
// their order.
TEST_F(DispatchTest, DelRemovesEverySimilarRecordAndCutsTheStream) {
  std::vector<uint8_t> os = OsRecord(0x40, 3, 5);
  SetStream(kApp1, kInventory,
            Aot({MemRecord(0x40, 100), MemRecord(0x40, 200), os, MemRecord(0x10, 5),
                 MemRecord(0x40, 7)}));
  Build("MEM", kCommandDel, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({os, MemRecord(0x10, 5)})));
}

// 600 GT records, with 200 LT records interleaved (each i divisible by 3), exercise the one-pass
// removal. The LT records must survive in order.
TEST_F(DispatchTest, DelOfManySimilarRecordsKeepsTheOthersInOrder) {
  std::vector<std::vector<uint8_t>> stored;
  std::vector<std::vector<uint8_t>> kept;
  for (int32_t i = 0; i < 600; ++i) {
    stored.push_back(MemRecord(0x40, i));
    if (i % 3 == 0) {
      stored.push_back(MemRecord(0x10, i));
      kept.push_back(stored.back());
    }
  }
  std::vector<uint8_t> stream = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
  std::vector<uint8_t> expected = stream;
  for (const auto& record : stored) stream.insert(stream.end(), record.begin(), record.end());
  for (const auto& record : kept) expected.insert(expected.end(), record.begin(), record.end());
  SetStream(kApp1, kInventory, stream);
  Build("MEM", kCommandDel, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(expected));
}

// Each damaged stream must come back byte for byte, with App:Platform still 4 and only the error
// line on standard error. The unchanged platform shows that the damage check comes before
// UpdatePlatform.
TEST_F(DispatchTest, DamagedStreamIsLeftAsItIsUnderSetAndChg) {
  const std::vector<uint8_t> mem = MemRecord(0x40, 100);
  const std::vector<uint8_t> macro = MacroRecord("X", "old");
  auto withTail = [](std::vector<uint8_t> stream, std::vector<uint8_t> tail) {
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
  };
  std::vector<uint8_t> shortRecord = mem;
  shortRecord[8] = 8;  // a length below the header's
  std::vector<uint8_t> longRecord = mem;
  longRecord[8] = 200;  // runs past the end
  struct Case {
    const char* name;
    std::string_view attribute;
    std::vector<uint8_t> stream;
  } cases[] = {
      {"length below the header", kInventory, Aot({shortRecord, MemRecord(0x10, 5)})},
      {"record past the end", kInventory, Aot({MemRecord(0x10, 5), longRecord})},
      {"cut record header", kInventory, withTail(Aot({MemRecord(0x10, 5)}), {31, 0, 0, 0, 1})},
      {"cut file header", kInventory, {'A', 'O', 'T'}},
      {"macros, record past the end", kMacros, withTail(Aot({macro}), {10, 0, 0, 0, 1, 0, 0, 0, 99, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.Clear();
    directory::MemoryBackend& directory = Directory();
    directory.SetInteger(kApp1, kPlatform, 4);
    SetStream(kApp1, c.attribute, c.stream);
    bool done = false;
    if (c.attribute == kMacros) {
      Build("MACRO", kCommandChg, {"X", "old", "new"});
      done = DispatchChg(Ctx(), kApp1);
    } else {
      Build("OS", kCommandSet, {"W2K", "GT", "5"});
      done = Dispatch(Ctx(), kApp1);
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(StreamHex(kApp1, c.attribute), ToHex(c.stream));
    EXPECT_EQ(directory.GetInteger(kApp1, kPlatform), 4);
    EXPECT_EQ(console_.Err(), "CN=App1.O=NYC: the records of " + std::string(c.attribute) +
                                  " do not run cleanly to its end; the object is left as it is\n");
    EXPECT_EQ(console_.Out(), "");
  }
}

// RPT and DEL are not checked for damage. The report lists the GT record, DEL removes it, and the
// five-byte tail stays after the kept record, with nothing on standard error.
TEST_F(DispatchTest, DamagedStreamStillTakesDelAndRpt) {
  std::vector<uint8_t> tail = {31, 0, 0, 0, 1};
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100), MemRecord(0x10, 5)});
  stream.insert(stream.end(), tail.begin(), tail.end());
  SetStream(kApp1, kInventory, stream);
  Build("MEM", kCommandRpt, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(report_, "CN=App1.O=NYC ;MEM ;GT;;100\n");
  Build("MEM", kCommandDel, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  std::vector<uint8_t> expected = Aot({MemRecord(0x10, 5)});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Inventory(), ToHex(expected));
  EXPECT_EQ(console_.Err(), "");
}

// Control characters in the object name and in macro texts appear as \xHH in both the report and
// the log; the raw escape sequence never reaches the log.
TEST_F(DispatchTest, ControlCharactersInNamesAndTextsAreEscapedInReportAndLog) {
  const std::string name = "CN=Evil\n\x1B[2J.O=NYC";
  Directory().AddObject(name);
  SetStream(name, kMacros, Aot({MacroRecord("X", "a\rb\x7F")}));
  Switches().debugLogging = true;
  Build("MACRO", kCommandRpt, {"X", "v"});
  EXPECT_TRUE(Dispatch(Ctx(), name));
  EXPECT_EQ(report_, "CN=Evil\\x0A\\x1B[2J.O=NYC ;Macro ;X;a\\x0Db\\x7F\n");
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("Dispatch() Modifying object: CN=Evil\\x0A\\x1B[2J.O=NYC\n"));
  EXPECT_THAT(log, HasSubstr("\nCN=Evil\\x0A\\x1B[2J.O=NYC length: "));
  EXPECT_THAT(log, HasSubstr(";Macro ;X;a\\x0Db\\x7F"));
  EXPECT_THAT(log, Not(HasSubstr("\x1B[2J")));
}

// Under -6 or -7, DEL leaves similar records in place and still succeeds.
TEST_F(DispatchTest, DelUnderZen6OrZen7RemovesNothing) {
  for (bool zen7 : {false, true}) {
    std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100)});
    SetStream(kApp1, kZenInventory, stream);
    Switches().zen6Mode = !zen7;
    Switches().zen7Mode = zen7;
    Build("MEM", kCommandDel, {"GT"});
    EXPECT_TRUE(Dispatch(Ctx(), kApp1));
    EXPECT_EQ(StreamHex(kApp1, kZenInventory), ToHex(stream));
  }
}

// Strict comparison reports only the GT MEM records. The OS record and the GE record are skipped,
// and the stream is left as it was.
TEST_F(DispatchTest, RptReportsSimilarRecordsOnly) {
  std::vector<uint8_t> stream =
      Aot({MemRecord(0x40, 100), OsRecord(0x10, 3, 5), MemRecord(0x80, 50), MemRecord(0x40, 7)});
  SetStream(kApp1, kInventory, stream);
  Build("MEM", kCommandRpt, {"GT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(report_, "CN=App1.O=NYC ;MEM ;GT;;100\nCN=App1.O=NYC ;MEM ;GT;;7\n");
  EXPECT_EQ(Inventory(), ToHex(stream));
}

// With strictCompare off, an LT request matches every MEM record whatever its comparison, but
// still not the OS record.
TEST_F(DispatchTest, RptWithoutStrictCompareReportsEveryRecordOfTheType) {
  SetStream(kApp1, kInventory,
            Aot({MemRecord(0x40, 100), OsRecord(0x10, 3, 5), MemRecord(0x80, 50)}));
  Switches().strictCompare = false;
  Build("MEM", kCommandRpt, {"LT"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(report_, "CN=App1.O=NYC ;MEM ;GT;;100\nCN=App1.O=NYC ;MEM ;GE;;50\n");
}

// With no record of the type, the report stays empty.
TEST_F(DispatchTest, RptWithoutSuchRecordsWritesNothing) {
  SetStream(kApp1, kInventory, Aot({OsRecord(0x10, 3, 5)}));
  Switches().strictCompare = false;
  Build("MEM", kCommandRpt, {});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(report_, "");
}

// CHG of MEM goes to Dispatch, which writes the stream back without changing it.
TEST_F(DispatchTest, ChgOfOtherCategoryRewritesStreamUnchanged) {
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100)});
  SetStream(kApp1, kInventory, stream);
  Build("MEM", kCommandChg, {"GT", "5"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(stream));
}

// DUMP on a missing stream leaves just the header.
TEST_F(DispatchTest, DumpGivesMissingStreamItsHeader) {
  BuildDump();
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(Aot({})));
}

// -7 DUMP gives the new stream its Group of 2 members, logged at 28 bytes (8 of header plus 20 of
// Group). It leaves the tree alone, since the tree only grows when a record is added.
TEST_F(DispatchTest, DumpUnderZen7GivesMissingStreamHeaderAndGroup) {
  Switches().zen7Mode = true;
  Switches().debugLogging = true;
  BuildDump();
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kZenInventory), ToHex(Aot({GroupRecord(2, 2)})));
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kTree));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("\nCN=App1.O=NYC length: 28\n  "));
  EXPECT_THAT(log, HasSubstr("\nRec: 0, Type: 45 , subtype: 2, length: 20, ;Group ;2 members"));
}

// DUMP leaves an existing stream unchanged.
TEST_F(DispatchTest, DumpLeavesExistingStreamAsItIs) {
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100), OsRecord(0x40, 3, 5)});
  SetStream(kApp1, kInventory, stream);
  BuildDump();
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(stream));
}

// REGKEY adds its record to App:Registry Settings and creates the Always companion with a header,
// logging the creation.
TEST_F(DispatchTest, RegKeyGivesEmptyCompanionStreamItsHeader) {
  Switches().debugLogging = true;
  Build("REGKEY", kCommandSet, {"HKLM\\Soft"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry),
            ToHex(Aot({Record(6, 1, Bytes().Int(0).Str("HKLM\\Soft"))})));
  EXPECT_EQ(StreamHex(kApp1, kRegistryAlways), ToHex(Aot({})));
  EXPECT_THAT(LogText(),
              HasSubstr("\nCreating App:Registry Settings Always because it does not exist\n"));
}

// A companion that already holds records is not touched.
TEST_F(DispatchTest, RegKeyLeavesFilledCompanionStreamAlone) {
  std::vector<uint8_t> always = Aot({Record(6, 1, Bytes().Int(0).Str("Other"))});
  SetStream(kApp1, kRegistryAlways, always);
  Build("REGKEY", kCommandDel, {"HKLM\\Soft"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistryAlways), ToHex(always));
}

// A failed stream read makes Dispatch return false, with the stored stream unchanged.
TEST_F(DispatchTest, StreamThatCannotBeOpenedLeavesObjectUnchanged) {
  Directory().SetInteger(kApp1, kPlatform, 1);
  std::vector<uint8_t> stream = Aot({MemRecord(0x40, 100)});
  SetStream(kApp1, kInventory, stream);
  Build("MEM", kCommandSet, {"GT", "5"});
  Directory().FailNext("ReadStream", directory::kErrSystemFailure);
  EXPECT_FALSE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(Inventory(), ToHex(stream));
}

TEST_F(DispatchTest, StreamThatCannotBeReadLeavesObjectUnchanged) {
  std::vector<uint8_t> stream = Aot({Record(6, 1, Bytes().Int(0).Str("Old"))});
  SetStream(kApp1, kRegistry, stream);
  // A closed descriptor is dropped by the open step, so the handler fails before the companion
  // step and the companion is never created.
  TamperWith(kRegistry, [](directory::StreamDescriptor& descriptor) { descriptor.Close(); });
  Build("REGKEY", kCommandSet, {"New"});
  EXPECT_FALSE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry), ToHex(stream));
  EXPECT_FALSE(Directory().HasAttribute(kApp1, kRegistryAlways));
}

TEST_F(DispatchTest, HeaderThatCannotBeWrittenLeavesStreamAndCompanionStillRuns) {
  // A write limit of 0 keeps the header from being written. The stream stays empty, but Dispatch
  // returns true and the companion still gets its header.
  TamperWith(kRegistry,
             [](directory::StreamDescriptor& descriptor) { descriptor.SetWriteLimitForTest(0); });
  Build("REGKEY", kCommandSet, {"New"});
  EXPECT_TRUE(Dispatch(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kRegistry), "");
  EXPECT_EQ(StreamHex(kApp1, kRegistryAlways), ToHex(Aot({})));
}

// Every handler path runs with debug logging off, and the log must stay at the fixture's
// "<missing>" text.
TEST_F(DispatchTest, WithoutLNothingIsLogged) {
  Directory().SetInteger(kApp1, kPlatform, 1);
  SetStream(kApp1, kInventory, Aot({MemRecord(0x40, 100), OsRecord(0x40, 3, 5)}));
  SetStream(kApp1, kRegistry, Aot({}));
  SetStream(kApp1, kRegistryAlways, Aot({}));
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", "old")}));
  Build("MEM", kCommandSet, {"GT", "5"});
  Dispatch(Ctx(), kApp1);
  Build("OS", kCommandDel, {"W2K", "GT"});
  Dispatch(Ctx(), kApp1);
  Build("REGKEY", kCommandSet, {"K"});
  Dispatch(Ctx(), kApp1);
  Build("MACRO", kCommandChg, {"X", "old", "new"});
  DispatchChg(Ctx(), kApp1);
  BuildDump();
  Dispatch(Ctx(), kApp1);
  EXPECT_EQ(LogText(), "<missing>");
}

// Only the first "old" is replaced, and the changed macro moves behind the MEM record.
TEST_F(DispatchTest, ChgMacroReplacesFirstOccurrenceAndMovesMacroToEnd) {
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", "C:\\old\\bin\\old"), mem}));
  Switches().debugLogging = true;
  Build("MACRO", kCommandChg, {"X", "old", "newer"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({mem, MacroRecord("X", "C:\\newer\\bin\\old")})));
  EXPECT_THAT(LogText(),
              HasSubstr(std::string(kStamp) + "DispatchChg() Modifying object: CN=App1.O=NYC\n"));
}

// PATH is not similar to PATHEXT, so no macro is changed and the stream stays as it was.
TEST_F(DispatchTest, ChgMacroWithoutThatMacroLeavesStream) {
  std::vector<uint8_t> stream = Aot({MacroRecord("PATHEXT", "old"), MacroRecord("Y", "old")});
  SetStream(kApp1, kMacros, stream);
  Build("MACRO", kCommandChg, {"PATH", "old", "new"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(stream));
}

// Similar macros are matched by name up to case. All three X macros move behind Y in their old
// order; the last is unchanged because its value has no "old".
TEST_F(DispatchTest, ChgMacroChangesEverySimilarMacroAndKeepsTheirOrder) {
  SetStream(kApp1, kMacros,
            Aot({MacroRecord("X", "old1"), MacroRecord("Y", "old"), MacroRecord("x", "2old"),
                 MacroRecord("X", "none")}));
  Build("MACRO", kCommandChg, {"X", "old", "new"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({MacroRecord("Y", "old"), MacroRecord("X", "new1"), MacroRecord("x", "2new"),
                       MacroRecord("X", "none")})));
}

// For the 250-character value, "a" -> 10 characters would give 259, so the value is kept, yet the
// macro still moves to the end. "a" -> 6 characters gives exactly 255 and is taken.
TEST_F(DispatchTest, ChgMacroThatWouldGrowPast255KeepsValueAndMovesToEnd) {
  std::string value = "a" + std::string(249, 'b');
  std::vector<uint8_t> mem = MemRecord(0x40, 1);
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", value), mem}));
  Build("MACRO", kCommandChg, {"X", "a", "0123456789"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({mem, MacroRecord("X", value)})));

  Build("MACRO", kCommandChg, {"X", "a", "012345"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros),
            ToHex(Aot({mem, MacroRecord("X", "012345" + std::string(249, 'b'))})));
}

// Only "ab", the text before the zero byte, is matched; the bytes behind it are kept after the new
// text.
TEST_F(DispatchTest, ChgMacroKeepsValueBytesBehindAZeroByte) {
  SetStream(kApp1, kMacros, Aot({MacroRecord("X", std::string("ab\0old", 6))}));
  Build("MACRO", kCommandChg, {"X", "ab", "XYZ"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({MacroRecord("X", std::string("XYZ\0old", 7))})));
}

// DispatchChg starts an empty stream with the header only, even under -7.
TEST_F(DispatchTest, ChgMacroOnEmptyStreamWritesHeaderOnlyEvenUnderZen7) {
  Switches().zen7Mode = true;
  Build("MACRO", kCommandChg, {"X", "a", "b"});
  EXPECT_TRUE(DispatchChg(Ctx(), kApp1));
  EXPECT_EQ(StreamHex(kApp1, kMacros), ToHex(Aot({})));
}

// Only CHG of MACRO reaches DispatchChg; every other pair, including CHG with no category, goes to
// Dispatch.
TEST(HandlerForTest, DispatchChgOnlyForChgOfACategoryWhoseValuesItEdits) {
  struct {
    Command command;
    Category category;
    ObjectHandler handler;
  } cases[] = {
      {kCommandChg, kCategoryMacro, DispatchChg}, {kCommandSet, kCategoryMacro, Dispatch},
      {kCommandRpt, kCategoryMacro, Dispatch},    {kCommandChg, kCategoryMem, Dispatch},
      {kCommandChg, kCategoryRegVal, Dispatch},   {kCommandDump, kCategoryNone, Dispatch},
      {kCommandChg, kCategoryNone, Dispatch},
  };
  for (const auto& c : cases) {
    Request request;
    request.command = c.command;
    request.category = c.category;
    EXPECT_EQ(HandlerFor(request), c.handler) << c.command << " " << c.category;
  }
}

// `returned` is the offset just after the inserted text. It is 0 when nothing is found or an empty
// text replaces at the start, 4 when "wxyz" exactly fills capacity 5 with its terminator, and -1
// when the result does not fit.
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
