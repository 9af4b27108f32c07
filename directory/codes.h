// The result codes of the directory client layer, named once. Every operation
// returns a signed 32-bit code: 0 for success, a negative code otherwise.
// The numbers follow the directory's own where it has one; they are part of
// the tool's output (messages print them) and are never renumbered.
#ifndef QUORBIX_DIRECTORY_CODES_H_
#define QUORBIX_DIRECTORY_CODES_H_

#include <cstdint>

namespace quorbix::directory {

using Code = int32_t;

inline constexpr Code kSuccess = 0;

// Not a failure: EndUnit sent the unit's changes and the directory applies
// them in the background; the outcome follows (Backend::NextUnitOutcome).
inline constexpr Code kUnitPending = 1;

// Client-side failures.
inline constexpr Code kErrBufferFull = -119;         // a value does not fit the 4096-byte buffer
inline constexpr Code kErrInsufficientMemory = -150;
inline constexpr Code kErrBadHandle = -302;          // unknown buffer, filter, context or iteration handle
inline constexpr Code kErrInvalidRequest = -305;     // a call out of order, a malformed filter, a bad argument
inline constexpr Code kErrNoMoreEntries = -316;      // reading past the last name or value of a result buffer
inline constexpr Code kErrNotInitialised = -320;     // a call before CallsInit succeeded

// Directory answers.
inline constexpr Code kErrNoSuchEntry = -601;        // the object (or search base) does not exist
inline constexpr Code kErrNoSuchValue = -602;        // the stream attribute has no value yet
inline constexpr Code kErrNoSuchAttribute = -603;    // the object has no such attribute
inline constexpr Code kErrNoSuchClass = -604;
inline constexpr Code kErrIllegalAttribute = -608;   // e.g. writing a stream through an integer call
inline constexpr Code kErrSyntaxViolation = -613;    // the value does not have the attribute's syntax
inline constexpr Code kErrDuplicateValue = -614;     // adding an attribute the object already has
inline constexpr Code kErrTransportFailure = -625;   // the directory server cannot be reached
inline constexpr Code kErrSystemFailure = -632;      // the store or server failed (I/O, corrupt file)
inline constexpr Code kErrUnknownTree = -636;        // SetContext with a tree name this directory does not serve
inline constexpr Code kErrFailedAuthentication = -669;
inline constexpr Code kErrNoAccess = -672;
inline constexpr Code kErrDirectoryMissing = -680;   // no store file where the setting points
inline constexpr Code kErrBusy = -654;               // the store stayed locked past the busy timeout
inline constexpr Code kErrConcurrentChange = -695;   // EndUnit: another client changed the object meanwhile
// The tool's own: a wait for the directory ran past its time limit (LDAP's
// TIMEOUT or NETWORK_TIMEOUT); the connection is not used again.
inline constexpr Code kErrTimeLimit = -710;
// The tool's own: EndUnit or a unit's outcome after the connection was lost
// while the unit's changes were on their way, and was made again: they may or
// may not have been applied. The caller runs the unit again from a fresh
// read (a change that had landed is then found in place).
inline constexpr Code kErrConnectionLost = -711;

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_CODES_H_
