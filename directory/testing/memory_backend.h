// MemoryBackend: test support. A Backend that keeps one small tree in memory,
// for the tests of the client layer, DS and the object handlers. Not used by
// the tool itself.
//
// Entries (containers and objects) are kept in insertion order; searches
// return them in that order. Names are NDS names ("CN=App1.OU=Apps.O=NYC");
// they are split on unescaped '.' and compared component by component,
// ignoring case. A typeless component ("NYC") matches a component of any
// type with that value. Adding an entry adds its missing parent containers.
//
// Schema: an attribute added by Modify takes the syntax SyntaxOf() gives its
// name, and every attribute holds at most one value. A value whose syntax
// differs from the attribute's gives kErrSyntaxViolation.
//
// Units of work: writes are applied at once; BeginUnit keeps a copy of the
// object, and an EndUnit that fails (forced by FailEndUnits or FailNext) puts
// that copy back, so nothing of the unit remains, as the interface promises.
//
// Write-back in the background, once the test asked for it with
// WriteBackInBackground(): with SetUnitDepth(d) above 0, EndUnit does its
// work at once but answers kUnitPending and keeps the outcome back.
// NextUnitOutcome without waiting hands the oldest one out only once d
// outcomes are kept, so that a test sees outcomes arrive after later units.
//
// Failures on request: FailNext("Modify", code) makes the next call of that
// operation return `code` without doing anything (EndUnit also rolls back).
// Every call of a Backend operation is recorded in Calls() as
// "<Operation> <object>[ <attribute>]" ("SearchPage <base>", "Login <user>").
//
// Fixture functions given a name that is not in the tree (or not valid)
// throw std::invalid_argument: that is a fault of the test.
#ifndef QUORBIX_DIRECTORY_TESTING_MEMORY_BACKEND_H_
#define QUORBIX_DIRECTORY_TESTING_MEMORY_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"

namespace quorbix::directory {

class MemoryBackend : public Backend {
 public:
  // The other client's change that FailEndUnits applies after a rollback.
  using OtherChange = std::function<void(MemoryBackend&)>;

  MemoryBackend();
  ~MemoryBackend() override;

  // --- Fixture ---
  void SetTreeName(std::string tree);  // "QUORBIX_TREE" until set
  // Adds a container (class "Organization" for an O=, else
  // "Organizational Unit"); an existing one is left as it is.
  void AddContainer(std::string_view ndsName);
  // Adds an object of `objectClass` (an existing one is left as it is).
  void AddObject(std::string_view ndsName, std::string_view objectClass = "App:Application");
  void SetInteger(std::string_view object, std::string_view attribute, int32_t value);
  // An attribute of syntax 3 (case-ignore string) holding `text`.
  void SetString(std::string_view object, std::string_view attribute, std::string_view text);
  void SetStream(std::string_view object, std::string_view attribute,
                 std::span<const uint8_t> content);
  void SetStream(std::string_view object, std::string_view attribute, std::string_view content);
  // A stream attribute that exists without a value: ReadStream answers
  // kErrNoSuchValue, ReadAttribute gives no values.
  void AddAttributeWithoutValue(std::string_view object, std::string_view attribute);
  void RemoveAttribute(std::string_view object, std::string_view attribute);
  // With a user, IsAuthenticated() is false until Login succeeds.
  void AddUser(std::string_view ndsName, std::string_view password);
  // Most names one search page returns; 0 (the default) uses the query's.
  void SetPageSize(size_t pageSize);
  // The next `count` EndUnit calls answer kErrConcurrentChange: the unit is
  // rolled back, then `otherChange` (when given) is applied as another
  // client's write.
  void FailEndUnits(int count, OtherChange otherChange = {});
  // The next `count` calls of `operation` (a Backend operation name other
  // than IsAuthenticated) return `code` and change nothing.
  void FailNext(std::string_view operation, Code code, int count = 1);
  // From now on SetUnitDepth is honoured (see the class comment); until then
  // every EndUnit answers its outcome itself.
  void WriteBackInBackground() { backgroundWriteBack_ = true; }

  // --- Assertions ---
  bool HasObject(std::string_view name) const;
  bool HasAttribute(std::string_view object, std::string_view attribute) const;
  // The value of an integer attribute; nullopt when missing, without value or
  // not an integer.
  std::optional<int32_t> GetInteger(std::string_view object, std::string_view attribute) const;
  // The content of a stream attribute; nullopt when missing, without value or
  // not a stream.
  std::optional<std::vector<uint8_t>> GetStream(std::string_view object,
                                                std::string_view attribute) const;
  bool IsLoggedIn() const { return !loggedInUser_.empty(); }
  bool InUnit() const { return unit_.has_value(); }
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // --- Backend ---
  Code SelectTree(std::string_view tree) override;
  bool IsAuthenticated() override;
  Code Login(std::string_view user, std::string_view password) override;
  Code Logout() override;
  Code ReadAttribute(std::string_view object, std::string_view attribute,
                     std::vector<AttributeValue>* values) override;
  Code Modify(std::string_view object, std::span<const Change> changes) override;
  Code ReadStream(std::string_view object, std::string_view attribute,
                  std::vector<uint8_t>* content) override;
  Code WriteStream(std::string_view object, std::string_view attribute,
                   std::span<const uint8_t> content) override;
  Code SearchPage(const SearchQuery& query, std::string* cookie,
                  std::vector<std::string>* names) override;
  Code BeginUnit(std::string_view object) override;
  Code EndUnit(std::string_view object) override;
  Code AbandonUnit(std::string_view object) override;
  void SetUnitDepth(size_t depth) override;
  bool NextUnitOutcome(bool wait, std::string* object, Code* code) override;

 private:
  struct Attribute {
    std::string name;
    int32_t syntax = kSyntaxCaseIgnoreString;
    std::vector<AttributeValue> values;  // at most one
  };
  struct Component {
    std::string type;   // upper case; empty when typeless
    std::string value;  // as written, escapes kept
  };
  struct Entry {
    std::string name;                   // as added
    std::vector<Component> components;  // most specific first
    std::string objectClass;
    std::vector<Attribute> attributes;  // in the order added
  };
  struct Unit {
    size_t entry;
    std::vector<Attribute> saved;
  };
  struct Failure {
    Code code;
    int remaining;
  };

  static std::optional<std::vector<Component>> Split(std::string_view name);
  static bool SameComponent(const Component& a, const Component& b);
  static bool IsBelow(const std::vector<Component>& name, const std::vector<Component>& base,
                      size_t depth);
  std::optional<size_t> Find(std::string_view name) const;
  size_t FindOrThrow(std::string_view name) const;
  size_t AddEntry(std::string_view name, std::string_view objectClass);
  static Attribute* FindAttribute(Entry& entry, std::string_view attribute);
  static const Attribute* FindAttribute(const Entry& entry, std::string_view attribute);
  Attribute& AttributeFor(std::string_view object, std::string_view attribute, int32_t syntax);
  // The injected code for `operation`, or 0; records the call.
  Code Enter(std::string_view operation, std::string_view detail);

  std::string treeName_ = "QUORBIX_TREE";
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> users_;  // name, password
  std::string loggedInUser_;
  size_t pageSize_ = 0;
  std::optional<Unit> unit_;
  int endUnitConflicts_ = 0;
  OtherChange otherChange_;
  bool backgroundWriteBack_ = false;
  size_t unitDepth_ = 0;
  std::deque<std::pair<std::string, Code>> outcomes_;  // kept back, oldest first
  std::map<std::string, std::vector<Failure>, std::less<>> failures_;
  std::vector<std::string> calls_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_TESTING_MEMORY_BACKEND_H_
