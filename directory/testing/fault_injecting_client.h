// FaultInjectingClient: test support. Wraps any DirectoryClient and passes
// every call through, except those it was told to fail: FailOn("Read", 2,
// -601) makes the second Read from now on return -601 without reaching the
// wrapped client (its outputs are left untouched). Operation names are the
// method names of DirectoryClient.
//
// It also keeps the books a test needs to see that resources are released on
// every path: the calls made (in order), the buffers and filters handed out
// and not yet released, and the order in which buffers were released.
#ifndef QUORBIX_DIRECTORY_TESTING_FAULT_INJECTING_CLIENT_H_
#define QUORBIX_DIRECTORY_TESTING_FAULT_INJECTING_CLIENT_H_

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "directory/client.h"

namespace quorbix::directory {

class FaultInjectingClient : public DirectoryClient {
 public:
  static constexpr int kEveryCall = -1;

  explicit FaultInjectingClient(DirectoryClient& inner);
  explicit FaultInjectingClient(std::unique_ptr<DirectoryClient> inner);
  ~FaultInjectingClient() override;

  // The `nth` call of `operation` (1-based, counted from this call on) and
  // the `count` - 1 calls after it (kEveryCall: every call from the nth on)
  // return `code`. Throws std::invalid_argument for an unknown name and for
  // the operations that return nothing to fail with (LocaleNotify, FreeBuf,
  // FreeFilter, IsAuthenticated: see ForceAuthenticated).
  void FailOn(std::string_view operation, int nth, Code code, int count = 1);
  // IsAuthenticated answers `answer` without calling through; nullopt passes
  // it through again.
  void ForceAuthenticated(std::optional<bool> answer);
  void ClearFailures();

  // Every call, failed ones included, by operation name.
  const std::vector<std::string>& Calls() const { return calls_; }
  int CallCount(std::string_view operation) const;
  void ClearCalls() { calls_.clear(); }
  // Buffers allocated through this wrapper and not released yet; filters
  // allocated and neither released nor taken over by PutFilter.
  int OpenBuffers() const { return static_cast<int>(buffers_.size()); }
  int OpenFilters() const { return static_cast<int>(filters_.size()); }
  // Released buffers, each named by its allocation number (1 for the first
  // buffer allocated through this wrapper).
  const std::vector<int>& ReleasedBuffers() const { return released_; }

  Code CallsInit() override;
  Code QueryLocale(LocaleRecord* record) override;
  Code InitUnicodeTables(int32_t countryCode, int32_t codePage) override;
  void LocaleNotify() override;
  bool IsAuthenticated() override;
  Code CreateContextHandle(ContextHandle* context) override;
  Code SetContext(ContextHandle context, int32_t key, std::string_view value) override;
  Code Login(ContextHandle context, std::string_view user, std::string_view password) override;
  Code CloseConn(uint32_t connection) override;
  Code Logout(ContextHandle context) override;
  Code FreeContext(ContextHandle context) override;
  Code FreeUnicodeTables() override;
  Code AllocBuf(size_t size, Buffer** buffer) override;
  Code InitBuf(ContextHandle context, int32_t operation, Buffer* buffer) override;
  void FreeBuf(Buffer* buffer) override;
  Code PutAttrName(ContextHandle context, Buffer* buffer, std::string_view attribute) override;
  Code PutChange(ContextHandle context, Buffer* buffer, int32_t changeKind,
                 std::string_view attribute) override;
  Code PutAttrVal(ContextHandle context, Buffer* buffer, int32_t syntax,
                  const AttributeValue& value) override;
  Code PutChangeAndVal(ContextHandle context, Buffer* buffer, int32_t changeKind,
                       std::string_view attribute, int32_t syntax,
                       const AttributeValue& value) override;
  Code Read(ContextHandle context, std::string_view object, int32_t infoType, bool allAttributes,
            Buffer* names, IterationHandle* iteration, Buffer* result) override;
  Code GetAttrCount(ContextHandle context, Buffer* result, uint32_t* count) override;
  Code GetAttrName(ContextHandle context, Buffer* result, std::string* name, uint32_t* valueCount,
                   int32_t* syntax) override;
  Code GetAttrVal(ContextHandle context, Buffer* result, int32_t syntax,
                  AttributeValue* value) override;
  Code ModifyObject(ContextHandle context, std::string_view object, IterationHandle* iteration,
                    int32_t more, Buffer* changes) override;
  Code OpenStream(ContextHandle context, std::string_view object, std::string_view attribute,
                  int32_t flags, std::unique_ptr<StreamDescriptor>* descriptor) override;
  Code AllocFilter(Filter** cursor) override;
  Code AddFilterToken(Filter* cursor, int32_t token, std::optional<std::string_view> value,
                      int32_t syntax) override;
  void FreeFilter(Filter* cursor) override;
  Code PutFilter(ContextHandle context, Buffer* buffer, Filter* cursor) override;
  Code Search(ContextHandle context, std::string_view base, int32_t scope, bool searchAliases,
              Buffer* filter, int32_t infoType, bool allAttributes, Buffer* attributeNames,
              IterationHandle* iteration, int32_t countObjectsToSearch,
              int32_t* countObjectsSearched, Buffer* result) override;
  Code GetObjectCount(ContextHandle context, Buffer* result, uint32_t* count) override;
  Code GetObjectName(ContextHandle context, Buffer* result, std::string* name,
                     uint32_t* attributeCount) override;
  Code BeginUnit(ContextHandle context, std::string_view object) override;
  Code EndUnit(ContextHandle context, std::string_view object) override;
  Code SetUnitDepth(ContextHandle context, size_t depth) override;
  Code NextUnitOutcome(ContextHandle context, bool wait, std::string* object,
                       Code* outcome) override;
  Code WatchUnitsWith(UnitWatch* watch, WatchMode mode) override;

 private:
  struct Rule {
    std::string operation;
    int first;  // 1-based
    int count;  // kEveryCall: no end
    Code code;
    int seen = 0;
  };

  // Records the call; the code to fail it with, or 0 to pass it through.
  Code Enter(std::string_view operation);

  std::unique_ptr<DirectoryClient> owned_;
  DirectoryClient& inner_;
  std::vector<Rule> rules_;
  std::optional<bool> authenticated_;
  std::vector<std::string> calls_;
  std::map<Buffer*, int> buffers_;
  int nextBufferNumber_ = 1;
  std::vector<int> released_;
  std::set<Filter*> filters_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_TESTING_FAULT_INJECTING_CLIENT_H_
