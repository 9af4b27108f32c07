#include "directory/store_schema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/store_identity.h"
#include "directory/store_test_support.h"

namespace quorbix::directory {
namespace {

constexpr char kApp[] = "CN=App1.OU=Apps.O=NYC";

class StoreDatabaseTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    if (HasFatalFailure()) return;
    CreateStoreFile({{"O=NYC", kClassOrganization, {}},
                     {"OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
                     {kApp, kClassApplication, {}}});
  }
  void TearDown() override {
    db_.reset();
    StoreFolderTest::TearDown();
  }

  void OpenDatabase() { ASSERT_EQ(StoreDatabase::Open(path_, &db_), kSuccess); }

  // The text values of the application's Description, in order.
  std::vector<std::string> Descriptions() {
    StoreDatabase::Entry entry;
    EXPECT_EQ(db_->FindEntry(kApp, &entry), kSuccess);
    StoreQuery query(*db_,
                     "SELECT value FROM attributes WHERE entry = ?1 AND name_key = 'description' "
                     "ORDER BY ordinal");
    query.Bind(1, entry.id);
    std::vector<std::string> values;
    while (query.Next()) values.push_back(query.Text(0));
    EXPECT_EQ(query.status(), kSuccess);
    return values;
  }

  std::unique_ptr<StoreDatabase> db_;
};

TEST_F(StoreDatabaseTest, ALockHeldPastTheTimeoutAnswersBusy) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = RunChild(path_, [&](Backend& backend) {
    close(ready[0]);
    if (backend.BeginUnit(kApp) != kSuccess) return false;
    const char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) return false;
    while (true) pause();
  });
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  OpenDatabase();
  db_->SetBusyTimeout(50);
  EXPECT_EQ(db_->Begin(), kErrBusy);
  EXPECT_NE(db_->LastError(), "");
  StoreDatabase::Entry entry;
  EXPECT_EQ(db_->FindEntry(kApp, &entry), kSuccess);   // readers never wait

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
    db_->Fail(kSuccess, "");
    EXPECT_EQ(db_->Execute(row.sql), row.expected) << row.label;
    EXPECT_NE(db_->LastError(), "") << row.label;
  }
  EXPECT_EQ(db_->TreeName(), "ACME");
}

TEST_F(StoreDatabaseTest, TransactionsMustPair) {
  OpenDatabase();
  EXPECT_FALSE(db_->InTransaction());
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
    ASSERT_EQ(db_->AddValue(entry.id, "App:Platform", Stream("x")), kErrSyntaxViolation);
    failure = db_->LastError();
  }
  EXPECT_NE(failure, "");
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
    StoreQuery query(*db_, "SELECT typeof(?1)");
    row.bind(query);
    ASSERT_TRUE(query.Next()) << row.label;
    EXPECT_EQ(query.Text(0), row.type) << row.label;
  }
}

}  // namespace
}  // namespace quorbix::directory
