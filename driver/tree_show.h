// The text of `quorbix-tree show`: an application object with its integer
// attributes and the records of its stream attributes, in words instead of
// a hex dump.
//
//   CN=Balwick Reader.OU=Apps.O=NYC
//     App:Platform: 0x00000006 (W9X W2K)
//     App:Inventory: AOT file, 2 records, 68 bytes
//          0  type 31/1   length  24  ;MEM                 ;GE;;128
//          1  type 30/1   length  36  ;OS                  ;GE;W2K;5;0;-1;0
//     zenappInventoryTree: inventory tree, 3 nodes, 76 bytes
//         Group elementCount 3
//         node 0  type 2  pointer 1
//           node 1  type 0  pointer 0
//           node 2  type 0  pointer 1
//
// Record lines carry the record's number (from 0, the first record after the
// "AOT FILE" header), type/subtype, length and the two texts of
// DescribeRecord. Inventory tree nodes follow the top-level chain from node
// 0; the children of a type-2 node (its pointer is the first child) are
// indented below it. Indices that are broken (below -1 or above 1000), that
// point past the nodes present, or that lead back to a node already shown
// are named on the line and never followed. Every byte is read through the
// bounds-checked helpers; control characters in texts are shown as \xNN.
#ifndef QUORBIX_DRIVER_TREE_SHOW_H_
#define QUORBIX_DRIVER_TREE_SHOW_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "directory/store_admin.h"

namespace quorbix::driver {

// The whole text for one entry: its name line, then one line for each
// integer attribute and a block for each stream attribute.
std::string ShowApplication(const directory::StoreEntry& entry);

// "0x%08X (names)": W3X, W9X, W2K for bits 0, 1, 2; "none" for 0; other bits
// as "other bits 0x%08X".
std::string DescribePlatform(int32_t platform);

// The block for one stream attribute: a heading line "  NAME: summary" and
// the record or node lines.
std::string ShowStream(std::string_view attribute, std::span<const uint8_t> bytes);

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_TREE_SHOW_H_
