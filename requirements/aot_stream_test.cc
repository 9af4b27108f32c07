/*
 * Tests AOTStream on hand-built streams. Record, Payload and Stream assemble little-endian bytes
 * with correct length fields, Load places them into a stream the way an owner does, and Valid
 * copies back the bytes up to `length`. The plain tests check each operation's results and its
 * refusals, including streams cut at every length, damaged length fields, and a `length` outside
 * the buffer, which must all leave the bytes untouched. The fixture tests read the process log
 * back from a temporary working directory and compare its exact text. Expected positions are sums
 * of record sizes, starting at 8 after the file header.
 */
#include "requirements/aot_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "requirements/byte_codec.h"

namespace quorbix::requirements {
namespace {

using Bytes = std::vector<uint8_t>;

// The length field is always payload size + 12, so every record built here is well formed; damaged
// fields are written afterwards with WriteInt32.
Bytes Record(int32_t type, int32_t subtype, const Bytes& payload) {
  Bytes out;
  AppendInt32(out, type);
  AppendInt32(out, subtype);
  AppendInt32(out, static_cast<int32_t>(payload.size()) + kRecordHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Each word takes 4 bytes, so a three-word payload gives a 24-byte record.
Bytes Payload(std::initializer_list<int32_t> words) {
  Bytes out;
  for (int32_t w : words) AppendInt32(out, w);
  return out;
}

// Starts with the 8 characters of kAotHeader, without a terminator.
Bytes Stream(std::initializer_list<Bytes> records) {
  Bytes out(kAotHeader, kAotHeader + kAotHeaderSize);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Loads `bytes` the way an owner does: Allocate, copy, set length. With no
// spare room the buffer ends exactly at the data, so any read past it is
// caught by the address sanitizer.
void Load(AOTStream& stream, const Bytes& bytes, size_t spare = 0) {
  // An ASSERT in a void helper only returns from Load; the calling test keeps running.
  ASSERT_TRUE(stream.Allocate(static_cast<int64_t>(bytes.size() + spare)));
  std::copy(bytes.begin(), bytes.end(), stream.buffer.begin());
  stream.length = static_cast<int32_t>(bytes.size());
}

Bytes Valid(const AOTStream& stream) {
  std::span<const uint8_t> bytes = stream.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// Payloads of 3, 3, 5, 3 and 2 words and 288 bytes give record sizes of 24, 24, 32, 24, 20 and
// 300.
const Bytes kMem = Record(31, 1, Payload({0x40, 0, 100}));            // 24 bytes
const Bytes kMem2 = Record(31, 1, Payload({0x80, 0, 64}));            // 24 bytes
const Bytes kDisk = Record(32, 1, Payload({0x80, 0, 300, 2, 0x4443}));  // 32 bytes
const Bytes kCpu = Record(33, 1, Payload({0x10, 0, 5}));              // 24 bytes
const Bytes kGroup = Record(45, 2, Payload({2, 0}));                  // 20 bytes
const Bytes kBig = Record(99, 7, Bytes(288, 0x5A));                   // 300 bytes

// Runs each test in its own working directory, so the process log opens a
// fresh quorbix.log there.
class AOTStreamLogTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "aot_stream_test.XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    directory_ = pattern;
    std::filesystem::current_path(directory_);
    base::ProcessLog().ResetForTest();
  }
  // The log is reset before the directory it writes into is removed.
  void TearDown() override {
    base::ProcessLog().ResetForTest();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  bool LogExists() const { return std::filesystem::exists(directory_ / "quorbix.log"); }

  // The log so far with the "YYYY.MM.DD HH:MM " stamps taken off.
  std::string Log() const {
    // Flushed first, so the file holds everything written so far.
    base::ProcessLog().Flush();
    std::ifstream in(directory_ / "quorbix.log", std::ios::binary);
    std::string result;
    std::string line;
    while (std::getline(in, line)) {
      // A stamp is 17 characters with separators at 4, 7, 10, 13 and 16. Lines without one, such
      // as the blank line after GetLast's result, are kept as they are.
      bool stamped = line.size() >= 17 && line[4] == '.' && line[7] == '.' &&
                     line[10] == ' ' && line[13] == ':' && line[16] == ' ';
      result += stamped ? line.substr(17) : line;
      result += '\n';
    }
    return result;
  }

  // Formats with %p like the code under test, so the text matches the logged address only while
  // the buffer has not been reallocated.
  static std::string Address(const AOTStream& stream, int32_t position) {
    char text[32];
    std::snprintf(text, sizeof text, "%p",
                  static_cast<const void*>(stream.buffer.data() + position));
    return text;
  }

  std::filesystem::path previous_;
  std::filesystem::path directory_;
};

TEST(AOTStreamTest, NewStreamIsEmpty) {
  AOTStream stream;
  EXPECT_TRUE(stream.buffer.empty());
  EXPECT_EQ(0, stream.length);
  EXPECT_TRUE(stream.Bytes().empty());
  EXPECT_EQ(kNoRecord, stream.Find(31, 1));
  EXPECT_EQ(0, stream.GetLast());
}

TEST(AOTStreamTest, AllocateGivesZeroBytesAndKeepsLength) {
  AOTStream stream;
  Load(stream, Stream({kMem}));
  // Allocate replaces the contents with zeros but keeps the old length of 32.
  ASSERT_TRUE(stream.Allocate(40));
  EXPECT_EQ(Bytes(40, 0), stream.buffer);
  EXPECT_EQ(32, stream.length);
  // A negative size is refused and the 40-byte buffer stays.
  EXPECT_FALSE(stream.Allocate(-1));
  EXPECT_EQ(40u, stream.buffer.size());
}

#if !defined(__SANITIZE_ADDRESS__)
// The address sanitizer ends the process on such a request instead of
// letting the allocation fail.
TEST(AOTStreamTest, AllocateFailureKeepsTheStream) {
  AOTStream stream;
  Bytes bytes = Stream({kMem});
  Load(stream, bytes);
  // A 2^52-byte request cannot be met, so the allocation throws and Allocate returns false.
  EXPECT_FALSE(stream.Allocate(int64_t{1} << 52));
  EXPECT_EQ(bytes, stream.buffer);
  EXPECT_EQ(32, stream.length);
}
#endif

TEST(AOTStreamTest, FindWalksFromStartAndStepsOverWholeRecords) {
  // Positions: mem 8, big 32, disk 332, mem2 364, cpu 388, end 412.
  AOTStream stream;
  Load(stream, Stream({kMem, kBig, kDisk, kMem2, kCpu}));
  ASSERT_EQ(412, stream.length);
  struct Case {
    int32_t type, subtype, start, expected;
  } cases[] = {
      {31, 1, kNoRecord, 8},   {31, 1, 8, 8},          {31, 1, 8 + 24, 364},
      {31, 1, 364, 364},       {31, 1, 364 + 24, kNoRecord},
      {33, 1, kNoRecord, 388}, {33, 1, 412, kNoRecord}, {33, 1, 5000, kNoRecord},
      {32, 1, kNoRecord, 332}, {99, 7, kNoRecord, 32},  {99, 8, kNoRecord, kNoRecord},
      {31, 2, kNoRecord, kNoRecord}, {44, 1, kNoRecord, kNoRecord},
      {31, 1, 0, 8},           {31, 1, -7, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, stream.Find(c.type, c.subtype, c.start))
        << c.type << "/" << c.subtype << " from " << c.start;
  }
}

TEST(AOTStreamTest, FindOnHeaderOnlyStream) {
  AOTStream stream;
  Load(stream, Stream({}));
  EXPECT_EQ(kNoRecord, stream.Find(31, 1));
  EXPECT_EQ(kNoRecord, stream.Find(0, 0));
}

TEST(AOTStreamTest, AddAppendsOneRecord) {
  AOTStream stream;
  // The 100 spare bytes are dropped by the first Add, whose new buffer is exactly 32 bytes.
  Load(stream, Stream({}), 100);
  Bytes mem(kMem.begin() + 12, kMem.end());
  ASSERT_TRUE(stream.Add(31, 1, 24, mem));
  EXPECT_EQ(32, stream.length);
  EXPECT_EQ(Stream({kMem}), Valid(stream));
  EXPECT_EQ(8, stream.Find(31, 1));

  Bytes mem2(kMem2.begin() + 12, kMem2.end());
  ASSERT_TRUE(stream.Add(31, 1, 24, mem2));
  EXPECT_EQ(Stream({kMem, kMem2}), Valid(stream));
  EXPECT_EQ(Valid(stream), stream.buffer) << "no spare capacity after Add";
}

TEST(AOTStreamTest, AddCopiesOnlyLengthMinusTwelvePayloadBytes) {
  AOTStream stream;
  Load(stream, Stream({}));
  // The payload has 16 bytes, but length 24 copies only 12, so the word 777 is not written.
  Bytes payload = Payload({0x40, 0, 100, 777});
  ASSERT_TRUE(stream.Add(31, 1, 24, payload));
  EXPECT_EQ(Stream({kMem}), Valid(stream));
}

TEST(AOTStreamTest, AddRefusesBadLengthOrShortPayload) {
  struct Case {
    int32_t length;
    size_t payloadSize;
  } cases[] = {{11, 0}, {0, 0}, {-1, 0}, {INT32_MIN, 0}, {24, 11}, {13, 0}};
  for (const Case& c : cases) {
    AOTStream stream;
    Bytes bytes = Stream({kMem});
    Load(stream, bytes);
    EXPECT_FALSE(stream.Add(31, 1, c.length, Bytes(c.payloadSize, 1))) << c.length;
    EXPECT_EQ(bytes, stream.buffer);
    EXPECT_EQ(32, stream.length);
  }
}

TEST(AOTStreamTest, AddBehindALengthPastTheBufferAppendsAtTheBufferEnd) {
  AOTStream stream;
  Load(stream, Stream({kMem}));
  // A length of 5000 past the 32-byte buffer is clamped to 32, so cpu goes at 32 and the new
  // length is 56.
  stream.length = 5000;
  ASSERT_TRUE(stream.Add(33, 1, 24, Bytes(kCpu.begin() + 12, kCpu.end())));
  EXPECT_EQ(56, stream.length);
  EXPECT_EQ(Stream({kMem, kCpu}), Valid(stream));
}

TEST(AOTStreamTest, DeleteMovesLaterRecordsDown) {
  struct Case {
    const char* name;
    int32_t position;
    Bytes expected;
  } cases[] = {
      {"first", 8, Stream({kDisk, kCpu})},
      {"middle", 32, Stream({kMem, kCpu})},
      {"last", 64, Stream({kMem, kDisk})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOTStream stream;
    Bytes bytes = Stream({kMem, kDisk, kCpu});
    Load(stream, bytes, 10);
    ASSERT_TRUE(stream.Delete(c.position));
    EXPECT_EQ(c.expected, Valid(stream));
    EXPECT_EQ(bytes.size() + 10, stream.buffer.size()) << "buffer is not shrunk";
  }
}

TEST(AOTStreamTest, DeleteRefusesPositionsThatAreNoRecord) {
  // 0 and 4 fall inside the file header, 88 is the end of the stream, and 89 and 1000 lie past it.
  for (int32_t position : {kNoRecord, -100, 0, 4, 88, 89, 1000}) {
    AOTStream stream;
    Bytes bytes = Stream({kMem, kDisk, kCpu});
    Load(stream, bytes);
    EXPECT_FALSE(stream.Delete(position)) << position;
    EXPECT_EQ(bytes, stream.buffer);
    EXPECT_EQ(88, stream.length);
  }
}

TEST(AOTStreamTest, DeleteThenFindFromTheSamePositionFindsTheSuccessor) {
  AOTStream stream;
  Load(stream, Stream({kMem, kMem2, kCpu}));
  int32_t first = stream.Find(31, 1);
  ASSERT_TRUE(stream.Delete(first));
  // After the Delete, mem2 has moved down to 8, so searching from the same position finds it
  // there.
  EXPECT_EQ(first, stream.Find(31, 1, first));
  ASSERT_TRUE(stream.Delete(first));
  EXPECT_EQ(kNoRecord, stream.Find(31, 1, first));
  EXPECT_EQ(Stream({kCpu}), Valid(stream));
}

TEST(AOTStreamTest, ReplaceOverwritesARecordOfTheSameShape) {
  AOTStream stream;
  Load(stream, Stream({kMem, kCpu}));
  ASSERT_TRUE(stream.Replace(8, 31, 1, 24, Bytes(kMem2.begin() + 12, kMem2.end())));
  EXPECT_EQ(Stream({kMem2, kCpu}), Valid(stream));
}

TEST(AOTStreamTest, ReplaceRefusesAnotherShapeAndChangesNothing) {
  Bytes payload28 = Payload({1, 2, 3, 4});
  struct Case {
    const char* name;
    int32_t position, type, subtype, length;
  } cases[] = {
      {"no record", kNoRecord, 31, 1, 24},
      {"longer record", 8, 31, 1, 28},
      {"shorter record", 8, 31, 1, 20},
      {"other type", 8, 33, 1, 24},
      {"other subtype", 8, 31, 2, 24},
      {"inside the header", 0, 31, 1, 24},
      {"not at a record", 12, 31, 1, 24},
      {"at the end", 56, 31, 1, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOTStream stream;
    Bytes bytes = Stream({kMem, kCpu});
    Load(stream, bytes);
    EXPECT_FALSE(stream.Replace(c.position, c.type, c.subtype, c.length, payload28));
    EXPECT_EQ(bytes, stream.buffer);
    EXPECT_EQ(56, stream.length);
  }
}

TEST(AOTStreamTest, ReplaceRefusesAShortPayload) {
  AOTStream stream;
  Bytes bytes = Stream({kMem});
  Load(stream, bytes);
  // Eleven bytes are one short of the 12 that length 24 requires.
  EXPECT_FALSE(stream.Replace(8, 31, 1, 24, Bytes(11, 0)));
  EXPECT_EQ(bytes, stream.buffer);
}

TEST(AOTStreamTest, ReplaceResizedKeepsThePlaceAndMovesTheRest) {
  Bytes disk40 = Record(32, 1, Payload({0x80, 0, 300, 10, 0x41414141, 0x42424242, 0x4343}));
  Bytes disk28 = Record(32, 1, Payload({0x80, 0, 300, 0}));
  Bytes disk32 = Record(32, 1, Payload({0x80, 0, 1, 2, 0x4242}));
  struct Case {
    const char* name;
    size_t spare;
    int32_t position;
    Bytes replacement;
    Bytes expected;
  } cases[] = {
      {"longer, reallocated", 0, 32, disk40, Stream({kMem, disk40, kCpu})},
      {"longer, in spare room", 50, 32, disk40, Stream({kMem, disk40, kCpu})},
      {"shorter", 0, 32, disk28, Stream({kMem, disk28, kCpu})},
      {"same length", 0, 32, kDisk, Stream({kMem, kDisk, kCpu})},
      {"last record", 0, 64, kGroup, Stream({kMem, disk32, kGroup})},
      {"first record, other type", 0, 8, kBig, Stream({kBig, disk32, kCpu})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOTStream stream;
    Load(stream, Stream({kMem, disk32, kCpu}), c.spare);
    Bytes payload(c.replacement.begin() + 12, c.replacement.end());
    // The type and subtype come from the replacement's own header, and the length from its size.
    ASSERT_TRUE(stream.ReplaceResized(c.position, ReadInt32(c.replacement, 0).value(),
                                      ReadInt32(c.replacement, 4).value(),
                                      static_cast<int32_t>(c.replacement.size()), payload));
    EXPECT_EQ(c.expected, Valid(stream));
    EXPECT_EQ(static_cast<int32_t>(c.expected.size()), stream.length);
  }
}

TEST(AOTStreamTest, ReplaceResizedRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    int32_t position, length;
    size_t payloadSize;
  } cases[] = {
      {"no record", kNoRecord, 24, 12},   {"inside the header", 0, 24, 12},
      {"not at a record", 20, 24, 12},    {"at the end", 56, 24, 12},
      {"length below 12", 8, 11, 0},      {"negative length", 8, -1, 0},
      {"short payload", 8, 40, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOTStream stream;
    Bytes bytes = Stream({kMem, kCpu});
    Load(stream, bytes);
    EXPECT_FALSE(stream.ReplaceResized(c.position, 31, 1, c.length, Bytes(c.payloadSize, 7)));
    EXPECT_EQ(bytes, stream.buffer);
    EXPECT_EQ(56, stream.length);
  }
}

TEST(AOTStreamTest, GetLastCountsFromTheFirstGroupRecord) {
  Bytes typeZero = Record(0, 0, Payload({1}));
  // A header with type 31, subtype 1 and length 11: it is counted and ends the walk.
  Bytes tooShort = Bytes{31, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes stream;
    int32_t expected;
  } cases[] = {
      {"header only", Stream({}), 0},
      {"group and three records", Stream({kGroup, kMem, kDisk, kCpu}), 4},
      {"three records, no group", Stream({kMem, kDisk, kCpu}), 0},
      {"record, group, record", Stream({kMem, kGroup, kCpu}), 2},
      {"group only", Stream({kGroup}), 1},
      {"two groups", Stream({kGroup, kMem, Record(45, 1, Payload({0, 0})), kCpu}), 4},
      {"type 0 is the last counted", Stream({kGroup, kMem, typeZero, kCpu, kDisk}), 3},
      {"length below 12 ends after it", Stream({kGroup, kMem, tooShort, kCpu}), 3},
      {"300-byte record stepped over", Stream({kGroup, kBig, kCpu}), 3},
      {"short of a header", Stream({kGroup, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}), 1},
      {"shorter than the file header", Bytes{'A', 'O', 'T'}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOTStream stream;
    Load(stream, c.stream);
    EXPECT_EQ(c.expected, stream.GetLast());
  }
}

// Every prefix of a valid stream: each operation stays inside the buffer and
// sees only the records that lie whole inside the prefix.
TEST(AOTStreamTest, CutAtEveryLength) {
  Bytes full = Stream({kGroup, kMem, kBig, kDisk, kCpu});
  const struct {
    int32_t type, subtype, position, end;
  } records[] = {{45, 2, 8, 28}, {31, 1, 28, 52}, {99, 7, 52, 352},
                 {32, 1, 352, 384}, {33, 1, 384, 408}};
  ASSERT_EQ(408u, full.size());
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    Bytes bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    int32_t started = 0;
    for (const auto& r : records) {
      AOTStream stream;
      Load(stream, bytes);
      // A record is whole only when all its bytes lie inside the cut, but it is counted by GetLast
      // once its header fits. At a cut of 40 the group is whole and mem's header lies at 28..40,
      // so GetLast gives 2 while Find(31, 1) gives kNoRecord.
      bool isWhole = r.end <= static_cast<int32_t>(cut);
      started += r.position + 12 <= static_cast<int32_t>(cut) ? 1 : 0;
      EXPECT_EQ(isWhole ? r.position : kNoRecord, stream.Find(r.type, r.subtype));
      EXPECT_EQ(isWhole, !stream.RecordAt(r.position).empty());
      Bytes payload(static_cast<size_t>(r.end - r.position - 12), 0x33);
      EXPECT_EQ(isWhole, stream.Replace(r.position, r.type, r.subtype,
                                        r.end - r.position, payload));
      // This runs on the stream Replace just changed. Replace kept the record's length, so the
      // record is still whole and grows to 40.
      EXPECT_EQ(isWhole, stream.ReplaceResized(r.position, r.type, r.subtype, 40,
                                               Bytes(28, 0x44)));
      // A fresh copy is used, because `stream` was already changed by ReplaceResized.
      AOTStream other;
      Load(other, bytes);
      EXPECT_EQ(isWhole, other.Delete(r.position));
      if (isWhole) {
        EXPECT_EQ(static_cast<int32_t>(cut) - (r.end - r.position), other.length);
      } else {
        EXPECT_EQ(bytes, Valid(other));
      }
    }
    AOTStream stream;
    Load(stream, bytes);
    // Every record whose header is present is counted, the group record first.
    EXPECT_EQ(started, stream.GetLast());
  }
}

// A record whose length field is damaged ends every walk at it, and no
// operation touches it or what lies behind it.
TEST(AOTStreamTest, DamagedLengthFieldEndsTheWalk) {
  struct Case {
    int32_t length;
    int32_t getLast;
  } cases[] = {{0, 2}, {-1, 2}, {11, 2}, {INT32_MIN, 2}, {0x7fffffff, 2}, {300, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length field " << c.length);
    Bytes bytes = Stream({kGroup, kMem, kCpu});
    // The length field sits 8 bytes into the record header.
    WriteInt32(bytes, 28 + 8, c.length);  // the MEM record at 28, 24 bytes long
    AOTStream stream;
    Load(stream, bytes);
    EXPECT_EQ(8, stream.Find(45, 2));
    EXPECT_EQ(kNoRecord, stream.Find(31, 1));
    EXPECT_EQ(kNoRecord, stream.Find(33, 1));
    EXPECT_EQ(kNoRecord, stream.Find(33, 1, 28));
    // Starting at cpu's true position skips the damage, so a walk can resume behind a bad record.
    EXPECT_EQ(52, stream.Find(33, 1, 52));
    EXPECT_EQ(c.getLast, stream.GetLast());
    EXPECT_TRUE(stream.RecordAt(28).empty());
    EXPECT_FALSE(stream.Delete(28));
    EXPECT_FALSE(stream.Replace(28, 31, 1, c.length, Bytes(300, 0)));
    EXPECT_FALSE(stream.Replace(28, 31, 1, 24, Bytes(12, 0)));
    EXPECT_FALSE(stream.ReplaceResized(28, 31, 1, 24, Bytes(12, 0)));
    EXPECT_EQ(bytes, stream.buffer);
    EXPECT_EQ(static_cast<int32_t>(bytes.size()), stream.length);
    // Add does not walk the records, so it still appends at the end of the valid bytes.
    ASSERT_TRUE(stream.Add(44, 1, 24, Bytes(12, 0)));
    EXPECT_EQ(static_cast<int32_t>(bytes.size()) + 24, stream.length);
  }
}

TEST(AOTStreamTest, LengthFieldOfTheStreamOutsideTheBuffer) {
  Bytes bytes = Stream({kMem, kCpu});
  struct Case {
    int32_t length;
    int32_t findCpu;
    size_t validBytes;
  } cases[] = {{5000, 32, 56}, {INT32_MAX, 32, 56}, {-5, kNoRecord, 0},
               {INT32_MIN, kNoRecord, 0}, {40, kNoRecord, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    AOTStream stream;
    Load(stream, bytes);
    stream.length = c.length;
    EXPECT_EQ(c.validBytes, stream.Bytes().size());
    EXPECT_EQ(c.findCpu, stream.Find(33, 1));
    EXPECT_EQ(0, stream.GetLast());
    EXPECT_EQ(c.findCpu != kNoRecord, stream.Delete(32));
  }
}

TEST_F(AOTStreamLogTest, NothingIsLoggedWhenLoggingIsOff) {
  {
    AOTStream stream;
    Load(stream, Stream({kGroup, kMem}));
    stream.Find(31, 1);
    stream.GetLast();
    stream.Add(33, 1, 24, Bytes(12, 0));
    stream.Replace(8, 45, 2, 20, Bytes(8, 0));
    stream.Delete(8);
  }
  // Without a log, no call opens the log file.
  EXPECT_FALSE(LogExists());
}

TEST_F(AOTStreamLogTest, ConstructorAndDestructor) {
  { AOTStream stream(&base::ProcessLog()); }
  EXPECT_EQ("AOTStream() Constructor\nAOTStream() Destructor\n", Log());
}

TEST_F(AOTStreamLogTest, FindLogsOnlyAHit) {
  AOTStream stream(&base::ProcessLog());
  Load(stream, Stream({kMem, kCpu}));
  ASSERT_EQ(32, stream.Find(33, 1));
  ASSERT_EQ(kNoRecord, stream.Find(44, 1));
  // Only the hit is logged; the miss writes nothing.
  EXPECT_EQ("AOTStream() Constructor\nAOTStream::Find \nFound type: 33, subtype: 1, at: " +
                Address(stream, 32) + "\n",
            Log());
}

TEST_F(AOTStreamLogTest, AddReplaceAndReplaceResizedLogTheirArguments) {
  AOTStream stream(&base::ProcessLog());
  Load(stream, Stream({kMem}));
  stream.Replace(8, 31, 1, 24, Bytes(12, 0));
  stream.Replace(8, 31, 1, 28, Bytes(16, 0));
  stream.ReplaceResized(8, 31, 1, 28, Bytes(16, 0));
  stream.Add(33, 1, 24, Bytes(12, 0));
  // The second Replace and this Add are refused, yet both are logged, because logging comes before
  // the checks.
  stream.Add(33, 1, 11, {});
  EXPECT_EQ(
      "AOTStream() Constructor\n"
      "AOTStream::Replace \nType: 31, subtype: 1, length: 24\n"
      "AOTStream::Replace \nType: 31, subtype: 1, length: 28\n"
      "AOTStream::ReplaceResized \nType: 31, subtype: 1, length: 28\n"
      "AOTStream::Add \nType: 33, subtype: 1, length: 24\n"
      "AOTStream::Add \nType: 33, subtype: 1, length: 11\n",
      Log());
}

TEST_F(AOTStreamLogTest, DeleteLogsTheRecordButNotNone) {
  AOTStream stream(&base::ProcessLog());
  Load(stream, Stream({kMem, kDisk}));
  std::string address = Address(stream, 32);
  // kNoRecord is refused by the position check, which comes before the log line.
  stream.Delete(kNoRecord);
  ASSERT_TRUE(stream.Delete(32));
  EXPECT_EQ("AOTStream() Constructor\nAOTStream::Delete() Delete record at " + address +
                ", length: 32\n",
            Log());
}

TEST_F(AOTStreamLogTest, GetLastLogsEntryEachRecordAndResult) {
  AOTStream stream(&base::ProcessLog());
  Load(stream, Stream({kMem, kGroup, kCpu}));
  ASSERT_EQ(2, stream.GetLast());
  // The "Rec:" number is the count before the increment, so it shows 0 for both mem and the group.
  // The final blank line comes from the newline in the "returns" text.
  EXPECT_EQ(
      "AOTStream() Constructor\n"
      "AOTStream::GetLast() Entry\n"
      "AOTStream::GetLast() Rec: 0, Type: 31 , subtype: 1, length: 24,  \n"
      "AOTStream::GetLast() Rec: 0, Type: 45 , subtype: 2, length: 20,  \n"
      "AOTStream::GetLast() Rec: 1, Type: 33 , subtype: 1, length: 24,  \n"
      "AOTStream::GetLast() returns 2\n"
      "\n",
      Log());
}

TEST_F(AOTStreamLogTest, GetLastOnHeaderOnlyLogsEntryAndResult) {
  AOTStream stream(&base::ProcessLog());
  Load(stream, Stream({}));
  ASSERT_EQ(0, stream.GetLast());
  // A stream with only a header has no records, so only the entry and result lines appear.
  EXPECT_EQ(
      "AOTStream() Constructor\n"
      "AOTStream::GetLast() Entry\n"
      "AOTStream::GetLast() returns 0\n"
      "\n",
      Log());
}

}  // namespace
}  // namespace quorbix::requirements
