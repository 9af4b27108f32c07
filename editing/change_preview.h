// The preview of one object's change (quorbix -n): what the run would do to
// the object, on standard error, for people to read before they run it
// without -n.
//
//   Would change CN=App1.OU=Apps.O=NYC:
//     App:Inventory: remove ;MEM ;GT;;100
//     App:Inventory: add ;MEM ;GT;;300
//     App:Platform: 0 -> 4
//     zenappInventoryTree: 44 -> 60 bytes
//     App:Registry Settings Always: added, 8 bytes
//
// A stream of AOT records lists each record that leaves it and each that
// enters it, decoded as the report shows them (category and detail texts);
// any other stream (the inventory tree) shows its size before and after;
// an integer shows its value before and after. An attribute the object did
// not have is "added".
#ifndef QUORBIX_EDITING_CHANGE_PREVIEW_H_
#define QUORBIX_EDITING_CHANGE_PREVIEW_H_

#include <span>
#include <string>
#include <string_view>

#include "directory/unit_watch.h"

namespace quorbix::editing {

// The preview text of `changes` to `object`, every line ending in "\n".
std::string PreviewText(std::string_view object,
                        std::span<const directory::AttributeChange> changes);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_CHANGE_PREVIEW_H_
