/*
 * Table-driven tests of the byte codec: int32 reads and writes at in-range, edge and out-of-range
 * offsets, agreement of WriteInt32 with AppendInt32, the layout of appended counted data, and how
 * ReadCountedString shows the low byte of its count.
 */
#include "requirements/byte_codec.h"

#include <gtest/gtest.h>

namespace quorbix::requirements {
namespace {

// Narrows each int to a byte so that cases can be written as short brace lists.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Offsets INT64_MAX and INT64_MIN check that the range test cannot overflow. Offset 1 of a 5-byte
// area reads bytes 1 to 4 and yields 1.
TEST(ByteCodecTest, ReadInt32IsLittleEndianAndSigned) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t offset;
    std::optional<int32_t> expected;
  } cases[] = {
      {Bytes({0x64, 0, 0, 0}), 0, 100},
      {Bytes({0x78, 0x56, 0x34, 0x12}), 0, 0x12345678},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, -1},
      {Bytes({0, 0, 0, 0x80}), 0, INT32_MIN},
      {Bytes({0xFF, 0xFF, 0xFF, 0x7F}), 0, INT32_MAX},
      {Bytes({9, 1, 0, 0, 0}), 1, 1},
      {Bytes({1, 0, 0}), 0, std::nullopt},
      {Bytes({1, 0, 0, 0}), 1, std::nullopt},
      {Bytes({1, 0, 0, 0}), -1, std::nullopt},
      {Bytes({}), 0, std::nullopt},
      {Bytes({1, 0, 0, 0}), INT64_MAX, std::nullopt},
      {Bytes({1, 0, 0, 0}), INT64_MIN, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.bytes.size() << " offset " << c.offset);
    EXPECT_EQ(c.expected, ReadInt32(c.bytes, c.offset));
  }
}

TEST(ByteCodecTest, WriteInt32StaysInsideTheArea) {
  struct Case {
    size_t size;
    int64_t offset;
    bool written;
  } cases[] = {
      {4, 0, true}, {6, 2, true}, {6, 3, false}, {3, 0, false},
      {4, -1, false}, {0, 0, false}, {8, INT64_MAX - 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset);
    // Filling the area with 0xEE lets the comparison with before catch any byte that a rejected
    // write changed.
    std::vector<uint8_t> area(c.size, 0xEE);
    std::vector<uint8_t> before = area;
    EXPECT_EQ(c.written, WriteInt32(area, c.offset, -2));
    if (c.written) {
      EXPECT_EQ(-2, ReadInt32(area, c.offset));
    } else {
      EXPECT_EQ(before, area);
    }
  }
}

TEST(ByteCodecTest, WriteThenReadRoundTrips) {
  for (int32_t value : {0, 1, -1, 255, 256, 0x10000000, INT32_MIN, INT32_MAX}) {
    std::vector<uint8_t> area(4);
    ASSERT_TRUE(WriteInt32(area, 0, value));
    std::vector<uint8_t> appended;
    // Both encoders must yield the same four bytes for every value in the list.
    AppendInt32(appended, value);
    EXPECT_EQ(area, appended) << value;
    EXPECT_EQ(value, ReadInt32(area, 0));
  }
}

TEST(ByteCodecTest, AppendCountedStringAndBytes) {
  std::vector<uint8_t> out;
  AppendCountedString(out, "WINDIR");
  AppendCountedBytes(out, Bytes({0x0A, 0x1B}));
  AppendCountedString(out, "");
  // Each count is 4 little-endian bytes with no terminator or padding; the empty string adds only
  // its zero count.
  EXPECT_EQ(Bytes({6, 0, 0, 0, 'W', 'I', 'N', 'D', 'I', 'R', 2, 0, 0, 0, 0x0A, 0x1B,
                   0, 0, 0, 0}),
            out);
}

// Count 0x209 shows its low byte 9, cut to the 2 bytes present, and ends at 4 + 9 = 13. Count -1
// has low byte 255, so it ends at 4 + 255 = 259.
TEST(ByteCodecTest, ReadCountedStringShowsLowByteCutToWhatIsPresent) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t offset;
    bool found;
    int32_t storedCount;
    std::string text;
    int64_t endOffset;
  } cases[] = {
      {Bytes({3, 0, 0, 0, 'a', 'b', 'c', 'd'}), 0, true, 3, "abc", 7},
      {Bytes({0, 0, 0, 0}), 0, true, 0, "", 4},
      {Bytes({9, 2, 0, 0, 'x', 'y'}), 0, true, 0x209, "xy", 13},
      {Bytes({5, 0, 0, 0, 'a', 'b'}), 0, true, 5, "ab", 9},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 0, true, -1, "a", 259},
      {Bytes({'z', 2, 0, 0, 0, 'h', 'i'}), 1, true, 2, "hi", 7},
      {Bytes({2, 0, 0}), 0, false, 0, "", 0},
      {Bytes({2, 0, 0, 0}), -4, false, 0, "", 0},
      {Bytes({2, 0, 0, 0}), 1, false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.bytes.size() << " offset " << c.offset);
    std::optional<CountedString> counted = ReadCountedString(c.bytes, c.offset);
    ASSERT_EQ(c.found, counted.has_value());
    // The remaining fields of cases that expect nullopt are not compared.
    if (!counted) continue;
    EXPECT_EQ(c.offset, counted->countOffset);
    EXPECT_EQ(c.storedCount, counted->storedCount);
    EXPECT_EQ(c.text, counted->text);
    EXPECT_EQ(c.endOffset, counted->EndOffset());
  }
}

}  // namespace
}  // namespace quorbix::requirements
