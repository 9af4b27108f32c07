// Administration of an embedded store file: creating it, adding entries in
// one transaction, and reading entries back parents first. Used by
// quorbix-tree (import, export, show, init) and by tests to build fixtures.
// The run itself goes through the Backend of store_backend.h; both work on
// the store's database layer (store_schema.h, internal to the store).
//
// Entries carry NDS names and NDS class and attribute names
// (store_identity.h):
//   "Organization" (O=...), "Organizational Unit" (OU=...),
//   "App:Application" (CN=...), "User" (CN=..., with "userPassword").
// A new store file gets mode 0600. Passwords are kept only as crypt(3)
// hashes ("{CRYPT}$y$..."); a cleartext userPassword is hashed on the way in.
#ifndef QUORBIX_DIRECTORY_STORE_ADMIN_H_
#define QUORBIX_DIRECTORY_STORE_ADMIN_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/backend.h"
#include "directory/store_identity.h"

namespace quorbix::directory {

struct StoreEntry {
  std::string name;          // NDS name, e.g. "CN=App1.OU=Apps.O=NYC"
  std::string objectClass;   // one of the kClass... names
  // NDS attribute names with their values; a name may repeat for several
  // values. Streams have syntax 21, integers 8, texts 3. The naming
  // attribute (CN, OU, O) and Object Class are implied by name and class.
  std::vector<std::pair<std::string, AttributeValue>> attributes;
};

class StoreAdmin {
 public:
  virtual ~StoreAdmin() = default;

  // Creates a new store at `path` holding an empty tree named `treeName`
  // (kDefaultTreeName when empty): kSuccess with `admin` open on it.
  // kErrDuplicateValue when a file exists there (it is left as it was);
  // kErrSystemFailure when it cannot be created (nothing is left behind).
  static Code Create(const std::string& path, std::string_view treeName,
                     std::unique_ptr<StoreAdmin>* admin);
  // Opens an existing store: kSuccess with `admin` open on it.
  // kErrDirectoryMissing when there is no file (nothing is created);
  // kErrSystemFailure when it cannot be read or is not a store.
  static Code Open(const std::string& path, std::unique_ptr<StoreAdmin>* admin);

  virtual std::string TreeName() = 0;

  // One transaction around a batch of AddEntry calls. Begin: kErrBusy when
  // another process holds the store's write lock past the busy timeout;
  // kErrInvalidRequest when a transaction is open. Commit: kErrInvalidRequest
  // without Begin. Rollback drops the batch and keeps LastError.
  virtual Code Begin() = 0;
  virtual Code Commit() = 0;
  virtual void Rollback() = 0;

  // Adds one entry, whole or not at all. kErrNoSuchEntry when its parent
  // container does not exist (a top-level "O=" entry has none);
  // kErrDuplicateValue when the name is taken or a single-valued attribute
  // gets a second value; kErrInvalidRequest for a bad name or class (an
  // application or user must lie in a container; containers in an O or OU),
  // a naming attribute that disagrees with the name, or a password that is
  // empty, on an entry other than a user, given twice or hashed in another
  // scheme than {CRYPT}; kErrSyntaxViolation for a value of another syntax
  // than the attribute's; kErrSystemFailure when the file fails.
  virtual Code AddEntry(const StoreEntry& entry) = 0;

  // The entries at and below `base` (the whole tree when empty), parents
  // before children, siblings in the order they were added. kErrNoSuchEntry
  // when `base` does not exist. Password hashes come back as "{CRYPT}...".
  virtual Code ListEntries(std::string_view base, std::vector<StoreEntry>* entries) = 0;

  // The store's own words on the last failure (SQLite's message, or what was
  // wrong with an entry), for callers that show more than the code.
  virtual std::string LastError() { return {}; }
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_ADMIN_H_
