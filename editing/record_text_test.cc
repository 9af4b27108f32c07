/*
 * Tests the three text renderings against records assembled byte by byte. DescribeRecord is
 * checked case by case for each record type, HexDump for its line layout and cap, and ListRecords
 * for streams that are whole, cut short or damaged. RecordBuilder lays down the 12-byte header
 * (type, subtype, length) and appends fields. Stream puts the 8-byte file header in front, and Cut
 * keeps a prefix. Dump and List gather every piece their sink receives into one string, so whole
 * outputs can be compared. The shared records kMem, kOs, kGroup, kMacro and kDisk serve as
 * complete inputs and as material to cut or damage.
 */
#include "editing/record_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "requirements/byte_codec.h"

namespace quorbix::editing {
namespace {

using Bytes = std::vector<uint8_t>;
using requirements::AppendCountedBytes;
using requirements::AppendCountedString;
using requirements::AppendInt32;

// Builds a record field by field; Done() fills in the length.
class RecordBuilder {
 public:
  // The length slot at offset 8 starts as 0 and is filled only by Done(), so any number of fields
  // can be appended first.
  RecordBuilder(int32_t type, int32_t subtype) {
    AppendInt32(bytes_, type);
    AppendInt32(bytes_, subtype);
    AppendInt32(bytes_, 0);
  }
  RecordBuilder& Int(int32_t value) {
    AppendInt32(bytes_, value);
    return *this;
  }
  RecordBuilder& Text(std::string_view text) {
    AppendCountedString(bytes_, text);
    return *this;
  }
  RecordBuilder& Data(const Bytes& data) {
    AppendCountedBytes(bytes_, data);
    return *this;
  }
  // Returns a copy with offset 8 set to the byte count so far, e.g. 12 + 4 + 4 + 4 = 24 for kMem.
  // bytes_ keeps its zero length, so Done() can be called again after more fields.
  Bytes Done() {
    Bytes out = bytes_;
    requirements::WriteInt32(out, 8, static_cast<int32_t>(out.size()));
    return out;
  }

 private:
  Bytes bytes_;
};

// Records follow the eight header bytes directly, so the first record starts at offset 8, where
// ListRecords begins.
Bytes Stream(std::initializer_list<Bytes> records) {
  Bytes out = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Keeps the first size bytes; size must not exceed bytes.size(), since the iterator arithmetic is
// unchecked.
Bytes Cut(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// Joins the two texts with one space, the shape ReportWriter puts after the object name, so empty
// fields still leave their separators visible in the expected strings.
std::string Texts(std::span<const uint8_t> record) {
  RecordTexts texts = DescribeRecord(record);
  return texts.category + " " + texts.detail;
}

std::string Dump(std::span<const uint8_t> bytes) {
  std::string out;
  HexDump(bytes, [&out](std::string_view text) { out.append(text); });
  return out;
}

std::string List(std::span<const uint8_t> stream) {
  std::string out;
  ListRecords(stream, [&out](std::string_view text) { out.append(text); });
  return out;
}

// Sizes: kMem is 12 + 3 × 4 = 24 bytes and kOs is 36. kGroup is 20 and kMacro 30 (see
// MacroRecordLayout). kDisk is 12 + 3 × 4 + 4 + 12 = 40, the 12 being the name's bytes. 0x80 reads
// as GE and 0x10 as LT.
const Bytes kMem = RecordBuilder(31, 1).Int(0x80).Int(0).Int(100).Done();
const Bytes kOs = RecordBuilder(30, 1).Int(0x10).Int(0).Int(3).Int(5).Int(1).Int(0).Done();
const Bytes kGroup = RecordBuilder(45, 2).Int(2).Int(0).Done();
const Bytes kMacro = RecordBuilder(10, 1).Text("WINDIR").Text("C:\\A").Done();
const Bytes kDisk =
    RecordBuilder(32, 1).Int(0x80).Int(0).Int(300).Text("%*WINSYSDIR%").Done();

// Compare and logic codes are chosen by their low byte: 0x140 reads as GT like 0x40, and 0x1FF
// shows as FF, while amounts such as 300 are written whole. Hex numbers are uppercase with no
// leading zeros, and a negative value shows all 32 bits (-2 as FFFFFFFE).
TEST(DescribeRecordTest, EveryRecordType) {
  // With a count of 300, only the count's low byte, 300 & 0xFF = 44, decides how many of these
  // bytes are shown.
  Bytes longName(300, 'n');
  struct Case {
    const char* name;
    Bytes record;
    std::string category;
    std::string detail;
  } cases[] = {
      {"group logic", RecordBuilder(2, 9).Int(0x1FF).Int(0x10).Int(0xAB).Done(),
       ";Group stuff", ";Logic FF, First: 10, second: AB "},
      {"registry value with data",
       RecordBuilder(5, 1).Int(1).Int(2).Text("Software\\X").Text("Path").Text("abc").Done(),
       ";Registry value", ";Software\\X;Path"},
      {"registry value without data",
       RecordBuilder(5, 2).Int(0).Int(2).Text("Software\\X").Text("Path").Done(),
       ";Registry value", ";Software\\X;Path"},
      {"registry key", RecordBuilder(6, 1).Int(0).Text("HKLM\\Soft").Done(), ";Registry key",
       ";HKLM\\Soft"},
      {"macro", kMacro, ";Macro", ";WINDIR;C:\\A"},
      {"os", kOs, ";OS", ";LT;W2K;5;1;0;0"},
      {"os without version",
       RecordBuilder(30, 1).Int(0x80).Int(7).Int(2).Int(-1).Int(-1).Int(-1).Done(), ";OS",
       ";GE;W9X;-1;-1;-1;7"},
      {"os unknown codes", RecordBuilder(30, 1).Int(0x41).Int(0).Int(9).Int(1).Int(2).Int(3).Done(),
       ";OS", ";Unknown;Unknown;1;2;3;0"},
      {"memory", kMem, ";MEM", ";GE;;100"},
      {"memory amount shown whole", RecordBuilder(31, 1).Int(0x140).Int(0).Int(300).Done(), ";MEM",
       ";GT;;300"},
      {"disk", kDisk, ";Disk", ";%*WINSYSDIR%;GE;300"},
      {"cpu", RecordBuilder(33, 1).Int(0x10).Int(0).Int(6).Done(), ";CPU", ";LT;PIII"},
      {"cpu not in the table", RecordBuilder(33, 1).Int(0x40).Int(0).Int(-1).Done(), ";CPU",
       ";GT;Unknown"},
      {"environment variable",
       RecordBuilder(35, 1).Int(0x10000001).Int(0).Text("PATH").Done(),
       ";Environment var req", ";PATH;10000001;0;4"},
      {"registry key requirement",
       RecordBuilder(36, 1).Int(2).Int(0).Int(1).Text("HKLM\\X").Done(), ";Registry key req",
       ";HKLM\\X;2;0;1"},
      {"registry value requirement",
       RecordBuilder(36, 3).Int(0x80).Int(0).Int(4).Text("HKLM\\Y").Text("Ver").Data({5, 0, 0, 0})
           .Done(),
       ";Registry key req", ";HKLM\\Y;80;0;4"},
      {"registry requirement negative word",
       RecordBuilder(36, 1).Int(-2).Int(0).Int(1).Text("K").Done(), ";Registry key req",
       ";K;FFFFFFFE;0;1"},
      {"terminal server, show flag not visible",
       RecordBuilder(44, 1).Int(0x10000004).Int(0).Int(0).Done(), ";Terminal Server", ";4"},
      {"terminal server off", RecordBuilder(44, 1).Int(0x10000000).Int(0).Int(0).Done(),
       ";Terminal Server", ";0"},
      {"requirement group", RecordBuilder(45, 2).Int(10).Int(0).Done(), ";Group", ";A members"},
      {"inventory tree group", RecordBuilder(45, 1).Int(0x1FF).Int(0).Done(), ";Group",
       ";FF members"},
      {"unknown type", RecordBuilder(7, 1).Int(1).Done(), ";Unknown 7", ";"},
      {"negative type", RecordBuilder(-1, 1).Done(), ";Unknown FFFFFFFF", ";"},
      {"type 0", RecordBuilder(0, 0).Done(), ";Unknown 0", ";"},
      {"subtype not looked at", RecordBuilder(31, 9).Int(0x04).Int(0).Int(1).Done(), ";MEM",
       ";EQ;;1"},
      {"string shown to its first zero byte",
       RecordBuilder(6, 1).Int(0).Text(std::string("AB\0CD", 5)).Done(), ";Registry key", ";AB"},
      {"count above 255 shows its low byte",
       RecordBuilder(6, 1).Int(0).Data(Bytes(longName.begin(), longName.end())).Done(),
       ";Registry key", ";" + std::string(44, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a whole record, so the span ends exactly at the record's length.
    RecordTexts texts = DescribeRecord(c.record);
    EXPECT_EQ(c.category, texts.category);
    EXPECT_EQ(c.detail, texts.detail);
  }
}

TEST(DescribeRecordTest, MacroRecordLayout) {
  // Little-endian ints: type 10, subtype 1, then length 30 = 12 header + 4 + 6 for WINDIR + 4 + 4
  // for C:\A. A counted string is a 4-byte count followed by its bytes, with no terminating zero.
  Bytes expected = {10, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 0, 6, 0, 0, 0, 'W', 'I', 'N', 'D',
                    'I', 'R', 4, 0, 0, 0, 'C', ':', '\\', 'A'};
  EXPECT_EQ(expected, kMacro);
}

// A record cut short shows what is present; fields that are missing are
// empty, their separators stay.
TEST(DescribeRecordTest, CutRecordShowsWhatIsPresent) {
  // kMem offsets: type 0..3, subtype 4..7, length 8..11, compare 12..15, a second int 16..19,
  // amount 20..23. A cut below 4 leaves no type, so the category is ";Unknown " with no number; a
  // cut at 16 shows GE, and the amount appears only at 24.
  struct Case {
    const Bytes* record;
    size_t cut;
    std::string texts;
  } cases[] = {
      {&kMem, 0, ";Unknown  ;"},     {&kMem, 3, ";Unknown  ;"},
      {&kMem, 4, ";MEM ;;;"},        {&kMem, 12, ";MEM ;;;"},
      {&kMem, 16, ";MEM ;GE;;"},     {&kMem, 23, ";MEM ;GE;;"},
      {&kMem, 24, ";MEM ;GE;;100"},  {&kOs, 27, ";OS ;LT;W2K;;;;0"},
      {&kMacro, 12, ";Macro ;;"},    {&kMacro, 15, ";Macro ;;"},
      {&kMacro, 19, ";Macro ;WIN;"}, {&kMacro, 25, ";Macro ;WINDIR;"},
      {&kMacro, 28, ";Macro ;WINDIR;C:"},
      {&kDisk, 30, ";Disk ;%*;GE;300"},
  };
  // kMacro has its name count at 12..15 and WINDIR at 16..21, so a cut at 19 shows the three bytes
  // present, WIN. The value count is at 22..25, so a cut at 28 shows the two value bytes present,
  // C:. kDisk at 30 likewise shows two name bytes.
  for (const Case& c : cases) {
    // The trace shows the texts of the uncut record next to the cut point, so a failing case can
    // be told apart at once.
    SCOPED_TRACE(testing::Message() << Texts(*c.record) << " cut at " << c.cut);
    EXPECT_EQ(c.texts, Texts(Cut(*c.record, c.cut)));
  }
}

TEST(DescribeRecordTest, ReadsStopAtTheRecordsOwnLength) {
  // The key count claims 20 bytes but the record ends after 4 of them; the
  // bytes behind belong to the next record.
  Bytes key = RecordBuilder(6, 1).Int(0).Int(20).Done();
  // Appending after Done() leaves a stale length, so it is rewritten: 12 + 4 + 4 + 4 = 24, while
  // the count still asks for 20.
  key.insert(key.end(), {'H', 'K', 'L', 'M'});
  requirements::WriteInt32(key, 8, static_cast<int32_t>(key.size()));
  // kMem follows directly, so the span runs on past the key record; only its length field keeps
  // those bytes out of the key name.
  Bytes stream = key;
  stream.insert(stream.end(), kMem.begin(), kMem.end());
  EXPECT_EQ(";Registry key ;HKLM", Texts(stream));

  // A length field below 12 leaves the record no payload.
  Bytes zeroLength = kMem;
  // Type and subtype at 0..7 are still read, so the category is MEM while every detail field comes
  // out empty.
  requirements::WriteInt32(zeroLength, 8, 0);
  EXPECT_EQ(";MEM ;;;", Texts(zeroLength));
}

// Each line is "\n  " plus " %02X" per byte, so the first hex pair follows three spaces. In a
// short line each missing byte is three spaces in the hex column and one in the text column: 8
// bytes leave 24 and 8, one byte leaves 45 and 15. Space and zero print as '.'; 0x21, 0x7E, 0x7F,
// 0xC8 and 0xFF appear as they are.
TEST(HexDumpTest, Lines) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"empty", {}, "\n"},
      {"file header, short line padded in both columns",
       {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'},
       "\n   41 4F 54 20 46 49 4C 45" + std::string(24, ' ') + " | AOT.FILE" +
           std::string(8, ' ') + "\n"},
      {"blank and zero show as dots",
       {0x20, 0x00, 0x21, 0x7E, 0x7F, 0xC8, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'},
       "\n   20 00 21 7E 7F C8 FF 61 62 63 64 65 66 67 68 69 | ..!~\x7F\xC8\xFF" "abcdefghi\n"},
      {"one byte", {0x01}, "\n   01" + std::string(45, ' ') + " | ." + std::string(15, ' ') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Dump(c.bytes));
  }
}

// 1280 = 80 × 16, so 1279 and 1280 bytes both fill 80 lines and any larger input is cut to the
// same 80. Zero bytes give no line, yet the closing '\n' still comes.
TEST(HexDumpTest, LineCountIsCappedAtEighty) {
  struct Case {
    size_t size;
    size_t lines;
  } cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {1279, 80}, {1280, 80},
               {1281, 80}, {5000, 80}};
  for (const Case& c : cases) {
    Bytes bytes(c.size, 'x');
    std::string dump = Dump(bytes);
    size_t lines = 0;
    // Counts "\n  " openings; the final lone '\n' has no two spaces after it and the 'x' bytes
    // cannot form one, so only line starts match.
    for (size_t at = dump.find("\n  "); at != std::string::npos; at = dump.find("\n  ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(c.lines, lines) << c.size << " bytes";
    EXPECT_EQ('\n', dump.back());
  }
}

TEST(ListRecordsTest, OneLinePerRecord) {
  // Type 0 with one payload int, 16 bytes. The list stops after this record, so a record placed
  // behind it never appears.
  Bytes zeroType = RecordBuilder(0, 0).Int(5).Done();
  Bytes shortRecord = kMem;
  // Length 11 is one below the header size: the record is listed once with empty detail fields,
  // then the walk ends.
  requirements::WriteInt32(shortRecord, 8, 11);
  // Unknown type 99 shows as hex 63. The 300-byte record is filled with 0x41 after its header, so
  // kMem must be found at 8 + 300 = 308, which proves the walk steps by the length field.
  Bytes big = RecordBuilder(99, 3).Done();
  big.resize(300, 0x41);
  requirements::WriteInt32(big, 8, 300);
  struct Case {
    const char* name;
    Bytes stream;
    std::string expected;
  } cases[] = {
      {"empty", {}, "\n"},
      {"shorter than the file header", {'A', 'O', 'T'}, "\n"},
      {"header only", Stream({}), "\n"},
      {"records",
       Stream({kGroup, kMem, kOs}),
       "\nRec: 0, Type: 45 , subtype: 2, length: 20, ;Group ;2 members"
       "\nRec: 1, Type: 31 , subtype: 1, length: 24, ;MEM ;GE;;100"
       "\nRec: 2, Type: 30 , subtype: 1, length: 36, ;OS ;LT;W2K;5;1;0;0\n"},
      {"300-byte record stepped over",
       Stream({big, kMem}),
       "\nRec: 0, Type: 99 , subtype: 3, length: 300, ;Unknown 63 ;"
       "\nRec: 1, Type: 31 , subtype: 1, length: 24, ;MEM ;GE;;100\n"},
      {"type 0 ends the list",
       Stream({kMem, zeroType, kOs}),
       "\nRec: 0, Type: 31 , subtype: 1, length: 24, ;MEM ;GE;;100"
       "\nRec: 1, Type: 0 , subtype: 0, length: 16, ;Unknown 0 ;\n"},
      {"length below 12 listed once",
       Stream({shortRecord, kOs}),
       "\nRec: 0, Type: 31 , subtype: 1, length: 11, ;MEM ;;;\n"},
      {"record cut by the end",
       Cut(Stream({kGroup, kMem}), 8 + 20 + 16),
       "\nRec: 0, Type: 45 , subtype: 2, length: 20, ;Group ;2 members"
       "\nRec: 1, Type: 31 , subtype: 1, length: 24, ;MEM ;GE;;\n"},
      {"header cut by the end",
       Cut(Stream({kGroup, kMem}), 8 + 20 + 6),
       "\nRec: 0, Type: 45 , subtype: 2, length: 20, ;Group ;2 members"
       "\nRec: 1, Type: 31 , subtype: 0, length: 0, ;MEM ;;;\n"},
  };
  // With 16 bytes, the cut kMem shows GE but not the amount. With only 6 bytes, type 31 is read
  // but the incomplete subtype and length print as 0. A record that has begun before the end is
  // listed, and the walk stops there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, List(c.stream));
  }
}

TEST(ListRecordsTest, DamagedLengthFieldListsTheRecordOnce) {
  struct Case {
    int32_t length;
    std::string texts;
  } cases[] = {{0, ";MEM ;;;"},
               {-1, ";MEM ;;;"},
               {11, ";MEM ;;;"},
               {INT32_MIN, ";MEM ;;;"},
               {0x7fffffff, ";MEM ;GE;;100"},
               {61, ";MEM ;GE;;100"}};
  for (const Case& c : cases) {
    Bytes stream = Stream({kGroup, kMem, kOs});
    // Offset 28 + 8 = 36 is kMem's length field: the file header and kGroup's 20 bytes put kMem at
    // 28. Zero, -1, 11 and INT32_MIN all fall below 12, so no payload is read. 0x7fffffff and 61
    // pass the stream's end, since kMem and kOs together take 24 + 36 = 60 bytes. kMem is then
    // listed once with full texts, and kOs is never reached.
    requirements::WriteInt32(stream, 28 + 8, c.length);
    EXPECT_EQ("\nRec: 0, Type: 45 , subtype: 2, length: 20, ;Group ;2 members"
              "\nRec: 1, Type: 31 , subtype: 1, length: " + std::to_string(c.length) + ", " +
                  c.texts + "\n",
              List(stream));
  }
}

// Every prefix of a valid stream, and every one-byte damage of it, is listed
// and described without reading outside it (checked by the sanitizer build).
TEST(ListRecordsTest, CutAtEveryLengthAndDamageEveryByte) {
  // Mixes ints, counted strings and counted bytes, so every prefix cuts through fields of each
  // kind somewhere.
  const Bytes records[] = {
      kGroup, kMacro, kDisk,
      RecordBuilder(5, 1).Int(1).Int(2).Text("K").Text("V").Text("D").Done(),
      RecordBuilder(36, 3).Int(4).Int(0).Int(4).Text("K").Text("V").Data({1, 0, 0, 0}).Done(),
      kOs, kMem};
  Bytes full = Stream({});
  // Holds each record's offset in full, used to predict the line count of every prefix.
  std::vector<size_t> starts;
  for (const Bytes& r : records) {
    starts.push_back(full.size());
    full.insert(full.end(), r.begin(), r.end());
  }
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    Bytes bytes = Cut(full, cut);
    size_t expectedLines = 0;
    // A record is listed once any byte of it lies before the cut: a cut at 9 lists kGroup alone,
    // and cuts up to 8 leave only the file header and no line.
    for (size_t start : starts) expectedLines += start < cut ? 1 : 0;
    std::string list = List(bytes);
    size_t lines = 0;
    for (size_t at = list.find("\nRec: "); at != std::string::npos;
         at = list.find("\nRec: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(expectedLines, lines);
    for (size_t start : starts) {
      // The texts are discarded; each started record is described on its cut bytes so that any
      // read outside them shows up in the sanitizer build.
      if (start < cut) DescribeRecord(std::span<const uint8_t>(bytes).subspan(start));
    }
  }
  for (size_t at = 0; at < full.size(); ++at) {
    // In a length field's top byte, 0x80 and 0xFF make the little-endian value negative and 0x7F
    // makes it huge. 0x00 can zero a type or a length, both of which end the walk.
    for (int value : {0x00, 0x7F, 0x80, 0xFF}) {
      Bytes damaged = full;
      damaged[at] = static_cast<uint8_t>(value);
      // The output always holds at least the closing '\n', so this passes whenever the call
      // returns; read bounds are left to the sanitizer build.
      EXPECT_FALSE(List(damaged).empty());
    }
  }
}

}  // namespace
}  // namespace quorbix::editing
