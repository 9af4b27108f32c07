// Applying LDIF change records (ldif_changes.h) to a store file, with LDAP's
// rules, each record whole or not at all:
//   modify   add: the values must not be there yet (a tool attribute takes
//            one value); delete with values: each value must be there;
//            delete alone: the attribute must be there, and goes whole;
//            replace: the values become the attribute's (none: it goes).
//            An attribute left without values is gone.
//   add      a new entry, as quorbix-tree import adds one
//   delete   an entry without entries below it
// Names are LDAP names (cn=App1,ou=Apps,o=NYC; appInventory); integers are
// decimal text, streams their bytes.
#ifndef QUORBIX_DIRECTORY_STORE_APPLY_H_
#define QUORBIX_DIRECTORY_STORE_APPLY_H_

#include <memory>
#include <string>

#include "directory/codes.h"
#include "directory/ldif_changes.h"

namespace quorbix::directory {

class StoreApplier {
 public:
  virtual ~StoreApplier() = default;
  // Opens the store at `path`: kSuccess with `applier`; kErrDirectoryMissing
  // when there is no file; kErrSystemFailure when it is not a store.
  static Code Open(const std::string& path, std::unique_ptr<StoreApplier>* applier);

  // Applies one record in its own transaction. 0; otherwise the code, with
  // `why` saying what failed, and the store as it was: kErrNoSuchEntry (no
  // such entry, or no parent for an add); kErrNoSuchValue (a deleted value
  // or attribute is not there); kErrDuplicateValue (an added value is there
  // already, or the entry exists); kErrSyntaxViolation (a value that is not
  // of the attribute's syntax); kErrIllegalAttribute (a naming attribute or
  // the class); kErrInvalidRequest (an entry with entries below it, a bad
  // name); kErrBusy, kErrNoAccess, kErrSystemFailure (the file).
  virtual Code Apply(const LdifChange& change, std::string* why) = 0;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_APPLY_H_
