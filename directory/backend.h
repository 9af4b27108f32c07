// The narrow backend interface under the directory client layer: only what a
// directory must do. The client layer (client.h) writes the call set's
// mechanics (buffers, filters, batches, descriptors) once over it; the
// embedded store (store_backend.h) and LDAP (ldap_backend.h) implement it.
//
// Names are NDS-style and typed: "CN=App1.OU=Apps.O=NYC" (names.h).
// Attribute names are the directory's own: "App:Platform", "App:Inventory".
// Every operation returns a code of codes.h.
#ifndef QUORBIX_DIRECTORY_BACKEND_H_
#define QUORBIX_DIRECTORY_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/codes.h"
#include "directory/tool_attributes.h"

namespace quorbix::directory {

// One attribute value. Integers use `integer`; texts and streams use `data`.
struct AttributeValue {
  int32_t syntax = kSyntaxCaseIgnoreString;
  int32_t integer = 0;
  std::string data;
};

// The syntax the directory's schema gives an attribute: the tool's known
// attributes (App:Platform 8; the six requirement and tree streams 21;
// Object Class 20) and kSyntaxCaseIgnoreString for any other name.
int32_t SyntaxOf(std::string_view attribute);

enum ChangeKind : int32_t {
  kChangeAddValue = 2,        // add a value; adds the attribute when missing
  kChangeOverwriteValue = 5,  // replace the attribute's value(s) by this one
};

struct Change {
  int32_t kind = kChangeAddValue;
  std::string attribute;
  AttributeValue value;
};

struct SearchQuery {
  std::string base;          // container, NDS name
  int32_t scope = 1;         // 0 base only, 1 one level, 2 whole subtree
  std::string objectClass;   // "App:Application"
  std::string namePattern;   // CN pattern, '*' any run of characters, case ignored
  size_t pageSize = 100;     // most names one page may return
};

class Backend {
 public:
  virtual ~Backend() = default;

  // 0 when `tree` (case ignored) names the directory this backend serves,
  // kErrUnknownTree otherwise.
  virtual Code SelectTree(std::string_view tree) = 0;
  // True when no login is needed (the store has no users; LDAP: a bind with
  // the client library's own settings succeeded).
  virtual bool IsAuthenticated() = 0;
  // 0, or kErrFailedAuthentication (wrong user or password), or another code.
  virtual Code Login(std::string_view user, std::string_view password) = 0;
  virtual Code Logout() = 0;

  // All values of one attribute. 0 with `values` filled (each value carries
  // the attribute's syntax); kErrNoSuchEntry; kErrNoSuchAttribute. A stream
  // attribute that exists without a value gives 0 and no values.
  virtual Code ReadAttribute(std::string_view object, std::string_view attribute,
                             std::vector<AttributeValue>* values) = 0;
  // Applies all changes to one object atomically. kErrNoSuchEntry;
  // kErrDuplicateValue when kChangeAddValue meets an attribute that has a
  // value and is single-valued; kErrSyntaxViolation.
  virtual Code Modify(std::string_view object, std::span<const Change> changes) = 0;

  // The content of a stream attribute: 0 with `content`; kErrNoSuchEntry;
  // kErrNoSuchAttribute; kErrNoSuchValue when the attribute has no value yet;
  // kErrIllegalAttribute when it is not a stream.
  virtual Code ReadStream(std::string_view object, std::string_view attribute,
                          std::vector<uint8_t>* content) = 0;
  // Rewrites a stream attribute's whole content (adding the value).
  virtual Code WriteStream(std::string_view object, std::string_view attribute,
                           std::span<const uint8_t> content) = 0;

  // One page of the objects below query.base that match. `cookie` empty on
  // the first call; on return empty when no page follows. Names in NDS form.
  // kErrNoSuchEntry when the base does not exist.
  virtual Code SearchPage(const SearchQuery& query, std::string* cookie,
                          std::vector<std::string>* names) = 0;

  // Brackets all reads and writes of one object by one handler call. Writes
  // made inside are applied together at EndUnit (or not at all: a process
  // killed inside a unit leaves the object as it was). EndUnit may answer
  // kErrConcurrentChange: another client changed the object meanwhile and
  // nothing of this unit was applied; the caller may run the unit again.
  // kErrConnectionLost (LDAP): the connection was lost while the changes were
  // on their way and was made again; they may or may not have been applied,
  // and the caller runs the unit again from a fresh read.
  virtual Code BeginUnit(std::string_view object) = 0;
  virtual Code EndUnit(std::string_view object) = 0;
  // Gives the open unit of `object` up instead of ending it: nothing of it is
  // applied. 0; kErrInvalidRequest when no unit of `object` is open.
  virtual Code AbandonUnit(std::string_view object) = 0;

  // Write-back in the background. With a depth above 0, EndUnit may send the
  // unit's changes and answer kUnitPending at once, so that the directory
  // applies them while the caller goes on with the next object. What EndUnit
  // would have answered follows from NextUnitOutcome, in the order the units
  // ended. At most `depth` units are pending at a time: EndUnit waits for the
  // oldest beyond that. A backend that commits units in groups (the store's
  // group commit, LDAP transactions) keeps a whole group pending whatever
  // the depth; the group is committed within a bound of units and time, and
  // at once when NextUnitOutcome waits. A backend that writes at EndUnit
  // ignores the depth.
  virtual void SetUnitDepth(size_t /*depth*/) {}
  // The outcome of the oldest pending unit: true with its object and code.
  // False when no unit is pending or, without `wait`, when the oldest one's
  // outcome has not arrived yet.
  virtual bool NextUnitOutcome(bool /*wait*/, std::string* /*object*/, Code* /*code*/) {
    return false;
  }
  // A check made just before each commit that applies ended units (a
  // group's, or a single unit's): when it answers false the commit is not
  // made, and every unit it held fails with kErrSystemFailure. True when
  // the backend makes the check (the store); a backend that sends each unit
  // as it ends answers false and never calls it. An empty `check` removes
  // it.
  virtual bool SetCommitCheck(std::function<bool()> /*check*/) { return false; }
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_BACKEND_H_
