// The embedded store's file layout and its database layer: the connection
// to one store file, its prepared statements, transactions, the mapping of
// SQLite's result codes to the tool's codes, and the directory's rules for
// attribute values. store_database.cc implements it; the store backend
// (store_backend.cc) and the store administration (store_admin.cc) are built
// on it. Internal to the store: only the store's own files and their tests
// include this header, and only store_database.cc includes <sqlite3.h>.
//
// A store is one SQLite file in WAL mode, marked by application_id
// kStoreApplicationId and user_version kStoreSchemaVersion, holding:
//   tree        the tree's name (one row)
//   entries     every entry: containers, application objects, users and
//               entries of any other class. `tree_key` is the entry's id
//               appended to its parent's tree_key, each id as 16 lower-case
//               hex digits: a subtree is one range of keys, and key order
//               puts parents before their children and siblings in the order
//               they were added. `name` is the canonical NDS name with the
//               values as given; `name_key` the same folded to lower case for
//               lookups; `class` the entry's kind (store_identity.h);
//               `cn_key` the folded CN of the entry (its name's value when it
//               is named by CN, else its first CN value; NULL without one),
//               beside the kind in the two search indexes.
//   attributes  the values of each entry's attributes: integers as INTEGER,
//               streams as BLOB, texts as TEXT (as BLOB when they hold a NUL
//               byte); a NULL value is a stream attribute without a value.
//               `ordinal` orders the values of one attribute. Imported
//               entries keep their object classes here (Object Class, syntax
//               20) and their naming attribute; entries of version 1 stores
//               have neither, both follow from the name and the kind.
//   passwords   each entry's userPassword values as LDAP holds them
//               ("{SSHA}...", "{CRYPT}$y$..."), in `ordinal` order.
// Version 1 kept one bare crypt(3) hash per user in `passwords`; Open turns
// such a store into version 2 in one transaction.
#ifndef QUORBIX_DIRECTORY_STORE_SCHEMA_H_
#define QUORBIX_DIRECTORY_STORE_SCHEMA_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory/backend.h"
#include "directory/codes.h"
#include "directory/store_sync.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorbix::directory {

inline constexpr int32_t kStoreApplicationId = 0x51425844;   // "QBXD"
inline constexpr int32_t kStoreSchemaVersion = 2;
inline constexpr int kStoreBusyTimeoutMs = 30000;

inline constexpr char kStoreSchemaSql[] = R"sql(
CREATE TABLE tree (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL
);
CREATE TABLE entries (
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES entries(id),
  tree_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  class TEXT NOT NULL,
  class_key TEXT NOT NULL,
  cn_key TEXT
);
CREATE INDEX entries_children ON entries(class_key, parent, id, cn_key);
CREATE INDEX entries_subtree ON entries(class_key, tree_key, cn_key);
CREATE TABLE attributes (
  id INTEGER PRIMARY KEY,
  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  syntax INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  value
);
CREATE UNIQUE INDEX attributes_values ON attributes(entry, name_key, ordinal);
CREATE TABLE passwords (
  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  value NOT NULL,
  PRIMARY KEY (entry, ordinal)
);
)sql";

// Turns a version 1 store into version 2: each bare crypt(3) hash becomes the
// userPassword value "{CRYPT}" and the hash.
inline constexpr char kStoreUpgradeSql[] = R"sql(
ALTER TABLE passwords RENAME TO passwords_version_1;
CREATE TABLE passwords (
  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  value NOT NULL,
  PRIMARY KEY (entry, ordinal)
);
INSERT INTO passwords (entry, ordinal, value)
  SELECT entry, 0, '{CRYPT}' || hash FROM passwords_version_1;
DROP TABLE passwords_version_1;
PRAGMA user_version = 2;
)sql";

// One open store file: the connection, its prepared statements and the last
// failure. Not thread-safe; one per process and backend.
class StoreDatabase {
 public:
  // Opens the store at `path`, turning a version 1 store into the current
  // version first (in one transaction: all or nothing). kErrDirectoryMissing
  // when no file is there (nothing is created); kErrSystemFailure when it
  // cannot be opened, read or upgraded or is not a store of this schema
  // (LastError of the failed attempt is in `error` when given).
  static Code Open(const std::string& path, std::unique_ptr<StoreDatabase>* db,
                   std::string* error = nullptr, StoreSync sync = StoreSync::kEveryCommit);
  // Creates a store at `path` with the schema and an empty tree named
  // `treeName`, and opens it. The file is private to its owner (mode 0600).
  // kErrDuplicateValue when a file exists there (it is left as it was);
  // kErrSystemFailure when the store cannot be created, and then no file of
  // it is left behind.
  static Code Create(const std::string& path, std::string_view treeName,
                     std::unique_ptr<StoreDatabase>* db);
  ~StoreDatabase();
  StoreDatabase(const StoreDatabase&) = delete;
  StoreDatabase& operator=(const StoreDatabase&) = delete;

  // The prepared statement for `sql`, prepared on first use and kept; `sql`
  // must be a string literal (its address is the key). On failure the code
  // of Fail and no statement.
  Code Statement(const char* sql, sqlite3_stmt** statement);
  // Runs a statement that returns no rows.
  Code Execute(const char* sql);

  // Turns an SQLite result code into the tool's code and keeps SQLite's
  // message for LastError: busy -> kErrBusy; read-only or permission ->
  // kErrNoAccess; out of memory -> kErrInsufficientMemory; everything else
  // (I/O, full disk, corrupt file) -> kErrSystemFailure.
  Code Fail(int sqliteCode);
  Code Fail(Code code, std::string message);
  const std::string& LastError() const { return lastError_; }

  const std::string& TreeName() const { return treeName_; }

  // How long a write waits for another process's lock before kErrBusy;
  // kStoreBusyTimeoutMs after Open. The lock is asked for again every
  // 100 microseconds while it waits.
  void SetBusyTimeout(int milliseconds);

  // Transactions. Begin takes the write lock at once (BEGIN IMMEDIATE),
  // waiting up to the busy timeout: kErrBusy past it; kErrInvalidRequest
  // when one is open. Commit: kErrInvalidRequest without Begin;
  // kErrSystemFailure when a failure made SQLite roll the transaction back
  // meanwhile. InTransaction tells whether SQLite has one open.
  bool InTransaction() const;
  Code Begin();
  Code Commit();
  void Rollback();

  struct Entry {
    int64_t id = 0;
    int64_t parent = 0;   // 0 for a top-level entry
    std::string treeKey;
    std::string name;
    std::string objectClass;
  };
  // The entry named `ndsName` (any NDS form, case ignored). kErrNoSuchEntry
  // when there is none or the name is malformed.
  Code FindEntry(std::string_view ndsName, Entry* entry);
  // Lower-cases ASCII letters; names and attribute names are matched this
  // way.
  static std::string Fold(std::string_view text);
  // The 16-hex-digit form of an entry id inside a tree key.
  static std::string KeyComponent(int64_t id);
  // True when `text` matches the GLOB pattern `glob` as the store's queries
  // match them (SQLite's GLOB: case counts; '*', '?' and '[...]' special).
  static bool GlobMatches(const std::string& glob, const std::string& text);

  // The tool's own attributes (tool_attributes.h), each of which holds at
  // most one value. nullptr for any other name.
  static const ToolAttribute* FindKnownAttribute(std::string_view name);
  // Attributes that only the entry's name and class define (CN, OU, O, C,
  // L, S, Object Class) and the password, which has its own table.
  static bool IsReservedAttribute(std::string_view name);

  // Adds one value following the directory's rules: kErrIllegalAttribute for
  // a reserved attribute; kErrSyntaxViolation when the value's syntax is not
  // the attribute's; kErrDuplicateValue when a single-valued attribute or a
  // stream already has a value, or the same value is there. A stream without
  // a value gets this one; a new stream gets the value's bytes.
  Code AddValue(int64_t entry, std::string_view attribute, const AttributeValue& value);
  // Replaces all values of the attribute by `value` (same checks, no
  // kErrDuplicateValue).
  Code ReplaceValue(int64_t entry, std::string_view attribute, const AttributeValue& value);
  // Writes one attribute row as given, without the checks above (for an
  // entry being added, whose values were checked whole). `key` is the folded
  // name.
  Code InsertValue(int64_t entry, std::string_view name, std::string_view key,
                   int64_t ordinal, const AttributeValue& value);

  // Test only: leaves a stream attribute without a value, a state that the
  // directory knows but that no operation of the tool creates.
  Code ClearStreamValueForTesting(std::string_view object, std::string_view attribute);

 private:
  explicit StoreDatabase(sqlite3* handle) : handle_(handle) {}
  Code Validate();
  // The checks both value changes make: a name that may be changed (folded
  // into `key`), and a value of the attribute's syntax. `storedName` is the
  // name as stored (or as known to the schema); `exists` whether the
  // attribute has a value already.
  Code CheckChange(int64_t entry, std::string_view attribute, const AttributeValue& value,
                   std::string* key, std::string* storedName, bool* exists);
  Code Upgrade(int64_t version);
  // SQLite's busy handler: 1 to try again after a short pause, 0 once the
  // busy timeout has passed since the first attempt.
  static int WaitWhileBusy(void* database, int attempt);

  sqlite3* handle_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::string lastError_;
  std::string treeName_;
  bool transactionOpen_ = false;   // between a successful Begin and Commit/Rollback
  std::chrono::milliseconds busyTimeout_{kStoreBusyTimeoutMs};
  std::chrono::steady_clock::time_point busySince_;
};

// One cached statement in use: binds, steps and reads columns, and resets
// the statement when it goes out of scope. Failures go through the
// database's Fail; status() tells the first of them.
class StoreQuery {
 public:
  StoreQuery(StoreDatabase& db, const char* sql);
  ~StoreQuery();
  StoreQuery(const StoreQuery&) = delete;
  StoreQuery& operator=(const StoreQuery&) = delete;

  StoreQuery& Bind(int index, int64_t value);
  StoreQuery& Bind(int index, std::string_view text);
  StoreQuery& BindBlob(int index, std::span<const uint8_t> bytes);
  StoreQuery& BindNull(int index);

  // True while there is a row; false at the end or on failure.
  bool Next();
  // Steps to the end; the status.
  Code Run();
  Code status() const { return status_; }

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;

 private:
  StoreDatabase& db_;
  sqlite3_stmt* statement_;
  Code status_ = kSuccess;
};

// A write of several statements that applies whole or not at all: its own
// BEGIN IMMEDIATE transaction, or a savepoint inside an open one. Rolled back
// on destruction unless Finish succeeded.
class StoreWriteScope {
 public:
  explicit StoreWriteScope(StoreDatabase& db) : db_(db) {}
  ~StoreWriteScope();
  StoreWriteScope(const StoreWriteScope&) = delete;
  StoreWriteScope& operator=(const StoreWriteScope&) = delete;

  Code Start();
  Code Finish();

 private:
  StoreDatabase& db_;
  bool started_ = false;
  bool savepoint_ = false;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_SCHEMA_H_
