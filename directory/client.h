// DirectoryClient: the directory call set that the tool's directory code (DS)
// uses, standing in for the vendor client libraries. Every call returns a
// code of codes.h, 0 for success. Buffers and filters are opaque objects
// owned by the layer: allocated by AllocBuf/AllocFilter, released by
// FreeBuf/FreeFilter (PutFilter takes the filter over).
//
// NewDirectoryClient() gives the layer's implementation, which writes the
// mechanics once (request buffers of 4096 bytes, attribute names and changes
// put into them, values read out of them, filters, search results packed into
// 4096-byte batches behind an iteration handle, stream descriptors) over a
// Backend. FaultInjectingClient (testing/fault_injecting_client.h) wraps any
// client for tests.
#ifndef QUORBIX_DIRECTORY_CLIENT_H_
#define QUORBIX_DIRECTORY_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "directory/backend.h"
#include "directory/codes.h"
#include "directory/stream_descriptor.h"
#include "directory/unit_watch.h"

namespace quorbix::directory {

using ContextHandle = int32_t;
using IterationHandle = int32_t;   // -1: before the first call / no batch follows
inline constexpr IterationHandle kNoIteration = -1;
inline constexpr size_t kBufferSize = 4096;

struct Buffer;   // opaque
struct Filter;   // opaque

enum BufferOperation : int32_t {
  kOperationRead = 3,
  kOperationModify = 9,
  kOperationSearchFilter = 28,
};

enum ContextKey : int32_t {
  kContextNameContext = 3,   // "[Root]"
  kContextTreeName = 11,
};

enum FilterToken : int32_t {
  kTokenEnd = 0,
  kTokenOr = 1,
  kTokenAnd = 2,
  kTokenNot = 3,
  kTokenAttributeValue = 6,
  kTokenEquals = 7,
  kTokenAttributeName = 14,
};

// The 128-byte locale record; the words at bytes 56 and 60 feed
// InitUnicodeTables.
struct LocaleRecord {
  uint8_t bytes[128] = {};
};

class DirectoryClient {
 public:
  virtual ~DirectoryClient() = default;

  // --- Set-up, context and login ---
  // Opens the directory chosen by the setting (backend_choice.h). A missing
  // or unreadable store: kErrDirectoryMissing or kErrSystemFailure, after one
  // line on standard error naming the path and the command that creates one.
  virtual Code CallsInit() = 0;
  virtual Code QueryLocale(LocaleRecord* record) = 0;
  virtual Code InitUnicodeTables(int32_t countryCode, int32_t codePage) = 0;
  virtual void LocaleNotify() = 0;           // result not used
  virtual bool IsAuthenticated() = 0;
  virtual Code CreateContextHandle(ContextHandle* context) = 0;
  virtual Code SetContext(ContextHandle context, int32_t key, std::string_view value) = 0;
  virtual Code Login(ContextHandle context, std::string_view user,
                     std::string_view password) = 0;
  virtual Code CloseConn(uint32_t connection) = 0;
  virtual Code Logout(ContextHandle context) = 0;
  virtual Code FreeContext(ContextHandle context) = 0;
  virtual Code FreeUnicodeTables() = 0;

  // --- Buffers ---
  virtual Code AllocBuf(size_t size, Buffer** buffer) = 0;
  virtual Code InitBuf(ContextHandle context, int32_t operation, Buffer* buffer) = 0;
  virtual void FreeBuf(Buffer* buffer) = 0;
  virtual Code PutAttrName(ContextHandle context, Buffer* buffer,
                           std::string_view attribute) = 0;
  virtual Code PutChange(ContextHandle context, Buffer* buffer, int32_t changeKind,
                         std::string_view attribute) = 0;
  virtual Code PutAttrVal(ContextHandle context, Buffer* buffer, int32_t syntax,
                          const AttributeValue& value) = 0;
  virtual Code PutChangeAndVal(ContextHandle context, Buffer* buffer,
                               int32_t changeKind, std::string_view attribute,
                               int32_t syntax, const AttributeValue& value) = 0;

  // --- Reads and writes ---
  // Reads the attributes named in `names` (a read buffer) of `object` into
  // `result`. kErrNoSuchAttribute when the object lacks the (first) named
  // attribute; kErrNoSuchEntry when the object does not exist.
  virtual Code Read(ContextHandle context, std::string_view object, int32_t infoType,
                    bool allAttributes, Buffer* names, IterationHandle* iteration,
                    Buffer* result) = 0;
  virtual Code GetAttrCount(ContextHandle context, Buffer* result, uint32_t* count) = 0;
  // The next attribute of a read result: its name, value count and syntax.
  virtual Code GetAttrName(ContextHandle context, Buffer* result, std::string* name,
                           uint32_t* valueCount, int32_t* syntax) = 0;
  // The next value of the current attribute, read as `syntax`;
  // kErrSyntaxViolation when the stored value has another syntax.
  virtual Code GetAttrVal(ContextHandle context, Buffer* result, int32_t syntax,
                          AttributeValue* value) = 0;
  virtual Code ModifyObject(ContextHandle context, std::string_view object,
                            IterationHandle* iteration, int32_t more,
                            Buffer* changes) = 0;
  // Opens a stream attribute for reading and writing (flags 3). 0 with
  // `descriptor` set; kErrNoSuchValue when the attribute has no value yet;
  // kErrNoSuchAttribute; kErrNoSuchEntry; kErrIllegalAttribute.
  virtual Code OpenStream(ContextHandle context, std::string_view object,
                          std::string_view attribute, int32_t flags,
                          std::unique_ptr<StreamDescriptor>* descriptor) = 0;

  // --- Search ---
  virtual Code AllocFilter(Filter** cursor) = 0;
  // `value` is nullopt for tokens without a value.
  virtual Code AddFilterToken(Filter* cursor, int32_t token,
                              std::optional<std::string_view> value,
                              int32_t syntax) = 0;
  virtual void FreeFilter(Filter* cursor) = 0;
  // Stores the filter into a search-filter buffer; the buffer owns it after.
  virtual Code PutFilter(ContextHandle context, Buffer* buffer, Filter* cursor) = 0;
  // One batch of objects below `base` that match the filter, packed into
  // `result` (4096 bytes). `iteration` is -1 before the first call and -1
  // after the last batch. kErrNoSuchEntry when the base does not exist.
  virtual Code Search(ContextHandle context, std::string_view base, int32_t scope,
                      bool searchAliases, Buffer* filter, int32_t infoType,
                      bool allAttributes, Buffer* attributeNames,
                      IterationHandle* iteration, int32_t countObjectsToSearch,
                      int32_t* countObjectsSearched, Buffer* result) = 0;
  virtual Code GetObjectCount(ContextHandle context, Buffer* result, uint32_t* count) = 0;
  // The next object name of a search result.
  virtual Code GetObjectName(ContextHandle context, Buffer* result, std::string* name,
                             uint32_t* attributeCount) = 0;

  // --- Units of work (beyond the vendor call set) ---
  // Brackets one handler call on one object; see Backend::BeginUnit.
  virtual Code BeginUnit(ContextHandle context, std::string_view object) = 0;
  // kErrConcurrentChange: nothing of the unit was applied; run it again.
  // kErrConnectionLost: the connection was lost and made again while the
  // changes were on their way; they may or may not have been applied: run
  // the unit again from a fresh read.
  // kUnitPending (only after SetUnitDepth above 0): the changes are on their
  // way; the outcome follows from NextUnitOutcome.
  virtual Code EndUnit(ContextHandle context, std::string_view object) = 0;
  // See Backend::SetUnitDepth; 0 (the default) makes every EndUnit answer
  // its outcome itself.
  virtual Code SetUnitDepth(ContextHandle context, size_t depth) = 0;
  // The outcome of the oldest pending unit into `object` and `outcome`;
  // kErrNoMoreEntries when none is pending or, without `wait`, none has
  // arrived yet.
  virtual Code NextUnitOutcome(ContextHandle context, bool wait, std::string* object,
                               Code* outcome) = 0;
  // From now on the units go through WatchUnits (unit_watch.h) with `watch`
  // and `mode`; nullptr ends the watching. REQUIRES: no unit open or
  // pending. kErrNotInitialised before CallsInit.
  virtual Code WatchUnitsWith(UnitWatch* watch, WatchMode mode) = 0;
};

// Opens its backend from the QUORBIX_DIRECTORY setting at CallsInit.
// `errorLine` receives the one standard-error line of a set-up failure.
std::unique_ptr<DirectoryClient> NewDirectoryClient(
    std::function<void(std::string_view)> errorLine = {});
// Over a backend made by the caller (tests, quorbix-tree); CallsInit then
// only marks the layer started.
std::unique_ptr<DirectoryClient> NewDirectoryClient(std::unique_ptr<Backend> backend);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_CLIENT_H_
