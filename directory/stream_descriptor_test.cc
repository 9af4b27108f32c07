/*
 * Checks StreamDescriptor over in-memory content: chunked reads, bytes passing unchanged, when
 * Close hands content to the handler and how often, zero filling, seek rules, the test write limit
 * and refusal after close. Recorded counts handler calls and keeps the last content it was given.
 * ReadAll drains a descriptor a few bytes at a time, so reads cross chunk boundaries.
 */
#include "directory/stream_descriptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorbix::directory {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A descriptor whose close handler records what it was given.
struct Recorded {
  int closes = 0;
  std::optional<std::vector<uint8_t>> content;
  Code answer = kSuccess;

  // The lambda captures this, so the Recorded must outlive every descriptor built with its
  // handler; each test declares it before the descriptor for that reason.
  StreamDescriptor::CloseHandler Handler() {
    return [this](std::span<const uint8_t> bytes) {
      ++closes;
      content.emplace(bytes.begin(), bytes.end());
      return answer;
    };
  }
};

std::string ReadAll(StreamDescriptor& d) {
  std::string out;
  // With three-byte chunks, "abcdefg" takes reads of 3, 3 and 1 before the 0 that ends the loop.
  char chunk[3];
  int64_t n;
  while ((n = d.Read(chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

TEST(StreamDescriptorTest, ReadsInChunksAndStopsAtTheEnd) {
  StreamDescriptor d(3, Bytes("abcdefg"), nullptr);
  EXPECT_EQ(d.Number(), 3);
  EXPECT_EQ(ReadAll(d), "abcdefg");
  char c;
  EXPECT_EQ(d.Read(&c, 1), 0);
}

TEST(StreamDescriptorTest, CarriageReturnsAndLineFeedsPassUnchanged) {
  Recorded recorded;
  // The explicit length of 9 is needed because the bytes contain a NUL, which would cut short a
  // string built from the literal alone.
  const std::string binary(
      "A\r\nB\n\r\0\x1a"
      "C",
      9);
  {
    StreamDescriptor d(4, Bytes(binary), recorded.Handler());
    EXPECT_EQ(ReadAll(d), binary);
    ASSERT_EQ(d.Seek(0, SEEK_END), 9);
    EXPECT_EQ(d.Write("\r\n\n\r", 4), 4);
  }
  ASSERT_TRUE(recorded.content.has_value());
  EXPECT_EQ(Text(*recorded.content), binary + "\r\n\n\r");
}

TEST(StreamDescriptorTest, UnchangedStreamIsNotHandedBack) {
  Recorded recorded;
  StreamDescriptor d(3, Bytes("keep"), recorded.Handler());
  EXPECT_EQ(ReadAll(d), "keep");
  // SetSize to the current size is not a change, so Close returns kSuccess without calling the
  // handler.
  EXPECT_EQ(d.SetSize(4), 0);  // same size: no change
  EXPECT_EQ(d.Close(), kSuccess);
  EXPECT_EQ(recorded.closes, 0);
}

// A handler writes every stream back whole, changed or not (RPT, DUMP, an
// unchanged SET); bytes written over equal bytes must not cost a directory
// write, while one changed byte must.
TEST(StreamDescriptorTest, RewritingTheSameBytesIsNotHandedBack) {
  Recorded recorded;
  {
    StreamDescriptor d(3, Bytes("AOT FILE rec"), recorded.Handler());
    ASSERT_EQ(d.Seek(0, SEEK_SET), 0);
    EXPECT_EQ(d.Write("AOT FILE rec", 12), 12);
    EXPECT_EQ(d.Seek(0, SEEK_CUR), 12);
    EXPECT_EQ(d.SetSize(12), 0);
    EXPECT_EQ(d.Close(), kSuccess);
  }
  // Writing equal bytes and setting the same size both leave the stream clean, so the handler was
  // never called.
  EXPECT_EQ(recorded.closes, 0);

  StreamDescriptor d(3, Bytes("AOT FILE rec"), recorded.Handler());
  ASSERT_EQ(d.Seek(0, SEEK_SET), 0);
  // One differing byte makes the stream changed, and the whole 12-byte content is handed back.
  EXPECT_EQ(d.Write("AOT FILE reC", 12), 12);
  d.Close();
  EXPECT_EQ(recorded.closes, 1);
  EXPECT_EQ(Text(*recorded.content), "AOT FILE reC");
}

TEST(StreamDescriptorTest, RewriteAndTruncateHandsBackTheFinalContentOnce) {
  Recorded recorded;
  // The handler's failing code comes back through Close unchanged; a second Close returns -1
  // without calling the handler again.
  recorded.answer = kErrSystemFailure;
  StreamDescriptor d(3, Bytes("AOT FILE old records"), recorded.Handler());
  ASSERT_EQ(d.Seek(0, SEEK_SET), 0);
  EXPECT_EQ(d.Write("AOT FILE new", 12), 12);
  EXPECT_EQ(d.SetSize(12), 0);
  EXPECT_EQ(d.Close(), kErrSystemFailure);
  EXPECT_FALSE(d.IsOpen());
  EXPECT_EQ(d.Close(), -1);
  EXPECT_EQ(recorded.closes, 1);
  EXPECT_EQ(Text(*recorded.content), "AOT FILE new");
}

TEST(StreamDescriptorTest, WritingPastTheEndZeroFillsTheGap) {
  Recorded recorded;
  StreamDescriptor d(3, Bytes("ab"), recorded.Handler());
  // Seeking 2 past the end of a 2-byte stream gives 4, so the write at 4 zero-fills positions 2
  // and 3.
  ASSERT_EQ(d.Seek(2, SEEK_END), 4);
  EXPECT_EQ(d.Write("z", 1), 1);
  d.Close();
  EXPECT_EQ(*recorded.content, (std::vector<uint8_t>{'a', 'b', 0, 0, 'z'}));
}

TEST(StreamDescriptorTest, SetSizeExtendsWithZeros) {
  Recorded recorded;
  StreamDescriptor d(3, Bytes("ab"), recorded.Handler());
  EXPECT_EQ(d.SetSize(4), 0);
  // A negative size is refused and leaves the 4 bytes set by the line before.
  EXPECT_EQ(d.SetSize(-1), -1);
  d.Close();
  EXPECT_EQ(*recorded.content, (std::vector<uint8_t>{'a', 'b', 0, 0}));
}

TEST(StreamDescriptorTest, SeekRules) {
  struct Case {
    const char* name;
    int64_t offset;
    int whence;
    int64_t expected;
  };
  const Case cases[] = {
      {"set", 2, SEEK_SET, 2},
      {"cur from 2", 3, SEEK_CUR, 5},
      {"end", -1, SEEK_END, 5},
      {"before start", -10, SEEK_CUR, -1},
      {"bad whence", 0, 42, -1},
      {"past end is allowed", 10, SEEK_END, 16},
      {"overflow", INT64_MAX, SEEK_END, -1},
  };
  StreamDescriptor d(3, Bytes("abcdef"), nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(d.Seek(c.offset, c.whence), c.expected) << c.name;
    // The position carries over between cases, so each passing case puts it back at its own
    // result. "cur from 2" starts at 2 and gives 5. "before start" starts at 5 and reaches -5,
    // which is refused. "past end" is 6 + 10. "overflow" adds INT64_MAX to the size 6.
    if (c.expected >= 0) d.Seek(c.expected, SEEK_SET);
  }
}

TEST(StreamDescriptorTest, WriteLimitCutsWritesShort) {
  Recorded recorded;
  StreamDescriptor d(3, Bytes("AOT FILE"), recorded.Handler());
  d.SetWriteLimitForTest(10);
  d.Seek(0, SEEK_END);
  // The content is 8 bytes and the limit 10, so only "12" fits and the next write has no room.
  EXPECT_EQ(d.Write("12345", 5), 2);
  EXPECT_EQ(d.Write("6", 1), 0);
  // 11 is past both the limit and the 10-byte content, so it is refused; 9 cuts the content to
  // "AOT FILE1".
  EXPECT_EQ(d.SetSize(11), -1);
  EXPECT_EQ(d.SetSize(9), 0);
  d.Close();
  EXPECT_EQ(Text(*recorded.content), "AOT FILE1");
}

TEST(StreamDescriptorTest, ClosedDescriptorRefusesEverything) {
  StreamDescriptor d(3, Bytes("abc"), nullptr);
  // With no handler and no change, Close still reports kSuccess.
  EXPECT_EQ(d.Close(), kSuccess);
  char c;
  EXPECT_EQ(d.Read(&c, 1), -1);
  EXPECT_EQ(d.Write("x", 1), -1);
  EXPECT_EQ(d.Seek(0, SEEK_SET), -1);
  EXPECT_EQ(d.SetSize(0), -1);
}

TEST(StreamDescriptorTest, DestructorClosesAnOpenChangedStream) {
  Recorded recorded;
  {
    // Writing into empty content makes it changed, so destruction without Close must still run the
    // handler exactly once.
    StreamDescriptor d(3, {}, recorded.Handler());
    d.Write("x", 1);
  }
  EXPECT_EQ(recorded.closes, 1);
  EXPECT_EQ(Text(*recorded.content), "x");
}

}  // namespace
}  // namespace quorbix::directory
