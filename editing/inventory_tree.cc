/*
 * Appends one node to the inventory-tree attribute stream of a directory object and, where the
 * existing nodes allow, links it as the last top-level node. FixInventoryTree reads the whole
 * stream, starting a new Group record when the stream is empty, and finds the inventory-tree Group
 * record. NodeTable views the 16-byte nodes behind that record, and LastTopLevelNode walks the
 * top-level chain from node 0, logging the children of each parent node along the way.
 * FixInventoryTree then raises the Group's element count, writes the buffer back from offset 0 and
 * appends the new node after it. Every chain walk stops at an out-of-range or repeated link, so a
 * looping chain cannot hang it.
 */
#include "editing/inventory_tree.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/escape.h"
#include "directory/stream_descriptor.h"
#include "directory/tool_attributes.h"
#include "editing/object_stream.h"
#include "editing/record_text.h"
#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;

// node = type@0 unused@4 nextSibling@8 pointer@12, 16 bytes
constexpr int32_t kNodeSize = 16;
// Byte offsets within a node; the field at offset 4 is never read or written here.
constexpr int64_t kNodeType = 0;
constexpr int64_t kNodeNextSibling = 8;
constexpr int64_t kNodePointer = 12;
constexpr int32_t kEndOfChain = -1;
// Links above this index count as broken even when the stream holds more nodes.
constexpr int32_t kHighestIndex = 1000;
// A top-level node of this type has a child chain that starts at its pointer.
constexpr int32_t kParentNodeType = 2;

struct Node {
  int32_t type = 0;
  int32_t nextSibling = kEndOfChain;
  int32_t pointer = 0;
};

// The nodes that lie whole inside the stream behind the Group record.
class NodeTable {
 public:
  // Only whole nodes count: with 40 bytes after the Group record, count is 2 and the table is not
  // aligned, because 8 bytes are left over.
  NodeTable(std::span<uint8_t> bytes, int64_t firstNode) : bytes_(bytes), first_(firstNode) {
    int64_t room = static_cast<int64_t>(bytes.size()) - firstNode;
    count_ = room > 0 ? static_cast<int32_t>(room / kNodeSize) : 0;
    aligned_ = room >= 0 && room % kNodeSize == 0;
  }

  int32_t Count() const { return count_; }
  // The index the next appended node gets, when the nodes end exactly at the
  // end of the stream.
  std::optional<int32_t> NextIndex() const {
    // nullopt when trailing partial bytes exist, since an appended node would then not start on a
    // node boundary.
    return aligned_ ? std::optional<int32_t>(count_) : std::nullopt;
  }
  // A link that may be followed: not above 1000, not negative, and a node
  // that is present.
  bool Followable(int32_t index) const {
    return index >= 0 && index <= kHighestIndex && index < count_;
  }
  Node At(int32_t index) const {
    int64_t offset = Offset(index);
    // Reads that fall outside the bytes give defaults, and the default nextSibling ends the chain.
    return Node{rq::ReadInt32(bytes_, offset + kNodeType).value_or(0),
                rq::ReadInt32(bytes_, offset + kNodeNextSibling).value_or(kEndOfChain),
                rq::ReadInt32(bytes_, offset + kNodePointer).value_or(0)};
  }
  void SetNextSibling(int32_t index, int32_t next) {
    rq::WriteInt32(bytes_, Offset(index) + kNodeNextSibling, next);
  }

 private:
  int64_t Offset(int32_t index) const { return first_ + int64_t{kNodeSize} * index; }

  std::span<uint8_t> bytes_;
  int64_t first_;
  int32_t count_ = 0;
  bool aligned_ = false;
};

void NoteBrokenChain(EditContext& ctx, int32_t index) {
  if (ctx.request.switches.debugLogging) {
    ctx.log.WriteDirectf("\npChild->nextSibling = %d. Broken chain", index);
  }
}

// Lists the children of a parent node in the log; changes nothing.
void ListChildren(EditContext& ctx, const NodeTable& nodes, int32_t firstChild) {
  // seen marks visited indexes, so a chain that loops back is reported as broken instead of being
  // walked again.
  std::vector<bool> seen(static_cast<size_t>(nodes.Count()), false);
  int32_t child = firstChild;
  // A first child that is not followable logs nothing at all.
  while (nodes.Followable(child) && !seen[static_cast<size_t>(child)]) {
    seen[static_cast<size_t>(child)] = true;
    Node node = nodes.At(child);
    if (ctx.request.switches.debugLogging) {
      ctx.log.WriteDirectf("  Child type: %d, next: %d, pointer: %d\n", node.type,
                           node.nextSibling, node.pointer);
    }
    if (node.nextSibling == kEndOfChain) return;
    if (!nodes.Followable(node.nextSibling) || seen[static_cast<size_t>(node.nextSibling)]) {
      NoteBrokenChain(ctx, node.nextSibling);
      return;
    }
    child = node.nextSibling;
  }
}

// Walks the top-level chain from node 0; the index of its last node, or
// nullopt when the chain is broken before its end.
std::optional<int32_t> LastTopLevelNode(EditContext& ctx, const NodeTable& nodes) {
  // The caller only calls this when Count() > 0, so node 0 exists.
  std::vector<bool> seen(static_cast<size_t>(nodes.Count()), false);
  int32_t current = 0;
  while (true) {
    seen[static_cast<size_t>(current)] = true;
    Node node = nodes.At(current);
    // Children are only logged; a broken child chain does not stop the top-level walk.
    if (node.type == kParentNodeType) ListChildren(ctx, nodes, node.pointer);
    if (node.nextSibling == kEndOfChain) return current;
    if (!nodes.Followable(node.nextSibling) || seen[static_cast<size_t>(node.nextSibling)]) {
      NoteBrokenChain(ctx, node.nextSibling);
      return std::nullopt;
    }
    current = node.nextSibling;
  }
}

}  // namespace

bool FixInventoryTree(EditContext& ctx, const std::string& objectName, int32_t recordNumber) {
  const EditSwitches& switches = ctx.request.switches;
  rq::AOTStream stream;
  std::unique_ptr<directory::StreamDescriptor> descriptor;
  ctx.ds.GetAttributeStream(objectName, directory::kAttributeInventoryTree, &descriptor, 0, true);
  // false means nothing was read or written; the stream must be open and Number() positive.
  if (descriptor == nullptr || !descriptor->IsOpen() || descriptor->Number() <= 0) return false;
  int64_t read = ReadWholeStream(*descriptor, stream);
  if (read < 0) {
    descriptor->Close();
    return false;
  }
  if (read == 0) {
    // Gives the empty stream a file header and an inventory-tree Group record before any node is
    // added.
    StartEmptyStream(*descriptor, stream, rq::kGroupSubtypeInventoryTree, 0);
    // A new tree whose Group record could not be written whole is left as
    // far as it was written: a node without its Group would be no tree.
    if (stream.length != rq::kAotHeaderSize + rq::kGroupRecordLength) {
      descriptor->Close();
      return true;
    }
  }

  std::span<uint8_t> bytes(stream.buffer.data(), static_cast<size_t>(stream.length));
  // The elementCount of a Group record right behind the file header.
  int32_t elements =
      rq::ReadInt32(bytes, rq::kAotHeaderSize + rq::GroupFields::kElementCount.offset).value_or(0) &
      0xFF;
  // This elements value only feeds the entry log; it is recomputed from the Group record found
  // below.
  if (switches.debugLogging) {
    ctx.log.WriteDirectf(
        "\nFixInventoryTree() entry %s length of zeninventoryTree: %d, elements %d",
        base::EscapeControls(objectName).c_str(), stream.length, elements);
    HexDump(stream.Bytes(), DirectLogSink(ctx.log));
  }

  // The new node is type 0, field 0, no next sibling, and a pointer one below the record number:
  // record 5 gives pointer 4.
  std::vector<uint8_t> newNode;
  rq::AppendInt32(newNode, 0);
  rq::AppendInt32(newNode, 0);
  rq::AppendInt32(newNode, kEndOfChain);
  // Wraps instead of overflowing for the lowest record number.
  rq::AppendInt32(newNode,
                  static_cast<int32_t>(static_cast<uint32_t>(recordNumber) - 1u));

  int32_t group = stream.Find(rq::Group, rq::kGroupSubtypeInventoryTree);
  int64_t elementCountOffset = int64_t{group} + rq::GroupFields::kElementCount.offset;
  std::optional<int32_t> elementCount =
      group == rq::kNoRecord ? std::nullopt : rq::ReadInt32(bytes, elementCountOffset);
  if (elementCount) {
    // Only the low byte of the old count is kept; a count of 3 gives 4, so the new node's index is
    // 3.
    elements = (*elementCount & 0xFF) + 1;
    NodeTable nodes(bytes, int64_t{group} + rq::kGroupRecordLength);
    if (nodes.Count() > 0) {
      std::optional<int32_t> last = LastTopLevelNode(ctx, nodes);
      // Links only when the nodes end exactly at the stream's end and their number equals the old
      // count, e.g. 3 whole nodes with count 3 put the new node at index 3. Otherwise the node is
      // appended unlinked.
      if (last && nodes.NextIndex() == elements - 1) {
        nodes.SetNextSibling(*last, elements - 1);
      } else if (last && switches.debugLogging) {
        ctx.log.WriteDirectf(
            "\nFixInventoryTree() %d nodes present, elementCount %d: new node not linked",
            nodes.Count(), elements - 1);
      }
    }
    // The count is raised even when the new node could not be linked.
    rq::WriteInt32(bytes, elementCountOffset, elements);
  } else if (switches.debugLogging) {
    ctx.log.WriteDirect("FixInventoryTree() Cannot find group object");
  }

  // The whole buffer, with the patched sibling link and count, is rewritten from the start, so the
  // new node lands right after it.
  descriptor->Seek(0, SEEK_SET);
  descriptor->Write(stream.buffer.data(), static_cast<size_t>(stream.length));
  int64_t written = descriptor->Write(newNode.data(), newNode.size());
  // stream.length now covers the appended node, so the reread below includes it.
  if (written > 0) stream.length += static_cast<int32_t>(written);

  if (switches.debugLogging) {
    descriptor->Seek(0, SEEK_SET);
    // Grows the buffer so the reread of the longer stream fits.
    if (stream.buffer.size() < static_cast<size_t>(stream.length)) {
      stream.buffer.resize(static_cast<size_t>(stream.length));
    }
    int64_t reread = descriptor->Read(stream.buffer.data(), static_cast<size_t>(stream.length));
    stream.length = reread > 0 ? static_cast<int32_t>(reread) : 0;
    ctx.log.WriteDirectf(
        "\nFixInventoryTree() exit %s length of zeninventoryTree: %d, elements %d",
        base::EscapeControls(objectName).c_str(), stream.length, elements);
    HexDump(stream.Bytes(), DirectLogSink(ctx.log));
  }
  descriptor->Close();
  // true also when the node was left unlinked or no Group record was found.
  return true;
}

}  // namespace quorbix::editing
