/*
 * Wraps a DirectoryClient so tests can fail chosen calls and check that resources are released.
 * Each failable method first calls Enter, which logs the operation name and returns a rule's code
 * if a FailOn rule covers this call; the method then returns that code without reaching the
 * wrapped client, and otherwise forwards the call and returns its result. Rules count calls from
 * the moment they are added. AllocBuf, FreeBuf, AllocFilter, FreeFilter and PutFilter also keep
 * books of the buffers and filters handed out. LocaleNotify, IsAuthenticated, FreeBuf and
 * FreeFilter are logged but cannot be failed, and WatchUnitsWith is forwarded without being
 * logged.
 */
#include "directory/testing/fault_injecting_client.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace quorbix::directory {
namespace {

// The names FailOn accepts; each is the string one method below passes to Enter. LocaleNotify,
// IsAuthenticated, FreeBuf, FreeFilter and WatchUnitsWith are absent because their methods never
// call Enter, so a rule on them could never fire.
constexpr std::string_view kFailableOperations[] = {
    "CallsInit",           "QueryLocale", "InitUnicodeTables",
    "CreateContextHandle", "SetContext",  "Login",
    "CloseConn",           "Logout",      "FreeContext",
    "FreeUnicodeTables",   "AllocBuf",    "InitBuf",
    "PutAttrName",         "PutChange",   "PutAttrVal",
    "PutChangeAndVal",     "Read",        "GetAttrCount",
    "GetAttrName",         "GetAttrVal",  "ModifyObject",
    "OpenStream",          "AllocFilter", "AddFilterToken",
    "PutFilter",           "Search",      "GetObjectCount",
    "GetObjectName",       "BeginUnit",   "EndUnit",
    "SetUnitDepth",        "NextUnitOutcome"};

}  // namespace

// The caller keeps ownership of inner, which must outlive this wrapper; owned_ stays empty.
FaultInjectingClient::FaultInjectingClient(DirectoryClient& inner) : inner_(inner) {}

// owned_ is declared before inner_, so it is initialised first and inner_ binds to the object it
// now holds; reversing the member order would bind the reference through an empty pointer.
FaultInjectingClient::FaultInjectingClient(std::unique_ptr<DirectoryClient> inner)
    : owned_(std::move(inner)), inner_(*owned_) {}

FaultInjectingClient::~FaultInjectingClient() = default;

void FaultInjectingClient::FailOn(std::string_view operation, int nth, Code code, int count) {
  // Checking the name here turns a misspelt operation into an immediate exception instead of a
  // rule that silently never matches.
  bool known = std::find(std::begin(kFailableOperations), std::end(kFailableOperations),
                         operation) != std::end(kFailableOperations);
  if (!known) {
    throw std::invalid_argument("FaultInjectingClient: cannot fail " + std::string(operation));
  }
  // nth must be at least 1, and count must be positive or kEveryCall; zero or any other negative
  // throws.
  if (nth < 1 || (count < 1 && count != kEveryCall)) {
    throw std::invalid_argument("FaultInjectingClient: bad call number or count");
  }
  // Rules keep the order they were added in, and seen starts at 0, so calls made before FailOn are
  // not counted.
  rules_.push_back(Rule{std::string(operation), nth, count, code});
}

void FaultInjectingClient::ForceAuthenticated(std::optional<bool> answer) {
  authenticated_ = answer;
}

void FaultInjectingClient::ClearFailures() {
  rules_.clear();
  // Only the rules and the forced answer are cleared; the call log and the buffer and filter books
  // are kept.
  authenticated_.reset();
}

int FaultInjectingClient::CallCount(std::string_view operation) const {
  // Counts logged names, failed calls included, because Enter logs before it checks rules.
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), operation));
}

Code FaultInjectingClient::Enter(std::string_view operation) {
  // Logging comes before the rule check, so an injected failure still shows in Calls.
  calls_.emplace_back(operation);
  Code failure = kSuccess;
  // Every rule for this operation advances seen, even after an earlier rule has already picked a
  // failure, so each rule counts calls on its own; when ranges overlap, the rule added first wins.
  // For example, FailOn("Read", 2, -601, 2) fails the 2nd and 3rd Read (seen 2 and 3 are both
  // below 2 + 2) and passes the 4th.
  for (Rule& rule : rules_) {
    if (rule.operation != operation) continue;
    ++rule.seen;
    bool inRange = rule.seen >= rule.first &&
                   (rule.count == kEveryCall || rule.seen < rule.first + rule.count);
    // Testing failure == kSuccess keeps the first matching rule's code.
    if (inRange && failure == kSuccess) failure = rule.code;
  }
  return failure;
}

Code FaultInjectingClient::CallsInit() {
  // A nonzero code from Enter returns at once, so the wrapped client is not called and the outputs
  // stay untouched.
  if (Code code = Enter("CallsInit")) return code;
  return inner_.CallsInit();
}

Code FaultInjectingClient::QueryLocale(LocaleRecord* record) {
  if (Code code = Enter("QueryLocale")) return code;
  return inner_.QueryLocale(record);
}

Code FaultInjectingClient::InitUnicodeTables(int32_t countryCode, int32_t codePage) {
  if (Code code = Enter("InitUnicodeTables")) return code;
  return inner_.InitUnicodeTables(countryCode, codePage);
}

void FaultInjectingClient::LocaleNotify() {
  // Not failable: it is logged and then forwarded.
  calls_.emplace_back("LocaleNotify");
  inner_.LocaleNotify();
}

bool FaultInjectingClient::IsAuthenticated() {
  calls_.emplace_back("IsAuthenticated");
  // A forced answer skips the wrapped client entirely, though the call is still logged.
  if (authenticated_) return *authenticated_;
  return inner_.IsAuthenticated();
}

Code FaultInjectingClient::CreateContextHandle(ContextHandle* context) {
  if (Code code = Enter("CreateContextHandle")) return code;
  return inner_.CreateContextHandle(context);
}

Code FaultInjectingClient::SetContext(ContextHandle context, int32_t key, std::string_view value) {
  if (Code code = Enter("SetContext")) return code;
  return inner_.SetContext(context, key, value);
}

Code FaultInjectingClient::Login(ContextHandle context, std::string_view user,
                                 std::string_view password) {
  if (Code code = Enter("Login")) return code;
  return inner_.Login(context, user, password);
}

Code FaultInjectingClient::CloseConn(uint32_t connection) {
  if (Code code = Enter("CloseConn")) return code;
  return inner_.CloseConn(connection);
}

Code FaultInjectingClient::Logout(ContextHandle context) {
  if (Code code = Enter("Logout")) return code;
  return inner_.Logout(context);
}

Code FaultInjectingClient::FreeContext(ContextHandle context) {
  if (Code code = Enter("FreeContext")) return code;
  return inner_.FreeContext(context);
}

Code FaultInjectingClient::FreeUnicodeTables() {
  if (Code code = Enter("FreeUnicodeTables")) return code;
  return inner_.FreeUnicodeTables();
}

Code FaultInjectingClient::AllocBuf(size_t size, Buffer** buffer) {
  if (Code code = Enter("AllocBuf")) return code;
  Code code = inner_.AllocBuf(size, buffer);
  // Only a successful allocation takes the next number, 1 for the first; injected and real
  // failures take none.
  if (code == kSuccess && buffer != nullptr) buffers_[*buffer] = nextBufferNumber_++;
  return code;
}

Code FaultInjectingClient::InitBuf(ContextHandle context, int32_t operation, Buffer* buffer) {
  if (Code code = Enter("InitBuf")) return code;
  return inner_.InitBuf(context, operation, buffer);
}

void FaultInjectingClient::FreeBuf(Buffer* buffer) {
  calls_.emplace_back("FreeBuf");
  // A buffer not allocated through this wrapper is still forwarded, but it leaves the books and
  // ReleasedBuffers alone.
  auto it = buffers_.find(buffer);
  if (it != buffers_.end()) {
    // released_ records allocation numbers in release order: freeing buffers 1 and 2 in reverse
    // gives {2, 1}.
    released_.push_back(it->second);
    buffers_.erase(it);
  }
  inner_.FreeBuf(buffer);
}

Code FaultInjectingClient::PutAttrName(ContextHandle context, Buffer* buffer,
                                       std::string_view attribute) {
  if (Code code = Enter("PutAttrName")) return code;
  return inner_.PutAttrName(context, buffer, attribute);
}

Code FaultInjectingClient::PutChange(ContextHandle context, Buffer* buffer, int32_t changeKind,
                                     std::string_view attribute) {
  if (Code code = Enter("PutChange")) return code;
  return inner_.PutChange(context, buffer, changeKind, attribute);
}

Code FaultInjectingClient::PutAttrVal(ContextHandle context, Buffer* buffer, int32_t syntax,
                                      const AttributeValue& value) {
  if (Code code = Enter("PutAttrVal")) return code;
  return inner_.PutAttrVal(context, buffer, syntax, value);
}

Code FaultInjectingClient::PutChangeAndVal(ContextHandle context, Buffer* buffer,
                                           int32_t changeKind, std::string_view attribute,
                                           int32_t syntax, const AttributeValue& value) {
  if (Code code = Enter("PutChangeAndVal")) return code;
  return inner_.PutChangeAndVal(context, buffer, changeKind, attribute, syntax, value);
}

Code FaultInjectingClient::Read(ContextHandle context, std::string_view object, int32_t infoType,
                                bool allAttributes, Buffer* names, IterationHandle* iteration,
                                Buffer* result) {
  if (Code code = Enter("Read")) return code;
  return inner_.Read(context, object, infoType, allAttributes, names, iteration, result);
}

Code FaultInjectingClient::GetAttrCount(ContextHandle context, Buffer* result, uint32_t* count) {
  if (Code code = Enter("GetAttrCount")) return code;
  return inner_.GetAttrCount(context, result, count);
}

Code FaultInjectingClient::GetAttrName(ContextHandle context, Buffer* result, std::string* name,
                                       uint32_t* valueCount, int32_t* syntax) {
  if (Code code = Enter("GetAttrName")) return code;
  return inner_.GetAttrName(context, result, name, valueCount, syntax);
}

Code FaultInjectingClient::GetAttrVal(ContextHandle context, Buffer* result, int32_t syntax,
                                      AttributeValue* value) {
  if (Code code = Enter("GetAttrVal")) return code;
  return inner_.GetAttrVal(context, result, syntax, value);
}

Code FaultInjectingClient::ModifyObject(ContextHandle context, std::string_view object,
                                        IterationHandle* iteration, int32_t more, Buffer* changes) {
  if (Code code = Enter("ModifyObject")) return code;
  return inner_.ModifyObject(context, object, iteration, more, changes);
}

Code FaultInjectingClient::OpenStream(ContextHandle context, std::string_view object,
                                      std::string_view attribute, int32_t flags,
                                      std::unique_ptr<StreamDescriptor>* descriptor) {
  if (Code code = Enter("OpenStream")) return code;
  return inner_.OpenStream(context, object, attribute, flags, descriptor);
}

Code FaultInjectingClient::AllocFilter(Filter** cursor) {
  if (Code code = Enter("AllocFilter")) return code;
  Code code = inner_.AllocFilter(cursor);
  // The filter counts as open until FreeFilter releases it or a successful PutFilter takes it
  // over.
  if (code == kSuccess && cursor != nullptr) filters_.insert(*cursor);
  return code;
}

Code FaultInjectingClient::AddFilterToken(Filter* cursor, int32_t token,
                                          std::optional<std::string_view> value, int32_t syntax) {
  if (Code code = Enter("AddFilterToken")) return code;
  return inner_.AddFilterToken(cursor, token, value, syntax);
}

void FaultInjectingClient::FreeFilter(Filter* cursor) {
  calls_.emplace_back("FreeFilter");
  // Erasing an unknown filter does nothing, and the call is forwarded either way.
  filters_.erase(cursor);
  inner_.FreeFilter(cursor);
}

Code FaultInjectingClient::PutFilter(ContextHandle context, Buffer* buffer, Filter* cursor) {
  if (Code code = Enter("PutFilter")) return code;
  Code code = inner_.PutFilter(context, buffer, cursor);
  // After a successful PutFilter the filter counts as taken over and leaves the books; after a
  // failure it stays open until FreeFilter.
  if (code == kSuccess) filters_.erase(cursor);
  return code;
}

Code FaultInjectingClient::Search(ContextHandle context, std::string_view base, int32_t scope,
                                  bool searchAliases, Buffer* filter, int32_t infoType,
                                  bool allAttributes, Buffer* attributeNames,
                                  IterationHandle* iteration, int32_t countObjectsToSearch,
                                  int32_t* countObjectsSearched, Buffer* result) {
  if (Code code = Enter("Search")) return code;
  return inner_.Search(context, base, scope, searchAliases, filter, infoType, allAttributes,
                       attributeNames, iteration, countObjectsToSearch, countObjectsSearched,
                       result);
}

Code FaultInjectingClient::GetObjectCount(ContextHandle context, Buffer* result, uint32_t* count) {
  if (Code code = Enter("GetObjectCount")) return code;
  return inner_.GetObjectCount(context, result, count);
}

Code FaultInjectingClient::GetObjectName(ContextHandle context, Buffer* result, std::string* name,
                                         uint32_t* attributeCount) {
  if (Code code = Enter("GetObjectName")) return code;
  return inner_.GetObjectName(context, result, name, attributeCount);
}

Code FaultInjectingClient::BeginUnit(ContextHandle context, std::string_view object) {
  if (Code code = Enter("BeginUnit")) return code;
  return inner_.BeginUnit(context, object);
}

Code FaultInjectingClient::EndUnit(ContextHandle context, std::string_view object) {
  if (Code code = Enter("EndUnit")) return code;
  return inner_.EndUnit(context, object);
}

Code FaultInjectingClient::SetUnitDepth(ContextHandle context, size_t depth) {
  if (Code code = Enter("SetUnitDepth")) return code;
  return inner_.SetUnitDepth(context, depth);
}

Code FaultInjectingClient::NextUnitOutcome(ContextHandle context, bool wait, std::string* object,
                                           Code* outcome) {
  if (Code code = Enter("NextUnitOutcome")) return code;
  return inner_.NextUnitOutcome(context, wait, object, outcome);
}

Code FaultInjectingClient::WatchUnitsWith(UnitWatch* watch, WatchMode mode) {
  // Forwarded as is: neither logged nor open to failure.
  return inner_.WatchUnitsWith(watch, mode);
}

}  // namespace quorbix::directory
