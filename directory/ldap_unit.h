// The unit logic of the LDAP backend; internal to that backend: only
// ldap_backend.cc, the other parts it joins (ldap_connection, ldap_search)
// and their tests include this header. Plain code: no libldap, no server.
// It holds
//
//   - the LDAP form of the tool's values (integers as decimal text, streams
//     and texts as their bytes) and of attribute names (via names.h);
//   - LdapUnit: the attributes of the object of an open unit, read from the
//     server once (through an EntryReader) and changed in memory, so that
//     reads inside the unit see its own writes;
//   - the modify a unit ends with, as plain data (LdapModification) that
//     ldap_connection.h turns into LDAPMod records: for each attribute the
//     unit changed, a delete of exactly the values it read and an add of the
//     new ones. A change made meanwhile by another client makes the server
//     refuse the whole modify instead of being overwritten.
//
// Attribute keys inside a unit are lower-case LDAP names ("appplatform").
// Names of attributes given to LdapUnit's calls are the directory's own
// ("App:Platform", case ignored).
#ifndef QUORBIX_DIRECTORY_LDAP_UNIT_H_
#define QUORBIX_DIRECTORY_LDAP_UNIT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"
#include "directory/codes.h"

namespace quorbix::directory {

// Attributes of one entry as the server holds them: lower-case LDAP name to
// values, for the attributes present only.
using FoundValues = std::map<std::string, std::vector<std::string>>;

// The LDAP names of the tool's attributes (kToolAttributes, in that order):
// what a search page brings along and what a unit's first read asks for.
const std::vector<std::string>& ToolLdapAttributes();

// The unit key of an attribute name as the server spells it: the name in
// lower case.
std::string UnitKey(std::string_view ldapAttribute);

// The LDAP form of one value of `attribute`: decimal text for an integer
// attribute, the bytes for any other. nullopt when an integer or stream
// attribute is given a value of another syntax.
std::optional<std::string> EncodeValue(std::string_view attribute, const AttributeValue& value);

// The server's values of `attribute` in the attribute's syntax (SyntaxOf):
// integers parsed from decimal text, class names mapped to the directory's
// names ("appApplication" -> "App:Application"), others as their bytes.
// 0 with `values` replaced; kErrSyntaxViolation when an integer value is not
// a decimal number within 32 bits (`values` untouched then).
Code DecodeValues(std::string_view attribute, std::vector<std::string> raw,
                  std::vector<AttributeValue>* values);

// One part of an LDAP modify operation, as plain data.
struct LdapModification {
  enum Operation : int32_t { kAdd, kDelete, kReplace };

  Operation operation = kAdd;
  std::string attribute;             // LDAP name, sent as written here
  std::vector<std::string> values;   // in LDAP form

  bool operator==(const LdapModification&) const = default;
};

// The modify that applies `changes` to an object outside a unit: an add for
// kChangeAddValue, a replace for kChangeOverwriteValue, in the order given,
// with the attributes' LDAP names. 0 with `modifications` filled and
// `addsSingleValue` telling whether an add meets a single-valued attribute
// (the server's constraint violation then means a duplicate value);
// kErrSyntaxViolation when a value has the wrong syntax for its attribute;
// kErrInvalidRequest for an unknown change kind. On failure nothing is to be
// sent.
Code ModificationsOf(std::span<const Change> changes, std::vector<LdapModification>* modifications,
                     bool* addsSingleValue);

// Reads attributes of one entry for a unit.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Reads `ldapAttributes` of the entry `dn`: 0 with `found` replaced, keyed
  // by the requested names in lower case and holding the attributes present;
  // kErrNoSuchEntry when there is no such entry; another code of codes.h when
  // the read failed.
  virtual Code ReadEntry(const std::string& dn, const std::vector<std::string>& ldapAttributes,
                         FoundValues* found) = 0;
};

// The object of one open unit: its attributes as read and as changed since.
// Every call that needs an attribute the unit does not know yet reads it
// through `reader`; the first read asks for all the tool's attributes at
// once, so that a unit usually reads its object once.
class LdapUnit {
 public:
  // A unit of `object`; its DN is mapped from the name (names.h). A name
  // without a DN makes every read and write of the unit answer
  // kErrNoSuchEntry.
  explicit LdapUnit(std::string object);
  // A unit of `object` that starts from the tool's attributes a search page
  // brought along: `dn` as the server gave it, `toolValues` keyed as
  // FoundValues. A tool attribute missing from `toolValues` is absent from
  // the object; no read is made for any tool attribute.
  LdapUnit(std::string object, std::string dn, FoundValues toolValues);

  const std::string& Object() const { return object_; }
  // The entry's DN; nullopt when the object's name has none.
  const std::optional<std::string>& Dn() const { return dn_; }
  // True when `object` names this unit's object: the same text, or a name
  // whose DN equals the unit's (ASCII case ignored).
  bool Names(std::string_view object) const;

  // All values of `attribute` in LDAP form, as changed by the unit so far.
  // 0 with `raw`; kErrNoSuchAttribute when the object does not have it;
  // kErrNoSuchEntry when the object has no DN; a code of the reader.
  Code ReadValues(std::string_view attribute, EntryReader& reader, std::vector<std::string>* raw);
  // The first value of `attribute` as bytes. 0 with `content`;
  // kErrNoSuchAttribute; kErrNoSuchValue when the attribute has no value;
  // kErrNoSuchEntry; a code of the reader. The caller checks that
  // `attribute` is a stream.
  Code ReadStream(std::string_view attribute, EntryReader& reader, std::vector<uint8_t>* content);
  // Applies `changes` to the unit's attributes, all or none: 0;
  // kErrDuplicateValue when kChangeAddValue meets a single-valued attribute
  // that has a value, or a value the attribute already holds;
  // kErrSyntaxViolation for a value of the wrong syntax; kErrInvalidRequest
  // for an unknown change kind; kErrNoSuchEntry; a code of the reader.
  Code Modify(std::span<const Change> changes, EntryReader& reader);
  // Makes `content` the one value of `attribute`: 0; kErrNoSuchEntry; a code
  // of the reader. The caller checks that `attribute` is a stream.
  Code WriteStream(std::string_view attribute, std::span<const uint8_t> content,
                   EntryReader& reader);

  // The guarded modify for what the unit changed, by attribute key: a delete
  // of the values read when the attribute was present, an add of its values
  // when it is present now. An attribute whose values end as they started
  // (in any order) is left out; empty when nothing changed.
  std::vector<LdapModification> GuardedModify() const;
  // After the server refused the guarded modify: whether the object changed
  // since the unit read it. Reads the changed attributes through `reader`;
  // true when one of them differs from what the unit started from or the
  // object is gone; false when they are as read or the read failed.
  // Precondition: GuardedModify() is not empty (so the unit has a DN).
  bool ChangedMeanwhile(EntryReader& reader) const;

 private:
  // One attribute as read (`presentAtStart`, `startValues`) and as changed
  // since (`present`, `values`).
  struct AttributeState {
    bool presentAtStart = false;
    std::vector<std::string> startValues;
    bool present = false;
    std::vector<std::string> values;

    bool Changed() const;
  };

  // The unit's state of `ldapAttribute`, read through `reader` on first use.
  Code State(const std::string& ldapAttribute, EntryReader& reader, AttributeState** state);
  // Records the attributes `wantedKeys` from `found` (values taken out of
  // it). Absent tool attributes need no record once `fetched_` is set.
  void Seed(const std::vector<std::string>& wantedKeys, FoundValues& found);
  // The keys of the attributes whose values differ from the start.
  std::vector<std::string> ChangedKeys() const;

  std::string object_;
  std::optional<std::string> dn_;
  // The tool's attributes were read: one of them not in `attributes_` is
  // absent from the object.
  bool fetched_ = false;
  std::map<std::string, AttributeState> attributes_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_UNIT_H_
