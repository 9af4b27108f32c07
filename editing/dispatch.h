// The per-object handlers that the object search calls: they apply the run's
// request (a record built by a category builder) to the requirement stream
// of one application object, and keep the companion attributes
// ("App:Platform", the inventory tree, "App:Registry Settings Always") in
// step. Which stored records a request concerns is decided by IsSimilar
// (similarity.h).
//
// Dispatch (SET, DEL, RPT, DUMP, and CHG of every category whose values CHG
// does not edit), for one object:
//   - opens request.streamAttributeName (created when missing) and reads it
//     whole. For SET, a stream whose records do not run cleanly to its end
//     (a record shorter than its header or running past the end, a header
//     cut short) is left as it is, with nothing else of the object changed:
//     "<object>: the records of <attribute> do not run cleanly to its end;
//     the object is left as it is\n" on standard error (the object name's
//     control characters written as \xHH), and false is returned.
//   - a category whose companion is the platform bit (OS): reads
//     "App:Platform" (a missing one is added with value 2 and taken as 0);
//     SET sets and DEL clears the bit 1 << (os - 1) and writes the value
//     back. Another read failure leaves the attribute alone.
//   - an empty stream gets "AOT FILE" (and, with -7, the requirement
//     Group record 45/2, memberCount 2). DUMP stops there.
//   - visits the stored records of the request record's type and subtype
//     that IsSimilar() accepts: SET replaces the first one (in place; one of
//     another length keeps its position and takes the new length) unless -r,
//     else appends the record (with -7 it also hands the record number it
//     took to FixInventoryTree and raises the Group's memberCount); DEL
//     removes each one unless -6 or -7 (all of them in one pass over the
//     stream); RPT hands each one to the report
//     writer, when there is one.
//   - writes the stream back whole, cut to its new length, and closes it.
//   - a category whose companion is "App:Registry Settings Always" (REGKEY):
//     gives an empty such stream its "AOT FILE" header.
// Returns false when the requirement stream cannot be opened or read, or is
// damaged under SET (the object's stream is then left unchanged), true
// otherwise.
//
// DispatchChg (CHG MACRO): every stored macro similar to the request's has
// the first occurrence of chgOldText in its value replaced by chgNewText
// (unchanged when the result would exceed 255 characters); the changed
// macros are removed and appended at the end of the stream in their original
// order. A damaged stream (as for SET) is left as it is, with the same
// message. Returns false when the stream cannot be opened or read or is
// damaged.
//
// Log entries ("Dispatch()", "DispatchChg()") and the direct dump lines are
// written only when request.switches.debugLogging is on.
#ifndef QUORBIX_EDITING_DISPATCH_H_
#define QUORBIX_EDITING_DISPATCH_H_

#include <cstddef>
#include <string>

#include "editing/edit_context.h"
#include "editing/request.h"

namespace quorbix::editing {

bool Dispatch(EditContext& ctx, const std::string& objectName);
bool DispatchChg(EditContext& ctx, const std::string& objectName);

using ObjectHandler = bool (*)(EditContext& ctx, const std::string& objectName);

// The handler of `request`: DispatchChg for CHG of a category whose values
// CHG edits (MACRO), Dispatch for everything else.
ObjectHandler HandlerFor(const Request& request);

// Replaces the first occurrence of `oldText` (an empty one occurs at the
// start) in the terminated text in `text` (`capacity` bytes) by `newText`.
// Returns the position just after the inserted text; `text` itself when
// `oldText` does not occur; nullptr, `text` unchanged, when the result and
// its terminator would not fit in `capacity`.
char* ReplaceText(char* text, size_t capacity, const char* oldText, const char* newText);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_DISPATCH_H_
