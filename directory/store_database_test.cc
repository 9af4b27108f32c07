/*
 * Tests the SQLite store connection: how it answers while another process holds the write lock,
 * how SQLite failures map to the tool's codes, how Begin, Commit and Rollback pair, how write
 * scopes inside a transaction act as savepoints, and how empty values are bound. A second fixture
 * rebuilds the version-1 layout from a current store. Its tests check that opening through the
 * backend upgrades the store, keeps the old password hash and exports the same LDIF, and that a
 * file which cannot be written is not opened. Each fixture lets StoreFolderTest prepare path_
 * first and then writes the store file with CreateStoreFile.
 */
#include "directory/store_schema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/ldif_io.h"
#include "directory/store_identity.h"
#include "directory/store_test_support.h"

namespace quorbix::directory {
namespace {

// The application entry most tests work on; SetUp creates it together with its two parent entries.
constexpr char kApp[] = "CN=App1.OU=Apps.O=NYC";

class StoreDatabaseTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    // A fatal failure in the base setup leaves path_ unusable, so the store file is not created.
    if (HasFatalFailure()) return;
    CreateStoreFile({{"O=NYC", kClassOrganization, {}},
                     {"OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
                     {kApp, kClassApplication, {}}});
  }
  void TearDown() override {
    // Drops the connection before the base class tears down, so the store file is not held open
    // past it.
    db_.reset();
    StoreFolderTest::TearDown();
  }

  void OpenDatabase() { ASSERT_EQ(StoreDatabase::Open(path_, &db_), kSuccess); }

  // The text values of the application's Description, in order.
  std::vector<std::string> Descriptions() {
    StoreDatabase::Entry entry;
    EXPECT_EQ(db_->FindEntry(kApp, &entry), kSuccess);
    // Reads the attributes table directly rather than through the backend. name_key is compared
    // with a lower-case 'description' while values are added as "Description", and ordinal gives
    // the stored order.
    StoreQuery query(*db_,
                     "SELECT value FROM attributes WHERE entry = ?1 AND name_key = 'description' "
                     "ORDER BY ordinal");
    query.Bind(1, entry.id);
    std::vector<std::string> values;
    while (query.Next()) values.push_back(query.Text(0));
    // Checked after the loop, so a failing step is not taken for the end of the rows.
    EXPECT_EQ(query.status(), kSuccess);
    return values;
  }

  std::unique_ptr<StoreDatabase> db_;
};

TEST_F(StoreDatabaseTest, ALockHeldPastTheTimeoutAnswersBusy) {
  // The child writes one byte only once it holds its unit, and the parent blocks on reading it, so
  // the busy check below starts only after the lock is taken.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child begins a unit on kApp, signals, then pauses forever and keeps the lock until it is
  // killed.
  const pid_t pid = RunChild(path_, [&](Backend& backend) {
    close(ready[0]);
    if (backend.BeginUnit(kApp) != kSuccess) return false;
    const char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) return false;
    while (true) pause();
  });
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  // With the parent's write end closed, read returns 0 instead of blocking if the child exits
  // without writing, and the assertion fails.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  OpenDatabase();
  // With a 50 ms timeout, Begin gives up quickly with kErrBusy and keeps SQLite's message for
  // LastError.
  db_->SetBusyTimeout(50);
  EXPECT_EQ(db_->Begin(), kErrBusy);
  EXPECT_NE(db_->LastError(), "");
  StoreDatabase::Entry entry;
  EXPECT_EQ(db_->FindEntry(kApp, &entry), kSuccess);   // readers never wait

  // Once the child is gone its lock is free and Begin succeeds; the rollback leaves no transaction
  // open for TearDown.
  child.Kill();
  EXPECT_EQ(db_->Begin(), kSuccess);
  db_->Rollback();
}

// What SQLite answers becomes the tool's code, with SQLite's words kept for
// LastError.
TEST_F(StoreDatabaseTest, FailuresMapToTheToolsCodes) {
  OpenDatabase();
  struct Row {
    const char* label;
    const char* before;   // run first when not null
    const char* sql;
    Code expected;
  };
  // The rows run in order and share one connection: the second row's setup turns query_only off
  // again, so its failure comes from the duplicate tree id and not from the read-only setting.
  const Row rows[] = {
      {"write on a read-only connection", "PRAGMA query_only = 1",
       "UPDATE tree SET name = 'X' WHERE id = 1", kErrNoAccess},
      {"constraint broken", "PRAGMA query_only = 0",
       "INSERT INTO tree (id, name) VALUES (2, 'second tree')", kErrSystemFailure},
      {"statement SQLite cannot prepare", nullptr, "SELECT FROM nowhere", kErrSystemFailure},
  };
  for (const Row& row : rows) {
    if (row.before != nullptr) {
      ASSERT_EQ(db_->Execute(row.before), kSuccess) << row.label;
    }
    // Reset before each statement, so the non-empty LastError below must come from that statement.
    db_->Fail(kSuccess, "");
    EXPECT_EQ(db_->Execute(row.sql), row.expected) << row.label;
    EXPECT_NE(db_->LastError(), "") << row.label;
  }
  // The refused UPDATE left the tree name as it was, and the connection still reads after all
  // three failures.
  EXPECT_EQ(db_->TreeName(), "ACME");
}

TEST_F(StoreDatabaseTest, TransactionsMustPair) {
  OpenDatabase();
  EXPECT_FALSE(db_->InTransaction());
  // A Commit with nothing open, a nested Begin and a Commit after the transaction has ended all
  // answer kErrInvalidRequest without changing InTransaction.
  EXPECT_EQ(db_->Commit(), kErrInvalidRequest);
  ASSERT_EQ(db_->Begin(), kSuccess);
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_EQ(db_->Begin(), kErrInvalidRequest);
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_EQ(db_->Commit(), kSuccess);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(db_->Commit(), kErrInvalidRequest);
  ASSERT_EQ(db_->Begin(), kSuccess);
  db_->Rollback();
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(db_->Commit(), kErrInvalidRequest);
}

// Inside an open transaction a write scope is a savepoint: one that does not
// finish takes back its own writes only, keeps the failure's message, and
// the transaction goes on.
TEST_F(StoreDatabaseTest, AnUnfinishedScopeUndoesOnlyItsOwnWrites) {
  OpenDatabase();
  StoreDatabase::Entry entry;
  ASSERT_EQ(db_->FindEntry(kApp, &entry), kSuccess);
  ASSERT_EQ(db_->Begin(), kSuccess);
  // Written in the outer transaction outside any scope, so the failed scope below must not take it
  // back.
  ASSERT_EQ(db_->AddValue(entry.id, "Description", Text("before")), kSuccess);
  {
    StoreWriteScope scope(*db_);
    ASSERT_EQ(scope.Start(), kSuccess);
    ASSERT_EQ(db_->AddValue(entry.id, "Description", Text("finished")), kSuccess);
    ASSERT_EQ(scope.Finish(), kSuccess);
  }
  std::string failure;
  {
    StoreWriteScope scope(*db_);
    ASSERT_EQ(scope.Start(), kSuccess);
    ASSERT_EQ(db_->AddValue(entry.id, "Description", Text("dropped")), kSuccess);
    // A stream value for App:Platform is refused; the scope then ends without Finish.
    ASSERT_EQ(db_->AddValue(entry.id, "App:Platform", Stream("x")), kErrSyntaxViolation);
    failure = db_->LastError();
  }
  EXPECT_NE(failure, "");
  // Closing the unfinished scope keeps the failure's message instead of replacing it.
  EXPECT_EQ(db_->LastError(), failure);
  EXPECT_TRUE(db_->InTransaction());
  ASSERT_EQ(db_->Commit(), kSuccess);
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{"before", "finished"}));
}

// An empty text and an empty stream are values; only BindNull binds NULL,
// which the store reads as "no value".
TEST_F(StoreDatabaseTest, EmptyValuesAreNeverBoundAsNull) {
  OpenDatabase();
  struct Row {
    const char* label;
    std::function<void(StoreQuery&)> bind;
    const char* type;
  };
  const Row rows[] = {
      {"empty text", [](StoreQuery& q) { q.Bind(1, std::string_view()); }, "text"},
      {"empty stream", [](StoreQuery& q) { q.BindBlob(1, {}); }, "blob"},
      {"integer", [](StoreQuery& q) { q.Bind(1, int64_t{-5}); }, "integer"},
      {"null", [](StoreQuery& q) { q.BindNull(1); }, "null"},
  };
  for (const Row& row : rows) {
    // typeof reports the storage class of whatever was bound. An empty string_view must give
    // "text" and an empty blob "blob", and only BindNull gives "null".
    StoreQuery query(*db_, "SELECT typeof(?1)");
    row.bind(query);
    ASSERT_TRUE(query.Next()) << row.label;
    EXPECT_EQ(query.Text(0), row.type) << row.label;
  }
}

// A store written by version 1: entries without their object classes and
// naming values, and one bare crypt(3) hash per user in the old passwords
// table. Made from a current store by putting that layout back.
class VersionOneStoreTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    if (HasFatalFailure()) return;
    hash_ = HashPassword("old-secret");
    ASSERT_FALSE(hash_.empty());
    CreateStoreFile({{"O=NYC", kClassOrganization, {}},
                     {"CN=admin.O=NYC", kClassUser, {}},
                     {"OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
                     {kApp, kClassApplication,
                      {{"App:Platform", Integer(4)}, {"App:Inventory", Stream("AOT FILE")}}}});
    std::unique_ptr<StoreDatabase> db;
    ASSERT_EQ(StoreDatabase::Open(path_, &db), kSuccess);
    // Rebuilds the version-1 passwords table: a single hash text per entry, keyed by the entry's
    // id.
    ASSERT_EQ(db->Execute("DROP TABLE passwords"), kSuccess);
    ASSERT_EQ(db->Execute("CREATE TABLE passwords (entry INTEGER PRIMARY KEY REFERENCES "
                          "entries(id) ON DELETE CASCADE, hash TEXT NOT NULL)"),
              kSuccess);
    // Selects the admin's id by name, so no id is written into the test.
    StoreQuery insert(*db,
                      "INSERT INTO passwords (entry, hash) SELECT id, ?1 FROM entries "
                      "WHERE name = 'CN=admin.O=NYC'");
    insert.Bind(1, hash_);
    ASSERT_EQ(insert.Run(), kSuccess);
    // Marks the file as version 1, so the next open must upgrade it.
    ASSERT_EQ(db->Execute("PRAGMA user_version = 1"), kSuccess);
  }

  // Opens a fresh connection and reads user_version, answering -1 when the open or the read fails.
  // Open upgrades a writable version-1 file, so a successful read here already reports the current
  // version.
  int64_t Version() {
    std::unique_ptr<StoreDatabase> db;
    EXPECT_EQ(StoreDatabase::Open(path_, &db), kSuccess);
    if (db == nullptr) return -1;
    StoreQuery query(*db, "PRAGMA user_version");
    return query.Next() ? query.Int(0) : -1;
  }

  std::string hash_;
};

TEST_F(VersionOneStoreTest, OpensUpgradedAndLogsInEditsAndExportsAsBefore) {
  std::unique_ptr<Backend> backend;
  ASSERT_EQ(OpenStoreBackend(path_, &backend), kSuccess);
  EXPECT_FALSE(backend->IsAuthenticated());
  EXPECT_EQ(backend->Login("CN=admin.O=NYC", "wrong"), kErrFailedAuthentication);
  // The short name form logs in against the bare crypt hash kept from version 1.
  EXPECT_EQ(backend->Login("admin.NYC", "old-secret"), kSuccess);
  // The trailing byte 1 makes the value non-text, so the export below writes appInventory in
  // base64.
  const std::vector<uint8_t> written = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E', 1};
  ASSERT_EQ(backend->WriteStream(kApp, "App:Inventory", written), kSuccess);
  std::vector<AttributeValue> names;
  // Version-1 entries had no naming values, yet CN reads back as "App1" after the upgrade.
  ASSERT_EQ(backend->ReadAttribute(kApp, "CN", &names), kSuccess);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].data, "App1");
  backend.reset();
  EXPECT_EQ(Version(), kStoreSchemaVersion);

  std::unique_ptr<StoreAdmin> admin;
  ASSERT_EQ(StoreAdmin::Open(path_, &admin), kSuccess);
  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("", &entries), kSuccess);
  std::string ldif;
  std::string error;
  ASSERT_TRUE(WriteLdif(entries, &ldif, &error)) << error;
  // entries[1] is the admin; its only attribute is the password, exported as "{CRYPT}" plus the
  // old hash.
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_EQ(entries[1].attributes.size(), 1u);
  EXPECT_EQ(entries[1].attributes[0].first, kPasswordAttribute);
  EXPECT_EQ(entries[1].attributes[0].second.data, "{CRYPT}" + hash_);
  // libldap writes every userPassword value in base64.
  const size_t password = ldif.find("userPassword:: ");
  ASSERT_NE(password, std::string::npos) << ldif;
  // Erases from "userPassword:: " to one past the first newline of the "\n\n" that follows it, so
  // the second newline stays as the admin record's separator.
  ldif.erase(password, ldif.find("\n\n", password) + 1 - password);
  EXPECT_EQ(ldif,
            "version: 1\n\n"
            "dn: o=NYC\nobjectClass: organization\no: NYC\n\n"
            "dn: cn=admin,o=NYC\nobjectClass: person\ncn: admin\nsn: admin\n\n"
            "dn: ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Apps\n\n"
            "dn: cn=App1,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: App1\n"
            "appPlatform: 4\nappInventory:: QU9UIEZJTEUB\n");
}

TEST_F(VersionOneStoreTest, AStoreThatCannotBeUpgradedIsNotOpened) {
  namespace fs = std::filesystem;
  // Leaves the owner only read access; root can still write the file, and then the test is
  // skipped.
  fs::permissions(path_, fs::perms::owner_read);
  if (access(path_.c_str(), W_OK) == 0) GTEST_SKIP() << "the file stays writable (root)";
  std::unique_ptr<StoreDatabase> db;
  std::string error;
  EXPECT_EQ(StoreDatabase::Open(path_, &db, &error), kErrSystemFailure);
  // An rfind from position 0 that returns 0 means the error starts with this prefix.
  EXPECT_EQ(error.rfind("cannot upgrade the store from version 1: ", 0), 0u) << error;
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  // With write access back, the Open inside Version upgrades the file, so the failed attempt left
  // it still upgradable.
  EXPECT_EQ(Version(), kStoreSchemaVersion);
}

}  // namespace
}  // namespace quorbix::directory
