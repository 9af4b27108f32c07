/*
 * Runs IsSimilar over a table of stored and current record pairs, one parameterized instance per
 * row, each named after its name field. Every row defaults to SET with strict comparison, so only
 * rows setting RPT or turning strict off reach the loose path. The helpers build one record layout
 * each through the fixture's Record and Bytes, so rows vary only the fields that should or should
 * not count.
 */
#include "editing/similarity.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

struct SimilarCase {
  const char* name;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> current;
  bool expected;
  // Defaults stand for SET without -c.
  Command command = kCommandSet;
  bool strict = true;
};

// The ints 1 and 2 are fixed, so registry value rows differ only in key, name and data.
std::vector<uint8_t> RegValue(std::string_view key, std::string_view name, std::string_view data) {
  return Record(5, 1, Bytes().Int(1).Int(2).Str(key).Str(name).Str(data));
}
// Rows vary the leading condition word and the key string, showing which of the two decides.
std::vector<uint8_t> RegKeyReq(int32_t condition, std::string_view key) {
  return Record(36, 1, Bytes().Int(condition).Int(0).Int(1).Str(key));
}
// The ints 4, 0 and 2 are fixed; rows vary key, name and data.
std::vector<uint8_t> RegValueReq(std::string_view key, std::string_view name, std::string_view data) {
  return Record(36, 3, Bytes().Int(4).Int(0).Int(2).Str(key).Str(name).Str(data));
}
// The value 10 is fixed, so disk rows vary only the compare code and the name.
std::vector<uint8_t> Disk(int32_t compare, std::string_view name) {
  return Record(32, 1, Bytes().Int(compare).Int(0).Int(10).Str(name));
}

class IsSimilarTest : public testing::TestWithParam<SimilarCase> {};

TEST_P(IsSimilarTest, DecidesByTypeAndKeyFields) {
  const SimilarCase& c = GetParam();
  // A default Request; only the command and strictCompare come from the row.
  Request request;
  request.command = c.command;
  request.switches.strictCompare = c.strict;
  // Stored record first, then current; the two macro prefix rows swap roles to check both
  // directions.
  EXPECT_EQ(IsSimilar(request, c.stored, c.current), c.expected);
}

// Rows vary one field at a time to show which fields are keys. For MEM and CPU the compare code
// counts and the amount does not, and 0x140 matches 0x40 by its low byte. Environment variables,
// registry keys and registry requirements match on strings alone, so their leading ints may
// differ. Name comparison folds only A-Z: '[' and '{' differ by 0x20 like a case pair, yet they do
// not match. Prefixes never match, in either order. Group, group logic and unknown types stay
// dissimilar even when identical.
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
        SimilarCase{"RegValueWithoutDataSameKeyAndName",
                    Record(5, 2, Bytes().Int(0).Int(2).Str("K").Str("N")),
                    Record(5, 2, Bytes().Int(0).Int(2).Str("k").Str("n")), true},
        SimilarCase{"RegistryRequirementOtherSubtypeByKeyOnly",
                    Record(36, 2, Bytes().Int(4).Int(0).Int(2).Str("K").Str("N1")),
                    Record(36, 2, Bytes().Int(4).Int(0).Int(2).Str("k").Str("N2")), true},
        SimilarCase{"TerminalServerAlways", Record(44, 1, Bytes().Int(4).Int(0).Int(0)),
                    Record(44, 1, Bytes().Int(0x10000000).Int(0).Int(0)), true},
        SimilarCase{"GroupLogicNever", Record(2, 1, Bytes().Int(1).Int(2).Int(3)),
                    Record(2, 1, Bytes().Int(1).Int(2).Int(3)), false},
        SimilarCase{"GroupNever", GroupRecord(2, 1), GroupRecord(2, 1), false},
        SimilarCase{"UnknownTypeNever", Record(7, 1, Bytes()), Record(7, 1, Bytes()), false}),
    [](const testing::TestParamInfo<SimilarCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quorbix::editing
