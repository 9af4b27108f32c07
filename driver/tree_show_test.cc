/*
 * Checks the text from ShowStream, DescribePlatform and ShowApplication against exact expected
 * strings, building the streams byte by byte with the helpers Ints, Aot and Tree. The cases cover
 * empty and non-AOT streams, records that are cut, too short or left over, control characters in
 * record texts, inventory trees whose links are good, broken, out of range or looping, and the
 * order of attributes in an entry. Byte counts in the headings are the sums of the pieces each
 * case builds, so changing a helper changes those numbers.
 */
#include "driver/tree_show.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "requirements/byte_codec.h"

namespace quorbix::driver {
namespace {

namespace rq = quorbix::requirements;

// Each value is appended as a 4-byte int32 by AppendInt32, so n values give 4n bytes.
std::vector<uint8_t> Ints(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  for (int32_t value : values) rq::AppendInt32(out, value);
  return out;
}

std::vector<uint8_t> Aot(std::initializer_list<std::vector<uint8_t>> parts) {
  // The 8-byte AOT header that HasAotHeader looks for, followed by the parts in order.
  std::vector<uint8_t> out = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Header, Group 45/1 with `elementCount`, then nodes (type, next, pointer).
std::vector<uint8_t> Tree(int32_t elementCount, std::initializer_list<std::vector<int32_t>> nodes) {
  // The Group record is five int32s, 20 bytes in all: type 45, subtype 1, length 20, elementCount
  // and a zero, so the nodes start at byte 28.
  std::vector<uint8_t> out = Aot({Ints({45, 1, 20, elementCount, 0})});
  for (const auto& node : nodes) {
    // Each node is written as type, a zero at offset 4 that the walk never reads, next, then
    // pointer; the triples list next before pointer.
    for (int32_t value : {node[0], 0, node[1], node[2]}) rq::AppendInt32(out, value);
  }
  return out;
}

// Turns the vector into the span that ShowStream takes.
std::string Show(std::string_view attribute, const std::vector<uint8_t>& bytes) {
  return ShowStream(attribute, bytes);
}

TEST(DescribePlatformTest, NamesTheBitsInHex) {
  EXPECT_EQ(DescribePlatform(0), "0x00000000 (none)");
  EXPECT_EQ(DescribePlatform(1), "0x00000001 (W3X)");
  EXPECT_EQ(DescribePlatform(7), "0x00000007 (W3X W9X W2K)");
  // 0x0C sets bits 2 and 3: bit 2 is named, and bit 3 is reported as other bits.
  EXPECT_EQ(DescribePlatform(0x0C), "0x0000000C (W2K, other bits 0x00000008)");
  // -1 sets every bit, so all three names appear and the rest is 0xFFFFFFF8.
  EXPECT_EQ(DescribePlatform(-1), "0xFFFFFFFF (W3X W9X W2K, other bits 0xFFFFFFF8)");
}

TEST(ShowStreamTest, SaysWhatAStreamIsWhenItHoldsNoRecords) {
  EXPECT_EQ(Show("App:Macros", {}), "  App:Macros: empty\n");
  // A stream holding only the header has no record lines, so the summary says "no records".
  EXPECT_EQ(Show("App:Macros", {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'}),
            "  App:Macros: AOT file, no records, 8 bytes\n");
  EXPECT_EQ(Show("App:Inventory", {'M', 'Z', 0, 1}), "  App:Inventory: not an AOT file, 4 bytes\n");
  // The stream is shorter than the 8-byte header, so even the tree attribute is not an AOT file.
  EXPECT_EQ(Show("zenappInventoryTree", {'A', 'O', 'T'}),
            "  zenappInventoryTree: not an AOT file, 3 bytes\n");
}

TEST(ShowStreamTest, StopsAtDamagedRecordsWithoutReadingPastThem) {
  // A whole 24-byte MEM record: type 31, subtype 1, length 24 and three more int32s.
  std::vector<uint8_t> mem = Ints({31, 1, 24, 0x80, 0, 100});
  // The same record cut to 18 bytes, so the stream is 8 + 24 + 18 = 50 bytes and only one record
  // counts.
  std::vector<uint8_t> cut(mem.begin(), mem.begin() + 18);
  EXPECT_EQ(Show("App:Inventory", Aot({mem, cut})),
            "  App:Inventory: AOT file, 1 record, 50 bytes\n"
            "       0  type 31/1   length  24  ;MEM                 ;GE;;100\n"
            "       1  type 31/1   length  24  ;MEM                 ;GE;;  (cut: only 18 of its 24 "
            "bytes are present)\n");
  // The second header claims length 4, which is below the header size; its 20 bytes, from offset
  // 32 to 52, are named and not read.
  EXPECT_EQ(
      Show("App:Inventory", Aot({mem, Ints({7, 1, 4, 0, 0})})),
      "  App:Inventory: AOT file, 1 record, 52 bytes\n"
      "       0  type 31/1   length  24  ;MEM                 ;GE;;100\n"
      "       1  type 7/1    length   4  bad record length; the last 20 bytes are not read\n");
  // Three bytes after the first record cannot hold the three int32s of a record header.
  EXPECT_EQ(Show("App:Inventory", Aot({mem, {1, 2, 3}})),
            "  App:Inventory: AOT file, 1 record, 35 bytes\n"
            "       0  type 31/1   length  24  ;MEM                 ;GE;;100\n"
            "      (3 bytes left over, too few for a record header)\n");
}

TEST(ShowStreamTest, EscapesControlCharactersInRecordTexts) {
  // A 27-byte record of type 10: four int32s, then a 3-byte text, the int32 4 and a 4-byte text;
  // the newline and the ESC byte come out as \x0A and \x1B.
  std::vector<uint8_t> macro = Ints({10, 1, 27, 3});
  for (char c : std::string("A\nB")) macro.push_back(static_cast<uint8_t>(c));
  rq::AppendInt32(macro, 4);
  for (char c : std::string("\x1B[2J")) macro.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(Show("App:Macros", Aot({macro})),
            "  App:Macros: AOT file, 1 record, 35 bytes\n"
            "       0  type 10/1   length  27  ;Macro               ;A\\x0AB;\\x1B[2J\n");
}

TEST(ShowStreamTest, ShowsTheInventoryTreeChainWithChildrenIndented) {
  // Node 0 is type 2 with child 1 and next 3: the child chain 1, 2 is indented, then the top level
  // goes on to node 3; 28 + 4*16 = 92 bytes.
  EXPECT_EQ(Show("zenappInventoryTree", Tree(4, {{2, 3, 1}, {0, 2, 0}, {0, -1, 1}, {0, -1, 2}})),
            "  zenappInventoryTree: inventory tree, 4 nodes, 92 bytes\n"
            "      Group elementCount 4\n"
            "      node 0  type 2  pointer 1\n"
            "        node 1  type 0  pointer 0\n"
            "        node 2  type 0  pointer 1\n"
            "      node 3  type 0  pointer 2\n");
  // A Group record with no nodes prints only its heading and its elementCount.
  EXPECT_EQ(Show("zenappInventoryTree", Tree(0, {})),
            "  zenappInventoryTree: inventory tree, 0 nodes, 28 bytes\n"
            "      Group elementCount 0\n");
}

TEST(ShowStreamTest, NamesBadTreeIndicesAndNeverFollowsThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tree;
    const char* expected;
  };
  // One node plus three stray bytes gives 44 + 3 = 47, and the three bytes are reported after the
  // nodes.
  std::vector<uint8_t> trailing = Tree(1, {{0, -1, 0}});
  trailing.insert(trailing.end(), {1, 2, 3});
  // Each case checks that a bad link is named on its line and the walk stops there; nodes never
  // reached are listed as not linked, as node 1 is in the first case.
  const Case cases[] = {
      {"broken next", Tree(2, {{0, 5000, 0}, {0, -1, 1}}),
       "  zenappInventoryTree: inventory tree, 2 nodes, 60 bytes\n"
       "      Group elementCount 2\n"
       "      node 0  type 0  pointer 0  next 5000 (broken link, not followed)\n"
       "      not linked into the tree: node 1\n"},
      {"next out of range", Tree(3, {{0, 7, 0}}),
       "  zenappInventoryTree: inventory tree, 1 node, 44 bytes\n"
       "      Group elementCount 3 (the stream holds 1 node)\n"
       "      node 0  type 0  pointer 0  next 7 (out of range: the stream holds 1 node, not "
       "followed)\n"},
      {"negative next", Tree(1, {{0, -7, 0}}),
       "  zenappInventoryTree: inventory tree, 1 node, 44 bytes\n"
       "      Group elementCount 1\n"
       "      node 0  type 0  pointer 0  next -7 (broken link, not followed)\n"},
      {"loop", Tree(2, {{0, 1, 0}, {0, 0, 1}}),
       "  zenappInventoryTree: inventory tree, 2 nodes, 60 bytes\n"
       "      Group elementCount 2\n"
       "      node 0  type 0  pointer 0\n"
       "      node 1  type 0  pointer 1  next 0 (node 0 is already shown above, not followed)\n"},
      {"child pointer out of range", Tree(1, {{2, -1, 9}}),
       "  zenappInventoryTree: inventory tree, 1 node, 44 bytes\n"
       "      Group elementCount 1\n"
       "      node 0  type 2  pointer 9 (out of range: the stream holds 1 node)\n"},
      {"child points at its parent", Tree(1, {{2, -1, 0}}),
       "  zenappInventoryTree: inventory tree, 1 node, 44 bytes\n"
       "      Group elementCount 1\n"
       "      node 0  type 2  pointer 0 (node 0 is already shown above)\n"},
      {"no children", Tree(1, {{2, -1, -1}}),
       "  zenappInventoryTree: inventory tree, 1 node, 44 bytes\n"
       "      Group elementCount 1\n"
       "      node 0  type 2  pointer -1 (no children)\n"},
      {"child chain reaches the next top-level node", Tree(3, {{2, 2, 1}, {0, 2, 0}, {0, -1, 1}}),
       "  zenappInventoryTree: inventory tree, 3 nodes, 76 bytes\n"
       "      Group elementCount 3\n"
       "      node 0  type 2  pointer 1\n"
       "        node 1  type 0  pointer 0\n"
       "        node 2  type 0  pointer 1\n"
       "      node 0: next 2 (node 2 is already shown above, not followed)\n"},
      {"trailing bytes", trailing,
       "  zenappInventoryTree: inventory tree, 1 node, 47 bytes\n"
       "      Group elementCount 1\n"
       "      node 0  type 0  pointer 0\n"
       "      (3 bytes after the last whole node)\n"},
      {"no group record", Aot({Ints({31, 1, 24, 0x80, 0, 64})}),
       "  zenappInventoryTree: AOT file without an inventory tree Group record, 1 record, 32 "
       "bytes\n"
       "       0  type 31/1   length  24  ;MEM                 ;GE;;64\n"},
  };
  // The case name is added to any failure message, so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(Show("zenappInventoryTree", c.tree), c.expected) << c.name;
}

TEST(ShowApplicationTest, ListsIntegersBeforeStreamsAndSkipsTexts) {
  // One text, one stream and two integer attributes: the text must not appear, and both integers
  // come before the stream.
  directory::StoreEntry entry{"CN=Balwick Reader.OU=Apps.O=NYC",
                              directory::kClassApplication,
                              {{"description", {directory::kSyntaxCaseIgnoreString, 0, "Reader"}},
                               {"App:Macros", {directory::kSyntaxStream, 0, "AOT FILE"}},
                               {"App:Platform", {directory::kSyntaxInteger, 6, ""}},
                               {"Version", {directory::kSyntaxInteger, 12, ""}}}};
  EXPECT_EQ(ShowApplication(entry),
            "CN=Balwick Reader.OU=Apps.O=NYC\n"
            "  App:Platform: 0x00000006 (W9X W2K)\n"
            "  Version: 12\n"
            "  App:Macros: AOT file, no records, 8 bytes\n");
}

}  // namespace
}  // namespace quorbix::driver
