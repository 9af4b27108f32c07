// The per-object handlers that the object search calls: they apply the run's
// current request (settings.currentRecord, built by a category parser) to
// the requirement stream of one application object, and keep the companion
// attributes ("App:Platform", the inventory tree, "App:Registry Settings
// Always") in step.
//
// Dispatch (SET, DEL, RPT, DUMP, and CHG of every category but MACRO), for
// one object:
//   - OS category: reads "App:Platform" (a missing one is added with value 2
//     and taken as 0); SET sets and DEL clears the bit 1 << (os - 1) and
//     writes the value back. Another read failure leaves the attribute alone.
//   - opens settings.streamAttributeName (created when missing) and reads it
//     whole. An empty stream gets "AOT FILE" (and, with -7, the requirement
//     Group record 45/2, memberCount 2). DUMP stops there.
//   - visits the stored records of the current record's type and subtype
//     that IsSimilar() accepts: SET replaces the first one (in place; one of
//     another length keeps its position and takes the new length) unless -r,
//     else appends the record (with -7 it also extends the inventory tree and
//     raises the Group's memberCount); DEL removes each one unless -6 or -7;
//     RPT writes a report line "<object> <category> <detail>\n" for each.
//   - writes the stream back whole, cut to its new length, and closes it.
//   - REGKEY category: gives an empty "App:Registry Settings Always" stream
//     its "AOT FILE" header.
// Returns false when the requirement stream cannot be opened or read (the
// object's stream is then left unchanged), true otherwise.
//
// DispatchChg (CHG MACRO): every stored macro similar to the current one has
// the first occurrence of chgOldText in its value replaced by chgNewText
// (unchanged when the result would exceed 255 characters); the changed
// macros are removed and appended at the end of the stream in their original
// order. Returns false when the stream cannot be opened or read.
//
// Log entries ("Dispatch()", "DispatchChg()") and the direct dump lines are
// written only when settings.debugLogging is on.
#ifndef QUORBIX_EDITING_DISPATCH_H_
#define QUORBIX_EDITING_DISPATCH_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "driver/run_settings.h"
#include "editing/edit_context.h"

namespace quorbix::editing {

bool Dispatch(EditContext& ctx, const std::string& objectName);
bool DispatchChg(EditContext& ctx, const std::string& objectName);

// True when the stored record counts as similar to the current one: same
// type and subtype, and then (unless RPT with -c, which takes every record of
// the type and subtype) by type, numbers on their low 8 bits, counted strings
// equal in count and bytes ignoring the case of A-Z:
//   5  keyName and valueName        6  keyName          10 name
//   30 compare and os               31 compare          32 compare, diskName
//   33 compare                      35 varName
//   36 keyName, for subtype 3 also valueName            44 always
//   other types: never.
// A field that does not lie inside its record makes the records dissimilar.
bool IsSimilar(const driver::RunSettings& settings, std::span<const uint8_t> stored,
               std::span<const uint8_t> current);

// Replaces the first occurrence of `oldText` (an empty one occurs at the
// start) in the terminated text in `text` (`capacity` bytes) by `newText`.
// Returns the position just after the inserted text; `text` itself when
// `oldText` does not occur; nullptr, `text` unchanged, when the result and
// its terminator would not fit in `capacity`.
char* ReplaceText(char* text, size_t capacity, const char* oldText, const char* newText);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_DISPATCH_H_
