/*
 * Exercises FixInventoryTree on trees built byte by byte: TreeBytes wraps a Group record carrying
 * the given elementCount in an AOT stream and appends one 16-byte node per TreeNode. Each test
 * seeds the object's tree with SetStream, turns on debug logging through StartLog where it checks
 * the log, calls Fix with a record number and compares the stream's hex with the tree it expects.
 * The expected trees use the rule that the new node's pointer is recordNumber - 1 and that
 * elementCount rises by one.
 */
#include "editing/inventory_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/codes.h"
#include "directory/tool_attributes.h"
#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

using testing::HasSubstr;

constexpr std::string_view kTree = directory::kAttributeInventoryTree;

// The three node fields a test chooses; TreeBytes always writes the unused second int32 as 0.
struct TreeNode {
  int32_t type;
  int32_t next;
  int32_t pointer;
};

// With no nodes the result is 28 bytes (8-byte header plus the 20-byte Group), and each node adds
// 16, so one node gives 44 and two give 60.
std::vector<uint8_t> TreeBytes(int32_t elementCount, std::vector<TreeNode> nodes) {
  Bytes bytes;
  bytes.Raw(Aot({GroupRecord(1, elementCount)}));
  for (const TreeNode& node : nodes) bytes.Int(node.type).Int(0).Int(node.next).Int(node.pointer);
  return bytes.Get();
}

class InventoryTreeTest : public HandlerTest {
 protected:
  std::string Tree() { return StreamHex(kApp1, kTree); }
  bool Fix(int32_t recordNumber) { return FixInventoryTree(Ctx(), kApp1, recordNumber); }
  // Opens the log stream, as the run's first entry does with -l.
  void StartLog() {
    // FixInventoryTree logs nothing unless this switch is on, as the test without it shows.
    Switches().debugLogging = true;
    log_.Write("Main()", "test");
  }
};

TEST_F(InventoryTreeTest, MissingTreeIsCreatedWithOneNode) {
  // No tree exists, so one is created with elementCount 0 and the node is added with pointer 3 - 1
  // = 2 and next -1.
  EXPECT_TRUE(Fix(3));
  EXPECT_EQ(Tree(), ToHex(TreeBytes(1, {{0, -1, 2}})));
}

TEST_F(InventoryTreeTest, WorkedExampleGrowsFrom28To44To60Bytes) {
  SetStream(kApp1, kTree, TreeBytes(0, {}));
  EXPECT_TRUE(Fix(1));
  EXPECT_EQ(Tree(), ToHex(TreeBytes(1, {{0, -1, 0}})));
  // The second node is linked behind node 0 (node 0's next becomes 1) and gets pointer 2 - 1 = 1.
  EXPECT_TRUE(Fix(2));
  EXPECT_EQ(Tree(), ToHex(TreeBytes(2, {{0, 1, 0}, {0, -1, 1}})));
}

TEST_F(InventoryTreeTest, RequirementStreamWithoutGroupGivesPointerMinusOne) {
  SetStream(kApp1, kTree, TreeBytes(0, {}));
  // Pointer is 0 - 1 = -1.
  EXPECT_TRUE(Fix(0));
  EXPECT_EQ(Tree(), ToHex(TreeBytes(1, {{0, -1, -1}})));
}

TEST_F(InventoryTreeTest, LowestRecordNumberGivesHighestPointerWithoutOverflow) {
  SetStream(kApp1, kTree, TreeBytes(0, {}));
  // INT32_MIN - 1 taken modulo 2^32 is INT32_MAX, so the subtraction has to wrap instead of
  // overflowing.
  EXPECT_TRUE(Fix(INT32_MIN));
  EXPECT_EQ(Tree(), ToHex(TreeBytes(1, {{0, -1, INT32_MAX}})));
}

TEST_F(InventoryTreeTest, LinksBehindLastTopLevelNodeAndListsChildren) {
  // Node 0 (type 2) has its children starting at node 1, and its next is 2; the top-level chain is
  // 0 then 2.
  SetStream(kApp1, kTree, TreeBytes(3, {{2, 2, 1}, {0, -1, 5}, {0, -1, 6}}));
  StartLog();
  EXPECT_TRUE(Fix(8));
  // Only the last top-level node, node 2, gets next 3; the child node 1 keeps next -1, and the new
  // node gets pointer 8 - 1 = 7.
  EXPECT_EQ(Tree(), ToHex(TreeBytes(4, {{2, 2, 1}, {0, -1, 5}, {0, 3, 6}, {0, -1, 7}})));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("  Child type: 0, next: -1, pointer: 5\n"));
  // Equal first and last positions mean exactly one child line, so node 2 is not listed as a
  // child.
  EXPECT_EQ(log.find("  Child type"), log.rfind("  Child type"));
}

TEST_F(InventoryTreeTest, LogsEntryAndExitWithDumpsWithL) {
  SetStream(kApp1, kTree, TreeBytes(0, {}));
  StartLog();
  EXPECT_TRUE(Fix(1));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("\nFixInventoryTree() entry CN=App1.O=NYC length of "
                             "zeninventoryTree: 28, elements 0\n  "));
  EXPECT_THAT(log, HasSubstr("\nFixInventoryTree() exit CN=App1.O=NYC length of "
                             "zeninventoryTree: 44, elements 1\n  "));
}

TEST_F(InventoryTreeTest, WithoutLNothingIsLogged) {
  // Node 1's next of 5000 is broken, yet no log at all is produced without debug logging.
  SetStream(kApp1, kTree, TreeBytes(2, {{2, -1, 1}, {0, 5000, 0}}));
  EXPECT_TRUE(Fix(1));
  EXPECT_EQ(LogText(), "<missing>");
}

struct BrokenCase {
  const char* name;
  int32_t elementCount;
  // The tree before the fix; its node bytes follow the Group in this order.
  std::vector<TreeNode> nodes;
  // The nodes after Fix(4): the new node always carries pointer 3, and the broken index is left as
  // it was.
  std::vector<TreeNode> expected;
  // A text the log must contain; empty means the log must contain no "Broken chain" at all.
  const char* note;
};

class BrokenChainTest : public InventoryTreeTest,
                        public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenChainTest, NeverFollowsBrokenIndexAndStillAppends) {
  const BrokenCase& c = GetParam();
  SetStream(kApp1, kTree, TreeBytes(c.elementCount, c.nodes));
  StartLog();
  EXPECT_TRUE(Fix(4));
  // elementCount still goes up by one when nothing could be linked.
  EXPECT_EQ(Tree(), ToHex(TreeBytes(c.elementCount + 1, c.expected)));
  std::string log = LogText();
  if (c.note[0] != '\0') {
    EXPECT_THAT(log, HasSubstr(c.note));
  } else {
    EXPECT_THAT(log, testing::Not(HasSubstr("Broken chain")));
  }
}

// Cycle walks 0, 1, 0 and stops at the repeat. In the child cases node 0 still gets next 2, so a
// broken child chain does not stop top-level linking. A child pointer of 9, past the nodes, is
// logged as nothing broken. A count of 0 over two nodes links nothing.
INSTANTIATE_TEST_SUITE_P(
    Trees, BrokenChainTest,
    testing::Values(
        BrokenCase{"IndexAbove1000", 1, {{0, 1001, 0}}, {{0, 1001, 0}, {0, -1, 3}},
                   "\npChild->nextSibling = 1001. Broken chain"},
        BrokenCase{"NegativeIndex", 1, {{0, -5, 0}}, {{0, -5, 0}, {0, -1, 3}},
                   "\npChild->nextSibling = -5. Broken chain"},
        BrokenCase{"IndexPastNodesPresent", 1, {{0, 7, 0}}, {{0, 7, 0}, {0, -1, 3}},
                   "\npChild->nextSibling = 7. Broken chain"},
        BrokenCase{"Cycle", 2, {{0, 1, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}, {0, -1, 3}},
                   "\npChild->nextSibling = 0. Broken chain"},
        BrokenCase{"ChildChainBrokenTopLevelStillLinked", 2, {{2, -1, 1}, {0, 2000, 0}},
                   {{2, 2, 1}, {0, 2000, 0}, {0, -1, 3}},
                   "\npChild->nextSibling = 2000. Broken chain"},
        BrokenCase{"ChildCycleTopLevelStillLinked", 2, {{2, -1, 1}, {0, 1, 0}},
                   {{2, 2, 1}, {0, 1, 0}, {0, -1, 3}},
                   "\npChild->nextSibling = 1. Broken chain"},
        BrokenCase{"ChildPointerPastNodes", 1, {{2, -1, 9}}, {{2, 1, 9}, {0, -1, 3}}, ""},
        BrokenCase{"CountDisagreesWithNodes", 0, {{0, -1, 0}, {0, -1, 1}},
                   {{0, -1, 0}, {0, -1, 1}, {0, -1, 3}}, ""}),
    [](const testing::TestParamInfo<BrokenCase>& row) { return std::string(row.param.name); });

TEST_F(InventoryTreeTest, PartialNodeBytesAreNotLinkedPast) {
  std::vector<uint8_t> tree = TreeBytes(1, {{0, -1, 0}});
  // Five loose bytes after the last whole node.
  tree.insert(tree.end(), {1, 2, 3, 4, 5});
  SetStream(kApp1, kTree, tree);
  EXPECT_TRUE(Fix(2));
  std::vector<uint8_t> expected = TreeBytes(2, {{0, -1, 0}});
  // The loose bytes stay in place and the new node follows them, so node 0 keeps next -1 while
  // elementCount still becomes 2.
  expected.insert(expected.end(), {1, 2, 3, 4, 5});
  Bytes node;
  node.Int(0).Int(0).Int(-1).Int(1);
  expected.insert(expected.end(), node.Get().begin(), node.Get().end());
  EXPECT_EQ(Tree(), ToHex(expected));
}

TEST_F(InventoryTreeTest, TreeWithoutGroupGetsNodeAppendedOnly) {
  // A Group of subtype 2 with count 5 is not taken as the tree's Group, so the node (pointer 1) is
  // added after it and the 5 is left alone.
  std::vector<uint8_t> tree = Aot({GroupRecord(2, 5)});
  SetStream(kApp1, kTree, tree);
  StartLog();
  EXPECT_TRUE(Fix(2));
  Bytes expected;
  expected.Raw(tree).Int(0).Int(0).Int(-1).Int(1);
  EXPECT_EQ(Tree(), ToHex(expected.Get()));
  EXPECT_THAT(LogText(), HasSubstr("FixInventoryTree() Cannot find group object"));
}

TEST_F(InventoryTreeTest, TreeThatCannotBeOpenedIsLeftAlone) {
  std::vector<uint8_t> tree = TreeBytes(0, {});
  SetStream(kApp1, kTree, tree);
  // The stream cannot be read, so Fix reports false and the seeded bytes stay as they were.
  Directory().FailNext("ReadStream", directory::kErrSystemFailure);
  EXPECT_FALSE(Fix(1));
  EXPECT_EQ(Tree(), ToHex(tree));
}

TEST_F(InventoryTreeTest, TreeThatCannotBeReadIsLeftAlone) {
  std::vector<uint8_t> tree = TreeBytes(0, {});
  SetStream(kApp1, kTree, tree);
  // The descriptor is closed before the read, so the whole-stream read fails and nothing is
  // written.
  TamperWith(kTree, [](directory::StreamDescriptor& descriptor) { descriptor.Close(); });
  EXPECT_FALSE(Fix(1));
  EXPECT_EQ(Tree(), ToHex(tree));
}

TEST_F(InventoryTreeTest, NewTreeIsLeftAsFarAsItWasWritten) {
  // Only four header bytes can be written: the tree is left as those bytes, and Fix still reports
  // true.
  TamperWith(kTree,
             [](directory::StreamDescriptor& descriptor) { descriptor.SetWriteLimitForTest(4); });
  EXPECT_TRUE(Fix(1));
  EXPECT_EQ(Tree(), ToHex(std::vector<uint8_t>{'A', 'O', 'T', ' '}));

  TamperWith(kTree,
             [](directory::StreamDescriptor& descriptor) { descriptor.SetWriteLimitForTest(20); });
  // Removing the attribute makes the tree missing again, so it is built anew under the new limit.
  Directory().RemoveAttribute(kApp1, kTree);
  EXPECT_TRUE(Fix(1));
  EXPECT_EQ(Tree(), ToHex(Aot({})) + ToHex(Bytes().Int(45).Int(1).Int(20).Get()));
}

}  // namespace
}  // namespace quorbix::editing
