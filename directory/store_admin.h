// Administration of an embedded store file: creating it, adding entries in
// one transaction, and reading entries back parents first. Used by
// quorbix-tree (import, export, show, init) and by tests to build fixtures.
// The run itself goes through the Backend of store_backend.h; both work on
// the store's database layer (store_schema.h, internal to the store).
//
// Entries carry NDS names and attribute names (names.h): the tool's own
// attributes by their NDS names ("App:Platform"), "Object Class" for the
// object classes (syntax 20, LDAP class names as given), "CN", "OU", "O",
// "C", "L", "S" for those naming attributes, "userPassword", and every other
// attribute by its LDAP name with any options ("mail", "userCertificate;binary").
// An entry's kind (store_identity.h) is what the store searches and logs in
// by. A new store file gets mode 0600. Passwords are kept as LDAP servers
// keep them ("{SSHA}...", "{CRYPT}..."); a cleartext userPassword is kept
// only as a crypt(3) hash of it ("{CRYPT}$y$...").
#ifndef QUORBIX_DIRECTORY_STORE_ADMIN_H_
#define QUORBIX_DIRECTORY_STORE_ADMIN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/backend.h"
#include "directory/store_identity.h"
#include "directory/store_sync.h"

namespace quorbix::directory {

struct StoreEntry {
  std::string name;          // NDS name, e.g. "CN=App1.OU=Apps.O=NYC"
  // The entry's kind: one of the kClass... names or any other class name;
  // when empty, the kind follows from the Object Class values
  // (KindOfClasses).
  std::string objectClass;
  // Attribute names with their values, in order; a name repeats for several
  // values. Streams have syntax 21, integers 8, object classes 20, texts 3.
  // Without Object Class values the classes follow from the kind on export,
  // and without a value of the naming attribute the name gives it.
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
  // kErrSystemFailure when it cannot be read or is not a store. `sync`: when
  // its commits reach the disk (store_schema.h).
  static Code Open(const std::string& path, std::unique_ptr<StoreAdmin>* admin,
                   StoreSync sync = StoreSync::kEveryCommit);

  virtual std::string TreeName() = 0;

  // One transaction around a batch of AddEntry calls. Begin: kErrBusy when
  // another process holds the store's write lock past the busy timeout;
  // kErrInvalidRequest when a transaction is open. Commit: kErrInvalidRequest
  // without Begin. Rollback drops the batch and keeps LastError.
  virtual Code Begin() = 0;
  virtual Code Commit() = 0;
  virtual void Rollback() = 0;

  // Adds one entry, whole or not at all. Its parent must be in the store;
  // a name of one component or of DC components only (DC=example.DC=com)
  // without a parent there begins a tree of its own. kErrNoSuchEntry when the
  // parent is missing; kErrDuplicateValue when the name is taken, an
  // attribute holds the same value twice (texts ignoring case) or one of the
  // tool's attributes gets a second value; kErrInvalidRequest for a bad name,
  // no class at all, values of the naming attribute without the name's, or
  // an empty password or "{SCHEME}" without a hash; kErrSyntaxViolation for a
  // value of another syntax than the tool attribute's; kErrSystemFailure when
  // the file fails.
  virtual Code AddEntry(const StoreEntry& entry) = 0;

  // A read transaction: what ListEntries and VisitEntries read until
  // Rollback is one state of the store, however many calls it takes.
  // kErrInvalidRequest when a transaction is open.
  virtual Code BeginRead() = 0;

  // The entries at and below `base` (the whole tree when empty), parents
  // before children, siblings in the order they were added, each with its
  // attributes in the order they were added and then its userPassword values.
  // kErrNoSuchEntry when `base` does not exist.
  virtual Code ListEntries(std::string_view base, std::vector<StoreEntry>* entries) = 0;

  // What VisitEntries reads of each entry: its name and kind only, or its
  // attributes too.
  enum class EntryDetail { kNames, kAttributes };
  // Called with each entry; false stops the visit.
  using EntryVisitor = std::function<bool(const StoreEntry&)>;
  // The entries of ListEntries, in its order and each as it gives them, one
  // at a time: memory does not grow with the tree. Only entries of kind
  // `kind` when it is not empty. kSuccess also when `visit` stopped it;
  // kErrNoSuchEntry when `base` does not exist (before any visit).
  virtual Code VisitEntries(std::string_view base, std::string_view kind, EntryDetail detail,
                            const EntryVisitor& visit) = 0;

  // The store's own words on the last failure (SQLite's message, or what was
  // wrong with an entry), for callers that show more than the code.
  virtual std::string LastError() { return {}; }
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_ADMIN_H_
