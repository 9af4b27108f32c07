// The client layer's implementation: the call set's mechanics (buffers,
// filters, result batches, iteration handles, stream descriptors) written
// once over a Backend.
//
// Buffers and filters are objects of this layer; the pointers handed out are
// checked against the live ones on every call, so a stale or foreign pointer
// gives kErrBadHandle instead of undefined behaviour (a released buffer may
// be handed out again by a later AllocBuf, as freed memory would be). Sizes
// are counted the way the wire format of a 4096-byte buffer would count them:
// a name or text value takes 4 bytes of length and its characters, an
// integer or a code 4 bytes; what does not fit gives kErrBufferFull and
// leaves the buffer as it was.
#include <atomic>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "directory/backend_choice.h"
#include "directory/client.h"
#include "directory/client_buffers.h"
#include "requirements/byte_codec.h"
#include "base/ascii.h"

namespace quorbix::directory {

namespace {

// Implements DirectoryClient as BufferedClient, which keeps handle tables for contexts, buffers,
// filters and open searches and passes the directory work itself to a Backend held by shared
// pointer. CallsInit must succeed before most calls do anything, since they start with Ready or
// CheckContext. Put calls fill a request buffer, charging each item against its capacity through
// Reserve; Read, ModifyObject and Search consume it and fill a result buffer that the Get calls
// walk in order. Search pages names from the backend into a per-search queue and hands them out in
// batches sized to the result buffer. kLargestBuffer is the largest size AllocBuf accepts.
constexpr size_t kLargestBuffer = 64 * 1024;
// Names asked of the backend per search page. Each page is a round trip to an
// LDAP server, which also brings the objects' attributes along; 500 is the
// default size limit of OpenLDAP, so a page never runs into it there.
constexpr size_t kSearchPageSize = 500;
// The locale the layer reports: country code 1, code page 65001 (UTF-8).
constexpr int32_t kCountryCode = 1;
constexpr int32_t kCodePage = 65001;
// Byte positions in LocaleRecord::bytes at which QueryLocale writes the code page and the country
// code.
constexpr int64_t kCodePageOffset = 56;
constexpr int64_t kCountryOffset = 60;

// Hands out stream descriptor numbers in increasing order. When the number handed out reaches the
// int32 maximum less one, the counter is set back to 3, so fetch_add never carries it past the
// maximum; numbers repeat only after that wrap.
int32_t NextDescriptorNumber() {
  // Process-wide, positive, starting at 3 like the first free descriptor of a
  // process that has its three standard streams open.
  static std::atomic<int32_t> next{3};
  int32_t number = next.fetch_add(1);
  if (number >= std::numeric_limits<int32_t>::max() - 1) next.store(3);
  return number;
}

using base::EqualsIgnoringCase;

class BufferedClient final : public DirectoryClient {
 public:
  // Backend chosen later by CallsInit from the directory setting; errorLine receives its error
  // text.
  explicit BufferedClient(std::function<void(std::string_view)> errorLine)
      : errorLine_(std::move(errorLine)), fromSetting_(true) {}
  // Uses the given backend as is; CallsInit then only checks that it is non-null.
  explicit BufferedClient(std::unique_ptr<Backend> backend)
      : fromSetting_(false), backend_(std::move(backend)) {}

  // Repeated calls after a success return at once. If opening the backend fails, initialised_
  // stays false and a later call tries again from the setting.
  Code CallsInit() override {
    if (initialised_) return kSuccess;
    if (fromSetting_) {
      // Without a caller's sink, errors go to stderr after stdout is flushed, so output already
      // written to stdout appears before the error text.
      std::function<void(std::string_view)> line = errorLine_;
      if (!line) {
        line = [](std::string_view text) {
          std::fflush(stdout);
          std::fwrite(text.data(), 1, text.size(), stderr);
        };
      }
      std::unique_ptr<Backend> opened;
      if (Code code = OpenBackend(ReadDirectorySetting(), line, &opened)) return code;
      backend_ = std::move(opened);
    }
    if (!backend_) return kErrSystemFailure;
    initialised_ = true;
    return kSuccess;
  }

  // The record is zeroed first, so every byte apart from the two fields written stays zero.
  Code QueryLocale(LocaleRecord* record) override {
    if (Code code = Ready()) return code;
    if (record == nullptr) return kErrInvalidRequest;
    *record = LocaleRecord{};
    requirements::WriteInt32(record->bytes, kCodePageOffset, kCodePage);
    requirements::WriteInt32(record->bytes, kCountryOffset, kCountryCode);
    return kSuccess;
  }

  Code InitUnicodeTables(int32_t, int32_t) override { return Ready(); }
  void LocaleNotify() override {}

  // backend_ is dereferenced only once initialisation has succeeded, and CallsInit never sets
  // initialised_ without a backend.
  bool IsAuthenticated() override { return initialised_ && backend_->IsAuthenticated(); }

  // Handles come from a counter starting at 1 and are never reused within a client, so a freed
  // handle stays invalid.
  Code CreateContextHandle(ContextHandle* context) override {
    if (Code code = Ready()) return code;
    if (context == nullptr) return kErrInvalidRequest;
    *context = nextContext_++;
    contexts_.insert(*context);
    return kSuccess;
  }

  // Only the tree name reaches the backend. A name context is accepted only when it is "[Root]" in
  // any letter case, and is not stored; every other key or value gives kErrInvalidRequest.
  Code SetContext(ContextHandle context, int32_t key, std::string_view value) override {
    if (Code code = CheckContext(context)) return code;
    if (key == kContextTreeName) return backend_->SelectTree(value);
    if (key == kContextNameContext && EqualsIgnoringCase(value, "[Root]")) return kSuccess;
    return kErrInvalidRequest;
  }

  Code Login(ContextHandle context, std::string_view user, std::string_view password) override {
    if (Code code = CheckContext(context)) return code;
    return backend_->Login(user, password);
  }

  // The layer has one connection to its directory, named 0.
  Code CloseConn(uint32_t connection) override {
    if (Code code = Ready()) return code;
    return connection == 0 ? kSuccess : kErrBadHandle;
  }

  Code Logout(ContextHandle context) override {
    if (Code code = CheckContext(context)) return code;
    return backend_->Logout();
  }

  // Open searches begun under this context are dropped as well, freeing their slots for
  // StoreSearch; buffers and filters are not tied to a context and remain live.
  Code FreeContext(ContextHandle context) override {
    if (Code code = CheckContext(context)) return code;
    contexts_.erase(context);
    for (std::unique_ptr<OpenSearch>& search : searches_) {
      if (search && search->context == context) search.reset();
    }
    return kSuccess;
  }

  Code FreeUnicodeTables() override { return Ready(); }

  // --- Buffers ---

  Code AllocBuf(size_t size, Buffer** buffer) override {
    if (Code code = Ready()) return code;
    if (buffer == nullptr || size == 0 || size > kLargestBuffer) return kErrInvalidRequest;
    try {
      std::unique_ptr<Buffer> owned;
      if (spareBuffers_.empty()) {
        owned = std::make_unique<Buffer>();
      } else {
        owned = std::move(spareBuffers_.back());
        spareBuffers_.pop_back();
      }
      owned->Reset(size);
      Buffer* raw = owned.get();
      buffers_.emplace(raw, std::move(owned));
      *buffer = raw;
    } catch (const std::bad_alloc&) {
      return kErrInsufficientMemory;
    }
    return kSuccess;
  }

  // Reset keeps the capacity fixed at AllocBuf and empties the buffer; the operation chosen here
  // decides which Put calls and which consumer the buffer will accept.
  Code InitBuf(ContextHandle context, int32_t operation, Buffer* buffer) override {
    if (Code code = CheckContext(context)) return code;
    Buffer* b = Lookup(buffer);
    if (b == nullptr) return kErrBadHandle;
    if (operation != kOperationRead && operation != kOperationModify &&
        operation != kOperationSearchFilter) {
      return kErrInvalidRequest;
    }
    b->Reset(b->capacity);
    b->operation = operation;
    return kSuccess;
  }

  // A few released buffers are kept for the next AllocBuf: every attribute
  // read of every object allocates two.
  void FreeBuf(Buffer* buffer) override {
    // A pointer that is not live is ignored. Once kSpareBuffers are held, the released buffer is
    // destroyed when it leaves scope.
    auto it = buffers_.find(buffer);
    if (it == buffers_.end()) return;
    std::unique_ptr<Buffer> released = std::move(it->second);
    buffers_.erase(it);
    if (spareBuffers_.size() < kSpareBuffers) {
      released->Reset(released->capacity);
      spareBuffers_.push_back(std::move(released));
    }
  }

  Code PutAttrName(ContextHandle context, Buffer* buffer, std::string_view attribute) override {
    Buffer* b = nullptr;
    if (Code code = RequestBuffer(context, buffer, kOperationRead, &b)) return code;
    if (attribute.empty()) return kErrInvalidRequest;
    // Reserve either charges the whole cost or nothing, so a name that does not fit leaves the
    // buffer's count and its name list unchanged.
    if (!Reserve(*b, NameCost(attribute))) return kErrBufferFull;
    b->attributeNames.emplace_back(attribute);
    return kSuccess;
  }

  Code PutChange(ContextHandle context, Buffer* buffer, int32_t changeKind,
                 std::string_view attribute) override {
    Buffer* b = nullptr;
    if (Code code = RequestBuffer(context, buffer, kOperationModify, &b)) return code;
    if (!IsChangeKind(changeKind) || attribute.empty()) return kErrInvalidRequest;
    // The cost covers the change kind field and the attribute name; the value is charged later by
    // PutAttrVal.
    if (!Reserve(*b, kFieldSize + NameCost(attribute))) return kErrBufferFull;
    Buffer::RequestChange change;
    change.change.kind = changeKind;
    change.change.attribute = std::string(attribute);
    b->changes.push_back(std::move(change));
    return kSuccess;
  }

  Code PutAttrVal(ContextHandle context, Buffer* buffer, int32_t syntax,
                  const AttributeValue& value) override {
    Buffer* b = nullptr;
    if (Code code = RequestBuffer(context, buffer, kOperationModify, &b)) return code;
    // A value belongs to the last change put, so a value with no change before it is rejected.
    if (b->changes.empty()) return kErrInvalidRequest;
    AttributeValue stored = Normalised(syntax, value);
    Buffer::RequestChange& last = b->changes.back();
    // The first value fills the change PutChange left open and is charged for the value alone.
    if (!last.hasValue) {
      if (!Reserve(*b, ValueCost(stored))) return kErrBufferFull;
      last.change.value = std::move(stored);
      last.hasValue = true;
      return kSuccess;
    }
    // A further value of the same change travels as a change of its own.
    if (!Reserve(*b, kFieldSize + NameCost(last.change.attribute) + ValueCost(stored))) {
      return kErrBufferFull;
    }
    Buffer::RequestChange another = last;
    another.change.value = std::move(stored);
    b->changes.push_back(std::move(another));
    return kSuccess;
  }

  // PutChange and PutAttrVal in one step: the change is complete as soon as it is stored, so
  // ModifyObject will accept it.
  Code PutChangeAndVal(ContextHandle context, Buffer* buffer, int32_t changeKind,
                       std::string_view attribute, int32_t syntax,
                       const AttributeValue& value) override {
    Buffer* b = nullptr;
    if (Code code = RequestBuffer(context, buffer, kOperationModify, &b)) return code;
    if (!IsChangeKind(changeKind) || attribute.empty()) return kErrInvalidRequest;
    AttributeValue stored = Normalised(syntax, value);
    if (!Reserve(*b, kFieldSize + NameCost(attribute) + ValueCost(stored))) {
      return kErrBufferFull;
    }
    Buffer::RequestChange change;
    change.change.kind = changeKind;
    change.change.attribute = std::string(attribute);
    change.change.value = std::move(stored);
    change.hasValue = true;
    b->changes.push_back(std::move(change));
    return kSuccess;
  }

  // --- Reads and writes ---

  Code Read(ContextHandle context, std::string_view object, int32_t infoType, bool allAttributes,
            Buffer* names, IterationHandle* iteration, Buffer* result) override {
    Buffer* request = nullptr;
    if (Code code = RequestBuffer(context, names, kOperationRead, &request)) return code;
    // The result buffer may have any operation; only its being live is checked.
    Buffer* out = Lookup(result);
    if (out == nullptr) return kErrBadHandle;
    // The layer reads the attributes named in the request only.
    if (allAttributes || (infoType != 0 && infoType != 1)) return kErrInvalidRequest;

    std::vector<Buffer::ResultAttribute> attributes;
    size_t used = 0;
    // A missing attribute is skipped unless it is the first one named, whose kErrNoSuchAttribute
    // is returned to the caller. Any other backend failure ends the read with nothing written to
    // the result.
    for (size_t i = 0; i < request->attributeNames.size(); ++i) {
      const std::string& name = request->attributeNames[i];
      std::vector<AttributeValue> values;
      Code code = backend_->ReadAttribute(object, name, &values);
      if (code == kErrNoSuchAttribute && i > 0) continue;
      if (code != kSuccess) return code;
      Buffer::ResultAttribute attribute;
      attribute.name = name;
      // An attribute with no values takes its syntax from SyntaxOf(name); otherwise from its first
      // value.
      attribute.syntax = values.empty() ? SyntaxOf(name) : values.front().syntax;
      // The running cost is compared with the result buffer's full capacity, not with what it
      // already holds, because SetResult replaces its contents. With infoType 0 only names are
      // counted and kept; with infoType 1 values are counted and kept too.
      used += NameCost(name) + 2 * kFieldSize;
      for (AttributeValue& value : values) {
        // A stream's content is reached through OpenStream, never the buffer.
        if (attribute.syntax == kSyntaxStream) value.data.clear();
        // The cost is taken after a stream value's data is cleared, so stream content is never
        // charged against the buffer.
        if (infoType == 1) used += ValueCost(value);
      }
      if (infoType == 1) attribute.values = std::move(values);
      if (used > out->capacity) return kErrBufferFull;
      attributes.push_back(std::move(attribute));
    }
    if (iteration != nullptr) *iteration = kNoIteration;
    // The result is written only after every attribute fits, so a failed Read leaves the previous
    // result in place.
    SetResult(*out, Buffer::Result::kRead);
    out->attributes = std::move(attributes);
    return kSuccess;
  }

  Code GetAttrCount(ContextHandle context, Buffer* result, uint32_t* count) override {
    Buffer* b = nullptr;
    if (Code code = ResultBuffer(context, result, Buffer::Result::kRead, &b)) return code;
    if (count == nullptr) return kErrInvalidRequest;
    *count = static_cast<uint32_t>(b->attributes.size());
    return kSuccess;
  }

  Code GetAttrName(ContextHandle context, Buffer* result, std::string* name, uint32_t* valueCount,
                   int32_t* syntax) override {
    Buffer* b = nullptr;
    if (Code code = ResultBuffer(context, result, Buffer::Result::kRead, &b)) return code;
    // Each call moves to the next attribute and restarts its value position, so GetAttrVal then
    // returns that attribute's values from the first.
    if (b->nextAttribute >= b->attributes.size()) return kErrNoMoreEntries;
    const Buffer::ResultAttribute& attribute = b->attributes[b->nextAttribute++];
    b->nextValue = 0;
    if (name != nullptr) *name = attribute.name;
    if (valueCount != nullptr) *valueCount = static_cast<uint32_t>(attribute.values.size());
    if (syntax != nullptr) *syntax = attribute.syntax;
    return kSuccess;
  }

  Code GetAttrVal(ContextHandle context, Buffer* result, int32_t syntax,
                  AttributeValue* value) override {
    Buffer* b = nullptr;
    if (Code code = ResultBuffer(context, result, Buffer::Result::kRead, &b)) return code;
    // GetAttrVal reads the attribute most recently returned by GetAttrName, so at least one
    // GetAttrName must come first.
    if (value == nullptr || b->nextAttribute == 0) return kErrInvalidRequest;
    const Buffer::ResultAttribute& attribute = b->attributes[b->nextAttribute - 1];
    if (b->nextValue >= attribute.values.size()) return kErrNoMoreEntries;
    const AttributeValue& stored = attribute.values[b->nextValue];
    // A syntax mismatch returns an error without advancing, so the caller can ask again for the
    // same value with the right syntax.
    if (stored.syntax != syntax) return kErrSyntaxViolation;
    *value = stored;
    ++b->nextValue;
    return kSuccess;
  }

  Code ModifyObject(ContextHandle context, std::string_view object, IterationHandle* iteration,
                    int32_t, Buffer* changes) override {
    Buffer* b = nullptr;
    if (Code code = RequestBuffer(context, changes, kOperationModify, &b)) return code;
    std::vector<Change> list;
    for (const Buffer::RequestChange& change : b->changes) {
      // A change put without a value makes the whole modification invalid; nothing is sent to the
      // backend.
      if (!change.hasValue) return kErrInvalidRequest;
      list.push_back(change.change);
    }
    if (iteration != nullptr) *iteration = kNoIteration;
    return backend_->Modify(object, list);
  }

  Code OpenStream(ContextHandle context, std::string_view object, std::string_view attribute,
                  int32_t flags, std::unique_ptr<StreamDescriptor>* descriptor) override {
    if (Code code = CheckContext(context)) return code;
    constexpr int32_t kRead = 1;
    constexpr int32_t kWrite = 2;
    if (descriptor == nullptr || flags == 0 || (flags & ~(kRead | kWrite)) != 0) {
      return kErrInvalidRequest;
    }
    std::vector<uint8_t> content;
    // The whole content is read at open time, so failures of the object or attribute show up here
    // rather than when the stream is used.
    if (Code code = backend_->ReadStream(object, attribute, &content)) return code;
    // The closure keeps the backend in use at this moment, so a later WatchUnitsWith does not
    // change where this stream's content is written.
    std::shared_ptr<Backend> backend = backend_;
    bool writable = (flags & kWrite) != 0;
    auto onClose = [backend, writable, objectName = std::string(object),
                    attributeName = std::string(attribute)](std::span<const uint8_t> bytes) {
      // A stream opened without the write flag refuses to store on close, giving kErrNoAccess.
      if (!writable) return kErrNoAccess;
      return backend->WriteStream(objectName, attributeName, bytes);
    };
    *descriptor =
        std::make_unique<StreamDescriptor>(NextDescriptorNumber(), std::move(content), onClose);
    return kSuccess;
  }

  // --- Search ---

  Code AllocFilter(Filter** cursor) override {
    if (Code code = Ready()) return code;
    if (cursor == nullptr) return kErrInvalidRequest;
    auto owned = std::make_unique<Filter>();
    Filter* raw = owned.get();
    filters_.emplace(raw, std::move(owned));
    *cursor = raw;
    return kSuccess;
  }

  Code AddFilterToken(Filter* cursor, int32_t token, std::optional<std::string_view> value,
                      int32_t syntax) override {
    if (Code code = Ready()) return code;
    auto it = filters_.find(cursor);
    if (it == filters_.end()) return kErrBadHandle;
    Filter& filter = *it->second;
    // Operator tokens drop any value given; name and value tokens need one. Any other token is
    // rejected before the filter is touched.
    switch (token) {
      case kTokenEnd:
      case kTokenOr:
      case kTokenAnd:
      case kTokenNot:
      case kTokenEquals:
        value.reset();
        break;
      case kTokenAttributeValue:
      case kTokenAttributeName:
        if (!value) return kErrInvalidRequest;
        break;
      default:
        return kErrInvalidRequest;
    }
    // No token is taken after End, and the total is capped at kBufferSize / kFieldSize tokens.
    if (filter.ended || filter.tokens.size() >= kBufferSize / kFieldSize) {
      return kErrInvalidRequest;
    }
    Filter::Token added;
    added.token = token;
    if (value) added.value = std::string(*value);
    added.syntax = syntax;
    filter.tokens.push_back(std::move(added));
    if (token == kTokenEnd) filter.ended = true;
    return kSuccess;
  }

  // Erasing a pointer that is not live does nothing, so a filter already taken over by PutFilter
  // can be freed again without effect.
  void FreeFilter(Filter* cursor) override { filters_.erase(cursor); }

  // Takes the filter over on success only; on failure the caller still owns
  // it and releases it with FreeFilter.
  Code PutFilter(ContextHandle context, Buffer* buffer, Filter* cursor) override {
    Buffer* b = nullptr;
    if (Code code = RequestBuffer(context, buffer, kOperationSearchFilter, &b)) return code;
    auto it = filters_.find(cursor);
    if (it == filters_.end()) return kErrBadHandle;
    // The filter must have been ended, and a buffer holds only one filter.
    if (!it->second->ended || b->filter) return kErrInvalidRequest;
    size_t cost = 0;
    for (const Filter::Token& token : it->second->tokens) {
      // Each token is charged two fields plus the name cost of its value, if it has one.
      cost += 2 * kFieldSize + (token.value ? NameCost(*token.value) : 0);
    }
    if (!Reserve(*b, cost)) return kErrBufferFull;
    b->filter = std::move(it->second);
    filters_.erase(it);
    return kSuccess;
  }

  Code Search(ContextHandle context, std::string_view base, int32_t scope, bool, Buffer* filter,
              int32_t, bool, Buffer*, IterationHandle* iteration, int32_t,
              int32_t* countObjectsSearched, Buffer* result) override {
    if (Code code = CheckContext(context)) return code;
    if (iteration == nullptr) return kErrInvalidRequest;
    Buffer* filterBuffer = Lookup(filter);
    Buffer* out = Lookup(result);
    if (filterBuffer == nullptr || out == nullptr) return kErrBadHandle;

    // With no iteration handle a new search is built from the filter buffer; otherwise the handle
    // names the slot of a search begun earlier under the same context.
    size_t slot = 0;
    if (*iteration == kNoIteration) {
      if (filterBuffer->operation != kOperationSearchFilter || !filterBuffer->filter) {
        return kErrInvalidRequest;
      }
      auto search = std::make_unique<OpenSearch>();
      search->context = context;
      if (!QueryFromFilter(*filterBuffer->filter, &search->query)) return kErrInvalidRequest;
      // Every check comes before StoreSearch, so a rejected request leaves no slot occupied.
      if (scope < 0 || scope > 2) return kErrInvalidRequest;
      search->query.base = std::string(base);
      search->query.scope = scope;
      search->query.pageSize = kSearchPageSize;
      slot = StoreSearch(std::move(search));
    } else {
      slot = static_cast<size_t>(*iteration);
      if (*iteration < 0 || slot >= searches_.size() || !searches_[slot] ||
          searches_[slot]->context != context) {
        return kErrBadHandle;
      }
    }

    OpenSearch& search = *searches_[slot];
    std::vector<std::string> batch;
    size_t used = 0;
    Code failure = kSuccess;
    while (true) {
      // An empty queue is refilled from the backend until it reports its last page with an empty
      // cookie. The first page starts with an empty cookie, so a backend answering that page with
      // an empty cookie ends the search after one page.
      if (search.pending.empty()) {
        if (search.backendDone) break;
        std::vector<std::string> page;
        std::string previousCookie = search.cookie;
        failure = backend_->SearchPage(search.query, &search.cookie, &page);
        if (failure != kSuccess) break;
        if (page.empty() && !search.cookie.empty() && search.cookie == previousCookie) {
          failure = kErrSystemFailure;  // a backend that would page forever
          break;
        }
        search.backendDone = search.cookie.empty();
        for (std::string& name : page) search.pending.push_back(std::move(name));
        continue;
      }
      // Names are moved from the queue while they fit. With a 4096-byte result buffer and names
      // costing 1004 each, four fit in 4016 bytes, the fifth would make 5020, so it stays queued
      // for the next call.
      size_t cost = NameCost(search.pending.front());
      // A name longer than a whole buffer travels alone in its batch: names
      // of any length the directory allows must reach the handler.
      if (!batch.empty() && used + cost > out->capacity) break;
      used += cost;
      batch.push_back(std::move(search.pending.front()));
      search.pending.pop_front();
    }
    // A backend failure drops the search and clears the handle, even if names were already
    // fetched; the result buffer keeps its previous contents.
    if (failure != kSuccess) {
      searches_[slot].reset();
      *iteration = kNoIteration;
      return failure;
    }

    SetResult(*out, Buffer::Result::kSearch);
    out->objectNames = std::move(batch);
    if (countObjectsSearched != nullptr) {
      *countObjectsSearched = static_cast<int32_t>(out->objectNames.size());
    }
    // The search ends once its queue is empty and the backend has given its last page; otherwise
    // the slot index goes back as the handle for the next call.
    if (search.pending.empty() && search.backendDone) {
      searches_[slot].reset();
      *iteration = kNoIteration;
    } else {
      *iteration = static_cast<IterationHandle>(slot);
    }
    return kSuccess;
  }

  Code GetObjectCount(ContextHandle context, Buffer* result, uint32_t* count) override {
    Buffer* b = nullptr;
    if (Code code = ResultBuffer(context, result, Buffer::Result::kSearch, &b)) return code;
    if (count == nullptr) return kErrInvalidRequest;
    *count = static_cast<uint32_t>(b->objectNames.size());
    return kSuccess;
  }

  Code GetObjectName(ContextHandle context, Buffer* result, std::string* name,
                     uint32_t* attributeCount) override {
    Buffer* b = nullptr;
    if (Code code = ResultBuffer(context, result, Buffer::Result::kSearch, &b)) return code;
    if (name == nullptr) return kErrInvalidRequest;
    if (b->nextObject >= b->objectNames.size()) return kErrNoMoreEntries;
    *name = b->objectNames[b->nextObject++];
    // Search results carry names only, so the attribute count is always 0.
    if (attributeCount != nullptr) *attributeCount = 0;
    return kSuccess;
  }

  // --- Units of work ---

  Code BeginUnit(ContextHandle context, std::string_view object) override {
    if (Code code = CheckContext(context)) return code;
    return backend_->BeginUnit(object);
  }

  Code EndUnit(ContextHandle context, std::string_view object) override {
    if (Code code = CheckContext(context)) return code;
    return backend_->EndUnit(object);
  }

  Code SetUnitDepth(ContextHandle context, size_t depth) override {
    if (Code code = CheckContext(context)) return code;
    backend_->SetUnitDepth(depth);
    return kSuccess;
  }

  Code NextUnitOutcome(ContextHandle context, bool wait, std::string* object,
                       Code* outcome) override {
    if (Code code = CheckContext(context)) return code;
    if (object == nullptr || outcome == nullptr) return kErrInvalidRequest;
    // The backend's false means no outcome is available; it is reported as kErrNoMoreEntries.
    return backend_->NextUnitOutcome(wait, object, outcome) ? kSuccess : kErrNoMoreEntries;
  }

  // Each call wraps the unwatched backend, not an earlier wrapper, so watches do not stack; a null
  // watch restores the unwatched backend.
  Code WatchUnitsWith(UnitWatch* watch, WatchMode mode) override {
    if (Code code = Ready()) return code;
    if (!unwatched_) unwatched_ = backend_;
    backend_ = watch == nullptr ? unwatched_ : WatchUnits(unwatched_, *watch, mode);
    return kSuccess;
  }

 private:
  // State of one search between Search calls: the context that began it, the query built from its
  // filter, the backend's paging cookie, names fetched but not handed out, and whether the backend
  // has given its last page.
  struct OpenSearch {
    ContextHandle context = 0;
    SearchQuery query;
    std::string cookie;
    std::deque<std::string> pending;  // names fetched but not yet handed out
    bool backendDone = false;
  };

  Code Ready() const { return initialised_ ? kSuccess : kErrNotInitialised; }

  Code CheckContext(ContextHandle context) const {
    if (Code code = Ready()) return code;
    return contexts_.count(context) != 0 ? kSuccess : kErrBadHandle;
  }

  Buffer* Lookup(Buffer* buffer) const {
    auto it = buffers_.find(buffer);
    return it == buffers_.end() ? nullptr : it->second.get();
  }

  // Checks the context, that the buffer is live and that InitBuf gave it the required operation.
  // found may be set even when the operation does not match.
  Code RequestBuffer(ContextHandle context, Buffer* buffer, int32_t operation,
                     Buffer** found) const {
    if (Code code = CheckContext(context)) return code;
    *found = Lookup(buffer);
    if (*found == nullptr) return kErrBadHandle;
    return (*found)->operation == operation ? kSuccess : kErrInvalidRequest;
  }

  // Accepts only a buffer whose latest result is of the given kind, so search results cannot be
  // read with the attribute calls or the other way round.
  Code ResultBuffer(ContextHandle context, Buffer* buffer, Buffer::Result kind,
                    Buffer** found) const {
    if (Code code = CheckContext(context)) return code;
    *found = Lookup(buffer);
    if (*found == nullptr) return kErrBadHandle;
    return (*found)->result == kind ? kSuccess : kErrInvalidRequest;
  }

  static bool IsChangeKind(int32_t kind) {
    return kind == kChangeAddValue || kind == kChangeOverwriteValue;
  }

  // Callers keep used no larger than capacity, so the subtraction cannot wrap; on failure used is
  // left unchanged.
  static bool Reserve(Buffer& buffer, size_t cost) {
    if (cost > buffer.capacity - buffer.used) return false;
    buffer.used += cost;
    return true;
  }

  // Empties all result state and rewinds every read position, so a buffer reused for another
  // result shows nothing of the previous one.
  static void SetResult(Buffer& buffer, Buffer::Result kind) {
    buffer.result = kind;
    buffer.attributes.clear();
    buffer.nextAttribute = 0;
    buffer.nextValue = 0;
    buffer.objectNames.clear();
    buffer.nextObject = 0;
  }

  // The first free slot is reused, so iteration handles stay small; a handle of a finished search
  // may name a later search, which Search accepts only under the same context.
  size_t StoreSearch(std::unique_ptr<OpenSearch> search) {
    for (size_t i = 0; i < searches_.size(); ++i) {
      if (!searches_[i]) {
        searches_[i] = std::move(search);
        return i;
      }
    }
    searches_.push_back(std::move(search));
    return searches_.size() - 1;
  }

  std::function<void(std::string_view)> errorLine_;
  bool fromSetting_;
  std::shared_ptr<Backend> backend_;
  // Empty until the first WatchUnitsWith; from then on backend_ may be a wrapper around it.
  std::shared_ptr<Backend> unwatched_;   // the backend itself while units are watched
  bool initialised_ = false;
  ContextHandle nextContext_ = 1;
  std::set<ContextHandle> contexts_;
  // Keyed by the pointer handed out, so every call can tell a live buffer from a stale or foreign
  // one.
  std::map<Buffer*, std::unique_ptr<Buffer>> buffers_;
  static constexpr size_t kSpareBuffers = 4;
  std::vector<std::unique_ptr<Buffer>> spareBuffers_;
  // Filters not yet taken over by PutFilter; PutFilter moves one into its buffer and removes its
  // entry here.
  std::map<Filter*, std::unique_ptr<Filter>> filters_;
  // Indexed by iteration handle; a null entry is a free slot.
  std::vector<std::unique_ptr<OpenSearch>> searches_;
};

}  // namespace

// The returned client opens its backend from the directory setting in CallsInit.
std::unique_ptr<DirectoryClient> NewDirectoryClient(
    std::function<void(std::string_view)> errorLine) {
  return std::make_unique<BufferedClient>(std::move(errorLine));
}

// The returned client uses the given backend.
std::unique_ptr<DirectoryClient> NewDirectoryClient(std::unique_ptr<Backend> backend) {
  return std::make_unique<BufferedClient>(std::move(backend));
}

}  // namespace quorbix::directory
