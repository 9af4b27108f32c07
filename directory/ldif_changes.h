// LDIF change records (RFC 2849): the undo records a run writes, and the
// reader that quorbix-tree apply takes them (and any other change records)
// in with.
//
// An undo record puts back what one unit changed on one object:
//
//   dn: cn=App1,ou=Apps,o=NYC
//   changetype: modify
//   delete: appInventory
//   appInventory:: <the value the run wrote, base64>
//   -
//   add: appInventory
//   appInventory:: <the value before the run>
//   -
//
// The delete names the value the run wrote, so a directory refuses the whole
// record when the object changed again since: an undo never overwrites a
// later change. An attribute the object did not have before is deleted only.
#ifndef QUORBIX_DIRECTORY_LDIF_CHANGES_H_
#define QUORBIX_DIRECTORY_LDIF_CHANGES_H_

#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"
#include "directory/unit_watch.h"

namespace quorbix::directory {

// The LDAP form of a value: decimal text for an integer, the bytes for any
// other syntax.
std::string LdapValueText(const AttributeValue& value);

// The undo record of `changes` to `object` (NDS name), ending in a blank
// line; nullopt when the name has no DN form.
std::optional<std::string> UndoRecord(std::string_view object,
                                      std::span<const AttributeChange> changes);

// "# <text>\n" for each line of `text`, for the comments that head a file.
std::string LdifComment(std::string_view text);

struct LdifModification {
  enum Operation { kAdd, kDelete, kReplace };
  Operation operation = kAdd;
  std::string attribute;             // as written (an LDAP name)
  std::vector<std::string> values;   // in LDAP form
};

struct LdifChange {
  enum Kind { kModify, kAdd, kDelete };
  int line = 0;         // of the dn line
  std::string dn;
  Kind kind = kModify;
  std::vector<LdifModification> modifications;                  // kModify
  std::vector<std::pair<std::string, std::string>> attributes;  // kAdd: name, value
};

// Reads the change records of an LDIF stream one at a time ("version: 1" may
// come first; each record needs a changetype of modify, add or delete),
// keeping in memory only the record being read.
class LdifChangeReader {
 public:
  LdifChangeReader(std::istream& input, std::string_view sourceName);
  ~LdifChangeReader();
  LdifChangeReader(const LdifChangeReader&) = delete;
  LdifChangeReader& operator=(const LdifChangeReader&) = delete;

  // The next record in file order: true. False at the end of the input and
  // on the first record that cannot be read (then Error() tells why, or
  // StreamError() is set when the stream itself failed); nothing is read
  // after that.
  bool Next(LdifChange* change);
  // "<sourceName>:<line>: <what is wrong>"; empty otherwise.
  const std::string& Error() const;
  // The errno of a failed read of the stream; 0 while reading has not failed.
  int StreamError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads every change record of `text`. True with `changes`; false with
// `error` = "<sourceName>:<line>: <what is wrong>" and `changes` untouched.
bool ReadLdifChanges(std::string_view text, std::string_view sourceName,
                     std::vector<LdifChange>* changes, std::string* error);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDIF_CHANGES_H_
