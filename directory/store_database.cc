#include "directory/store_schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "directory/names.h"
#include "directory/store_identity.h"

namespace quorbix::directory {
namespace {

using base::EqualsIgnoringCase;

// Attribute names that come from the entry's name or class, matched ignoring ASCII case;
// CheckChange refuses to set any of them as an ordinary attribute.
constexpr std::array<std::string_view, 8> kReservedAttributes = {
    "CN", "OU", "O", "C", "L", "S", "Object Class", kPasswordAttribute};

// CheckChange accepts only these four syntaxes, even when the stored and given syntaxes agree.
bool IsKnownSyntax(int32_t syntax) {
  return syntax == kSyntaxCaseIgnoreString || syntax == kSyntaxInteger ||
         syntax == kSyntaxClassName || syntax == kSyntaxStream;
}

// Removes the database together with the WAL and shared-memory files SQLite keeps beside it, so a
// failed Create leaves nothing behind; errors from unlink, such as a file that was never made, are
// ignored.
void RemoveStoreFiles(const std::string& path) {
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
}

// Writes the schema and the tree name into a new, empty database file.
Code WriteSchema(const std::string& path, std::string_view treeName, std::string* error) {
  sqlite3* handle = nullptr;
  // No SQLITE_OPEN_CREATE: the file must already exist, made by Create with its private mode.
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails, so the message comes from the
  // handle when there is one; closing a null handle does nothing.
  auto fail = [&](int code) {
    *error = path + ": " + (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code));
    sqlite3_close(handle);
    return kErrSystemFailure;
  };
  if (rc != SQLITE_OK) return fail(rc);
  // Stamps the identity and version that Validate checks on every Open.
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(kStoreApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kStoreSchemaVersion) +
                              "; PRAGMA journal_mode = WAL;";
  rc = sqlite3_exec(handle, pragmas.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  // The schema and the tree row are written in one transaction, so a failure leaves no partly
  // built store.
  rc = sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(handle, kStoreSchemaSql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_stmt* insert = nullptr;
  // The tree name always sits in row 1, which is the row Validate reads back.
  rc = sqlite3_prepare_v2(handle, "INSERT INTO tree (id, name) VALUES (1, ?1)", -1, &insert,
                          nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text64(insert, 1, treeName.data(), treeName.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(handle);
  sqlite3_finalize(insert);
  if (rc == SQLITE_OK) rc = sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  // Closing is checked as well; handle is cleared first so that fail reports from the result code
  // instead of a closed handle.
  rc = sqlite3_close(handle);
  handle = nullptr;
  if (rc != SQLITE_OK) return fail(rc);
  return kSuccess;
}

}  // namespace

// --- StoreDatabase ---

std::string StoreDatabase::Fold(std::string_view text) { return base::AsciiLowered(text); }

// Renders the id as 16 lowercase hex digits, zero-padded. 255 gives "00000000000000ff", and -1
// becomes "ffffffffffffffff" through the unsigned cast. The fixed width makes string order match
// unsigned numeric order.
std::string StoreDatabase::KeyComponent(int64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  auto value = static_cast<uint64_t>(id);
  // Fills from the last digit: each pass writes the low nibble, then shifts it out.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[value & 0x0F];
    value >>= 4;
  }
  return out;
}

// sqlite3_strglob returns 0 on a match. It uses SQLite's GLOB rules (*, ?, [...]) and is
// case-sensitive.
bool StoreDatabase::GlobMatches(const std::string& glob, const std::string& text) {
  return sqlite3_strglob(glob.c_str(), text.c_str()) == 0;
}

const ToolAttribute* StoreDatabase::FindKnownAttribute(std::string_view name) {
  return FindToolAttribute(name);
}

bool StoreDatabase::IsReservedAttribute(std::string_view name) {
  for (std::string_view reserved : kReservedAttributes) {
    if (EqualsIgnoringCase(reserved, name)) return true;
  }
  return false;
}

// Fills *db only on success. error may be null. A missing file or directory gives
// kErrDirectoryMissing, so callers can tell "no store" apart from a store that will not open.
Code StoreDatabase::Open(const std::string& path, std::unique_ptr<StoreDatabase>* db,
                         std::string* error, StoreSync sync) {
  auto report = [error](Code code, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return code;
  };
  struct stat info {};
  // stat runs before SQLite so a missing path is reported as such; opening without
  // SQLITE_OPEN_CREATE would fail here anyway, but with a less specific error.
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return report(kErrDirectoryMissing, "no store file at " + path);
    }
    return report(kErrSystemFailure, path + ": " + std::strerror(errno));
  }
  // Refuses directories, devices and the like before SQLite tries to read them.
  if (!S_ISREG(info.st_mode)) return report(kErrSystemFailure, path + ": not a file");

  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return report(kErrSystemFailure, path + ": " + message);
  }
  // Owned from here on: if Validate fails, the unique_ptr's destructor finalizes and closes the
  // handle.
  std::unique_ptr<StoreDatabase> opened(new StoreDatabase(handle));
  // Extended codes give a more exact errmsg; Fail masks them back to the primary code when
  // mapping.
  sqlite3_extended_result_codes(handle, 1);
  opened->SetBusyTimeout(kStoreBusyTimeoutMs);
  // Validate may upgrade the store, so it runs after the busy handler is installed and can wait
  // for another process's lock.
  if (opened->Validate() != kSuccess) {
    return report(kErrSystemFailure, path + ": " + opened->LastError());
  }
  // WAL, so that readers never wait for a writer and writers queue on the
  // write lock. By default every commit syncs the WAL before it returns, so a
  // change reported as saved survives a power cut as well as the death of the
  // process; a run shares one commit among the units of many objects
  // (store_backend.cc), so the sync is paid once per group, not per object.
  sqlite3_exec(handle,
               sync == StoreSync::kEveryCommit
                   ? "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"
                   : "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(handle, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
  // A run touches each object's pages once, in key order: a page cache of
  // 1 MiB holds the index pages that are read again, and the process stays
  // as small on a large tree as on a small one (SQLite's default is 2 MiB).
  sqlite3_exec(handle, "PRAGMA cache_size = -1024;", nullptr, nullptr, nullptr);
  *db = std::move(opened);
  return kSuccess;
}

// O_EXCL makes an existing path fail with kErrDuplicateValue rather than being overwritten, and
// O_NOFOLLOW refuses a symlink at the path. Every later failure removes the partial files and
// returns kErrSystemFailure, dropping the detailed message.
Code StoreDatabase::Create(const std::string& path, std::string_view treeName,
                           std::unique_ptr<StoreDatabase>* db) {
  // The file is made here, private to its owner, before SQLite sees it; the
  // WAL and shared-memory files that SQLite adds take the same mode.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? kErrDuplicateValue : kErrSystemFailure;
  // The mode given to open is narrowed by the umask, so fchmod sets exactly 0600 whatever the
  // umask.
  const bool modeSet = fchmod(fd, 0600) == 0;
  close(fd);
  if (!modeSet) {
    RemoveStoreFiles(path);
    return kErrSystemFailure;
  }
  std::string error;
  Code code = WriteSchema(path, treeName, &error);
  std::unique_ptr<StoreDatabase> opened;
  if (code == kSuccess) code = Open(path, &opened, &error);
  if (code != kSuccess) {
    RemoveStoreFiles(path);
    return kErrSystemFailure;
  }
  *db = std::move(opened);
  return kSuccess;
}

StoreDatabase::~StoreDatabase() {
  // Cached statements are finalized first, because sqlite3_close refuses to close a connection
  // that still has unfinalized statements.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  // An unfinished transaction is rolled back rather than left to the close.
  if (InTransaction()) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Syncs the WAL and copies it into the file, also while other processes
  // still have the store open.
  sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  sqlite3_close(handle_);
}

// The checks run in order: application id, version, the four tables, then the tree name. The first
// failure sets lastError_ and returns. A query error returns kErrSystemFailure with the SQLite
// message already recorded by Fail.
Code StoreDatabase::Validate() {
  {
    StoreQuery query(*this, "PRAGMA application_id");
    if (!query.Next()) {
      return query.status() != kSuccess ? kErrSystemFailure
                                        : Fail(kErrSystemFailure, "no application id");
    }
    if (query.Int(0) != kStoreApplicationId) {
      return Fail(kErrSystemFailure, "not a quorbix store");
    }
  }
  int64_t version = 0;
  {
    StoreQuery query(*this, "PRAGMA user_version");
    if (query.Next()) version = query.Int(0);
  }
  // Only the current version and version 1 are accepted; a version 1 store is upgraded at the end.
  if (version != 1 && version != kStoreSchemaVersion) {
    return Fail(kErrSystemFailure, "unsupported store version");
  }
  {
    StoreQuery query(*this,
                     "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                     "('tree', 'entries', 'attributes', 'passwords')");
    // Counts only tables with these four names, so extra tables in the file do not matter.
    if (!query.Next() || query.Int(0) != 4) return Fail(kErrSystemFailure, "store tables missing");
  }
  {
    StoreQuery query(*this, "SELECT name FROM tree WHERE id = 1");
    if (!query.Next()) {
      return query.status() != kSuccess ? kErrSystemFailure
                                        : Fail(kErrSystemFailure, "store has no tree name");
    }
    // Cached for the life of the connection.
    treeName_ = query.Text(0);
  }
  return version == kStoreSchemaVersion ? kSuccess : Upgrade(version);
}

// The upgrade script and the commit run in one BEGIN IMMEDIATE transaction, so other connections
// see either the old schema or the whole new one.
Code StoreDatabase::Upgrade(int64_t version) {
  if (Code code = Begin(); code != kSuccess) {
    return Fail(code, "cannot upgrade the store from version " + std::to_string(version) + ": " +
                          lastError_);
  }
  // Another process may have upgraded the store while this one waited for
  // the lock.
  int64_t now = 0;
  {
    StoreQuery query(*this, "PRAGMA user_version");
    if (query.Next()) now = query.Int(0);
  }
  char* message = nullptr;
  // If the version read under the write lock differs from the one Validate saw, the script is
  // skipped and the empty transaction is just committed.
  const int rc = now == version
                     ? sqlite3_exec(handle_, kStoreUpgradeSql, nullptr, nullptr, &message)
                     : SQLITE_OK;
  if (rc != SQLITE_OK) {
    const std::string why = message != nullptr ? message : sqlite3_errstr(rc);
    // sqlite3_exec allocates the message with sqlite3_malloc, so it must be released with
    // sqlite3_free after copying.
    sqlite3_free(message);
    Rollback();
    return Fail(kErrSystemFailure,
                "cannot upgrade the store from version " + std::to_string(version) + ": " + why);
  }
  if (Code code = Commit(); code != kSuccess) {
    return Fail(code, "cannot upgrade the store from version " + std::to_string(version) + ": " +
                          lastError_);
  }
  return kSuccess;
}

// Each SQL text is prepared once and kept in statements_ until the destructor. Queries reuse the
// cached statement, and StoreQuery's destructor resets it for the next user.
Code StoreDatabase::Statement(const char* sql, sqlite3_stmt** statement) {
  *statement = nullptr;
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    *statement = found->second;
    return kSuccess;
  }
  sqlite3_stmt* prepared = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused.
  const int rc = sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(prepared);
    return Fail(rc);
  }
  statements_.emplace(sql, prepared);
  *statement = prepared;
  return kSuccess;
}

Code StoreDatabase::Execute(const char* sql) {
  StoreQuery query(*this, sql);
  return query.Run();
}

// Maps a SQLite result code to the store's codes. The mask keeps the primary code, so an extended
// code such as SQLITE_BUSY_SNAPSHOT (517 & 0xFF = 5) still counts as kErrBusy. Anything unlisted
// becomes kErrSystemFailure.
Code StoreDatabase::Fail(int sqliteCode) {
  Code code = kErrSystemFailure;
  switch (sqliteCode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = kErrBusy;
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = kErrNoAccess;
      break;
    case SQLITE_NOMEM:
      code = kErrInsufficientMemory;
      break;
    default:
      break;
  }
  const char* message = sqlite3_errmsg(handle_);
  return Fail(code, message != nullptr ? message : sqlite3_errstr(sqliteCode));
}

// Records the message for LastError and passes the code through, so callers can write return
// Fail(...).
Code StoreDatabase::Fail(Code code, std::string message) {
  lastError_ = std::move(message);
  return code;
}

// Replaces SQLite's own busy timeout with WaitWhileBusy, which reads busyTimeout_ through the this
// pointer passed here.
void StoreDatabase::SetBusyTimeout(int milliseconds) {
  busyTimeout_ = std::chrono::milliseconds(milliseconds);
  sqlite3_busy_handler(handle_, &StoreDatabase::WaitWhileBusy, this);
}

// Returns 1 to make SQLite retry and 0 to give up with SQLITE_BUSY. The clock starts at attempt 0
// of each wait, so the limit covers one wait, not the life of the connection.
int StoreDatabase::WaitWhileBusy(void* database, int attempt) {
  // Asked again at short intervals, not at SQLite's own growing ones (up to
  // 100 ms): a writer that commits in groups leaves the lock free only for
  // a moment between them (store_backend.cc).
  constexpr std::chrono::microseconds kInterval{100};
  auto* db = static_cast<StoreDatabase*>(database);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) db->busySince_ = now;
  if (now - db->busySince_ >= db->busyTimeout_) return 0;
  std::this_thread::sleep_for(kInterval);
  return 1;
}

// SQLite leaves autocommit mode while a transaction is open and returns to it after COMMIT,
// ROLLBACK, or an error that rolls back by itself.
bool StoreDatabase::InTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }

// IMMEDIATE takes the write lock at once, so a lock conflict shows up here, through the busy
// handler, rather than at the first write.
Code StoreDatabase::Begin() {
  if (InTransaction()) return Fail(kErrInvalidRequest, "a transaction is already open");
  const Code code = Execute("BEGIN IMMEDIATE");
  transactionOpen_ = code == kSuccess;
  return code;
}

// transactionOpen_ still set while SQLite is back in autocommit means SQLite already rolled the
// transaction back after an error; reporting that avoids committing nothing while claiming
// success.
Code StoreDatabase::Commit() {
  if (!transactionOpen_) return Fail(kErrInvalidRequest, "no transaction is open");
  transactionOpen_ = false;
  if (!InTransaction()) {
    return Fail(kErrSystemFailure, "the transaction was rolled back after a failure");
  }
  const Code code = Execute("COMMIT");
  // A failed COMMIT can leave the transaction open (for example when busy), so it is rolled back
  // and the flag and SQLite agree again.
  if (code != kSuccess) Rollback();
  return code;
}

void StoreDatabase::Rollback() {
  transactionOpen_ = false;
  if (!InTransaction()) return;
  // The ROLLBACK could overwrite lastError_, so the message of the failure that led here is kept.
  std::string kept = lastError_;
  Execute("ROLLBACK");
  lastError_ = std::move(kept);
}

// Looks entries up by the folded canonical name, so names differing only in ASCII case find the
// same entry. A root entry with a NULL parent reads back as parent 0.
Code StoreDatabase::FindEntry(std::string_view ndsName, Entry* entry) {
  std::optional<std::string> canonical = CanonicalNdsName(ndsName);
  if (!canonical) return Fail(kErrNoSuchEntry, "malformed name");
  StoreQuery query(*this,
                   "SELECT id, coalesce(parent, 0), tree_key, name, class FROM entries "
                   "WHERE name_key = ?1");
  query.Bind(1, Fold(*canonical));
  if (!query.Next()) {
    // A query error keeps its own code; only a clean empty result is kErrNoSuchEntry.
    return query.status() != kSuccess ? query.status()
                                      : Fail(kErrNoSuchEntry, "no such entry");
  }
  entry->id = query.Int(0);
  entry->parent = query.Int(1);
  entry->treeKey = query.Text(2);
  entry->name = query.Text(3);
  entry->objectClass = query.Text(4);
  return kSuccess;
}

// Decides the key, stored name and syntax for a change, reading no more than the first value by
// ordinal. An existing attribute's stored name and syntax win. For a new attribute, a known tool
// attribute supplies both. Otherwise the given name and the value's own syntax are used. On return
// *exists tells the caller whether rows are already there.
Code StoreDatabase::CheckChange(int64_t entry, std::string_view attribute,
                                const AttributeValue& value, std::string* key,
                                std::string* storedName, bool* exists) {
  if (attribute.empty()) return Fail(kErrInvalidRequest, "empty attribute name");
  if (IsReservedAttribute(attribute)) {
    return Fail(kErrIllegalAttribute, std::string(attribute) + " is defined by the entry's name");
  }
  *key = Fold(attribute);
  int32_t expected = value.syntax;
  *exists = false;
  *storedName = std::string(attribute);
  {
    StoreQuery query(*this,
                     "SELECT name, syntax FROM attributes WHERE entry = ?1 AND name_key = ?2 "
                     "ORDER BY ordinal LIMIT 1");
    query.Bind(1, entry).Bind(2, *key);
    if (query.Next()) {
      *exists = true;
      *storedName = query.Text(0);
      expected = static_cast<int32_t>(query.Int(1));
    } else if (query.status() != kSuccess) {
      return query.status();
    }
  }
  if (!*exists) {
    if (const ToolAttribute* known = FindKnownAttribute(attribute)) {
      expected = known->syntax;
      *storedName = std::string(known->nds);
    }
  }
  // Example: if an entry's attribute already holds an integer value, adding a string value gives
  // kErrSyntaxViolation, as does any syntax outside IsKnownSyntax.
  if (value.syntax != expected || !IsKnownSyntax(value.syntax)) {
    return Fail(kErrSyntaxViolation, "value of syntax " + std::to_string(value.syntax) +
                                         " for an attribute of syntax " + std::to_string(expected));
  }
  return kSuccess;
}

// Integers are stored as integers. Streams, and any text holding a NUL byte, are stored as blobs.
// Other values are stored as text.
Code StoreDatabase::InsertValue(int64_t entry, std::string_view name, std::string_view key,
                                int64_t ordinal, const AttributeValue& value) {
  StoreQuery query(*this,
                   "INSERT INTO attributes (entry, name, name_key, syntax, ordinal, value) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  query.Bind(1, entry).Bind(2, name).Bind(3, key).Bind(4, int64_t{value.syntax}).Bind(5, ordinal);
  if (value.syntax == kSyntaxInteger) {
    query.Bind(6, int64_t{value.integer});
  } else if (value.syntax == kSyntaxStream || value.data.find('\0') != std::string::npos) {
    // SQLite's texts end at a NUL byte for some of its functions; such a
    // value is kept whole as a blob.
    query.BindBlob(6, {reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size()});
  } else {
    query.Bind(6, value.data);
  }
  return query.Run();
}

// A new attribute gets its first row at ordinal 0. For an existing one, a stream fills a row left
// NULL, a known tool attribute refuses a second value, and any other attribute appends a new value
// after a case-insensitive duplicate check.
Code StoreDatabase::AddValue(int64_t entry, std::string_view attribute,
                             const AttributeValue& value) {
  std::string key;
  std::string name;
  bool exists = false;
  if (Code code = CheckChange(entry, attribute, value, &key, &name, &exists); code != kSuccess) {
    return code;
  }
  if (!exists) return InsertValue(entry, name, key, 0, value);

  const ToolAttribute* known = FindKnownAttribute(attribute);
  if (value.syntax == kSyntaxStream) {
    // Only a row whose value is NULL is filled, so a stream that already has content is never
    // overwritten here.
    StoreQuery update(*this,
                      "UPDATE attributes SET value = ?3 WHERE entry = ?1 AND name_key = ?2 "
                      "AND value IS NULL");
    update.Bind(1, entry).Bind(2, key);
    update.BindBlob(3, {reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size()});
    if (Code code = update.Run(); code != kSuccess) return code;
    // sqlite3_changes counts rows changed by this UPDATE: 1 means a NULL row was filled; 0 means
    // every row already held a value.
    if (sqlite3_changes(handle_) == 1) return kSuccess;
    return Fail(kErrDuplicateValue, name + " already has a value");
  }
  if (known != nullptr) {  // every tool attribute is single-valued
    return Fail(kErrDuplicateValue, name + " already has a value");
  }
  {
    // COLLATE NOCASE folds only ASCII letters, so "Abc" duplicates "abc", but accented letters
    // differing in case do not.
    StoreQuery same(*this,
                    "SELECT 1 FROM attributes WHERE entry = ?1 AND name_key = ?2 "
                    "AND value = ?3 COLLATE NOCASE LIMIT 1");
    same.Bind(1, entry).Bind(2, key);
    if (value.syntax == kSyntaxInteger) {
      same.Bind(3, int64_t{value.integer});
    } else {
      same.Bind(3, value.data);
    }
    if (same.Next()) return Fail(kErrDuplicateValue, name + " already has this value");
    if (same.status() != kSuccess) return same.status();
  }
  int64_t ordinal = 0;
  {
    // The new value goes after the highest ordinal: existing ordinals 0, 1 and 4 give 5. Gaps left
    // by deletions are not reused.
    StoreQuery last(*this,
                    "SELECT coalesce(max(ordinal), -1) + 1 FROM attributes "
                    "WHERE entry = ?1 AND name_key = ?2");
    last.Bind(1, entry).Bind(2, key);
    if (!last.Next()) return last.status();
    ordinal = last.Int(0);
  }
  return InsertValue(entry, name, key, ordinal, value);
}

// Deletes every value of the attribute and writes the single new value at ordinal 0. Without an
// enclosing transaction or StoreWriteScope, a failed insert leaves the attribute with no values.
Code StoreDatabase::ReplaceValue(int64_t entry, std::string_view attribute,
                                 const AttributeValue& value) {
  std::string key;
  std::string name;
  bool exists = false;
  if (Code code = CheckChange(entry, attribute, value, &key, &name, &exists); code != kSuccess) {
    return code;
  }
  if (exists) {
    StoreQuery erase(*this, "DELETE FROM attributes WHERE entry = ?1 AND name_key = ?2");
    erase.Bind(1, entry).Bind(2, key);
    if (Code code = erase.Run(); code != kSuccess) return code;
  }
  return InsertValue(entry, name, key, 0, value);
}

// Sets a stream row's value to NULL, the state AddValue later fills. kErrNoSuchAttribute is
// returned unless exactly one row changed.
Code StoreDatabase::ClearStreamValueForTesting(std::string_view object,
                                               std::string_view attribute) {
  Entry entry;
  if (Code code = FindEntry(object, &entry); code != kSuccess) return code;
  StoreQuery update(*this,
                    "UPDATE attributes SET value = NULL WHERE entry = ?1 AND name_key = ?2 "
                    "AND syntax = 21");
  update.Bind(1, entry.id).Bind(2, Fold(attribute));
  if (Code code = update.Run(); code != kSuccess) return code;
  return sqlite3_changes(handle_) == 1 ? kSuccess : Fail(kErrNoSuchAttribute, "no such stream");
}

// --- StoreQuery ---

StoreQuery::StoreQuery(StoreDatabase& db, const char* sql) : db_(db), statement_(nullptr) {
  // A prepare failure is held in status_; every later Bind, Next or Run then does nothing and
  // returns it.
  status_ = db_.Statement(sql, &statement_);
}

// Resets the shared cached statement and clears its bindings, so the next query using the same SQL
// starts from its first row with no stale parameters.
StoreQuery::~StoreQuery() {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

StoreQuery& StoreQuery::Bind(int index, int64_t value) {
  if (status_ == kSuccess) {
    const int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK) status_ = db_.Fail(rc);
  }
  return *this;
}

StoreQuery& StoreQuery::Bind(int index, std::string_view text) {
  if (status_ == kSuccess) {
    // A null pointer would bind NULL; an empty text must stay a text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive the
    // query.
    const int rc = sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) status_ = db_.Fail(rc);
  }
  return *this;
}

StoreQuery& StoreQuery::BindBlob(int index, std::span<const uint8_t> bytes) {
  if (status_ == kSuccess) {
    // An empty stream is a zero-length blob, never NULL (which means "no value").
    const int rc = bytes.empty()
                       ? sqlite3_bind_zeroblob(statement_, index, 0)
                       : sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(),
                                             SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) status_ = db_.Fail(rc);
  }
  return *this;
}

StoreQuery& StoreQuery::BindNull(int index) {
  if (status_ == kSuccess) {
    const int rc = sqlite3_bind_null(statement_, index);
    if (rc != SQLITE_OK) status_ = db_.Fail(rc);
  }
  return *this;
}

// Returns false both at the end of the rows and on error; status() tells the two apart.
bool StoreQuery::Next() {
  if (status_ != kSuccess) return false;
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) status_ = db_.Fail(rc);
  return false;
}

// Steps until the statement is done, discarding any rows; used for statements that only write.
Code StoreQuery::Run() {
  while (Next()) {
  }
  return status_;
}

bool StoreQuery::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int64_t StoreQuery::Int(int column) const { return sqlite3_column_int64(statement_, column); }

// Calls sqlite3_column_text before sqlite3_column_bytes so the byte count matches the text form.
// NULL and empty values both come back as an empty string.
std::string StoreQuery::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

// NULL and zero-length blobs both come back as an empty vector.
std::vector<uint8_t> StoreQuery::Blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// --- StoreWriteScope ---

StoreWriteScope::~StoreWriteScope() {
  // A scope that was never started, or that already ran Finish, leaves the transaction alone.
  if (!started_) return;
  if (!savepoint_) {
    db_.Rollback();
    return;
  }
  if (!db_.InTransaction()) return;   // SQLite already rolled the whole transaction back
  const std::string kept = db_.LastError();
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE follows to remove it
  // while the outer transaction goes on.
  db_.Execute("ROLLBACK TO store_write");
  db_.Execute("RELEASE store_write");
  // Restores the message of the failure that caused the rollback, which the two Execute calls may
  // have overwritten.
  db_.Fail(kSuccess, kept);
}

Code StoreWriteScope::Start() {
  // Inside an open transaction the scope nests as a savepoint; otherwise it begins and owns a
  // transaction of its own.
  savepoint_ = db_.InTransaction();
  const Code code = savepoint_ ? db_.Execute("SAVEPOINT store_write") : db_.Begin();
  started_ = code == kSuccess;
  return code;
}

Code StoreWriteScope::Finish() {
  // started_ is cleared before committing or releasing, so the destructor never rolls back after
  // Finish, even when Finish fails.
  if (!started_) return kErrInvalidRequest;
  started_ = false;
  if (!savepoint_) return db_.Commit();
  // If SQLite rolled the outer transaction back after an error, the savepoint is gone too, and
  // success must not be reported.
  if (!db_.InTransaction()) {
    return db_.Fail(kErrSystemFailure, "the transaction was rolled back after a failure");
  }
  return db_.Execute("RELEASE store_write");
}

}  // namespace quorbix::directory
