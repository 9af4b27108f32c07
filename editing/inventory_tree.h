// The inventory tree repair of ZEN7: every requirement record that SET
// appends gets one node in the object's "zenappInventoryTree" stream.
//
//   tree  = "AOT FILE" group node*
//   group = type:int32(45) subtype:int32(1) length:int32(20)
//           elementCount:int32 reserved:int32
//   node  = type:int32 unused:int32 nextSibling:int32 pointer:int32
//
// Nodes follow the Group record directly (node i at 20 + 16 i bytes after
// its start) and are not AOT records. Index -1 ends a chain; the top-level
// chain starts at node 0; a node of type 2 has children, the first at index
// `pointer`. An appended node is (0, 0, -1, recordNumber - 1).
#ifndef QUORBIX_EDITING_INVENTORY_TREE_H_
#define QUORBIX_EDITING_INVENTORY_TREE_H_

#include <cstdint>
#include <string>

#include "editing/edit_context.h"

namespace quorbix::editing {

// Appends the node of the record SET just added as number `recordNumber`
// (the number AOTStream::GetLast gave before the record was added) to the
// object's tree, creating the tree (header and Group with elementCount
// 0) when it is missing or empty, links it behind the last node of the
// top-level chain and sets elementCount to its low byte + 1.
//
// A chain index above 1000, negative other than -1, past the nodes present,
// or seen before in the same walk is never followed ("\npChild->nextSibling
// = %d. Broken chain" in the log); the node is then appended and counted but
// no node is linked to it. Likewise when elementCount does not match the
// nodes present (the new node would not get index elementCount). Without a
// Group record the node is appended and nothing is counted or linked.
//
// Returns false when the stream cannot be opened or read (nothing written),
// true otherwise. Direct log lines and dumps only with
// ctx.request.switches.debugLogging.
bool FixInventoryTree(EditContext& ctx, const std::string& objectName, int32_t recordNumber);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_INVENTORY_TREE_H_
