// What a run does when the directory makes it wait or cuts it short: a store
// whose write lock another process takes in the middle of a run and holds,
// and an LDAP server that ends plain searches at a size limit far above the
// run's page size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/testing/ldap_test_server.h"
#include "tests/reliability/process_runner.h"
#include "tests/reliability/reliability_fixture.h"

namespace quorbix::reliability {
namespace {

constexpr char kInventory[] = "App:Inventory";

// "Objects found: F, changed: C, ..." of the summary line: C, or -1.
int ChangedInSummary(const std::string& err) {
  const std::string key = ", changed: ";
  const size_t at = err.find(key);
  if (at == std::string::npos || err.find("Objects found: ") == std::string::npos) return -1;
  return std::stoi(err.substr(at + key.size()));
}

// Another process's hold on the store: waits until the run has committed
// something, takes the write lock as soon as the run lets go of it between
// two objects, and keeps it until told to let go.
class StoreLockHolder {
 public:
  explicit StoreLockHolder(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = "cannot open " + path;
      return;
    }
    // Retry at once while the run holds the lock, so that the first gap
    // between its objects is enough.
    sqlite3_busy_handler(db_, [](void*, int) { return 1; }, nullptr);
    baseline_ = DataVersion();
  }
  ~StoreLockHolder() {
    if (db_ == nullptr) return;
    if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

  // True once the lock is held; false when `stop` was set first.
  bool LockAfterFirstCommit(const std::atomic<bool>& stop) {
    if (db_ == nullptr) return false;
    while (!stop && DataVersion() == baseline_) std::this_thread::yield();
    if (stop) return false;
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!locked_) error_ = sqlite3_errmsg(db_);
    return locked_;
  }
  const std::string& Error() const { return error_; }

 private:
  int64_t DataVersion() {
    sqlite3_stmt* statement = nullptr;
    int64_t version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      version = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
  }

  sqlite3* db_ = nullptr;
  int64_t baseline_ = -1;
  bool locked_ = false;
  std::string error_;
};

// The lock is taken after the run's first commit and held for good: the run
// waits at most the store's 30 s for it, then stops with a message that
// names the lock and status 1. What it changed before stays changed, what it
// had not reached stays as it was, and the summary counts exactly those.
TEST(LockedStoreTest, RunStopsAfterOneBoundedWaitAndKeepsWhatItDid) {
  constexpr int kObjects = 4000;
  std::string why;
  auto directory = e2e::E2eDirectory::Make(
      e2e::DirectoryKind::kStore,
      ManyApplications(kObjects,
                       [](e2e::LdifBuilder& ldif, int) {
                         ldif.Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
                       }),
      &why);
  ASSERT_NE(directory, nullptr) << why;

  StoreLockHolder holder(directory->Setting());
  ASSERT_TRUE(holder.Error().empty()) << holder.Error();
  std::atomic<bool> runEnded{false};
  std::atomic<bool> locked{false};
  std::chrono::steady_clock::time_point lockedAt;
  std::thread locker([&] {
    locked = holder.LockAfterFirstCommit(runEnded);
    lockedAt = std::chrono::steady_clock::now();
  });

  Process run(Launch{.program = QuorbixPath(),
                     .args = {"O=NYC", "App*", "SET", "MEM", "GT", "7", "-s"},
                     .workDir = directory->WorkDir(),
                     .setting = directory->Setting()});
  e2e::RunResult result = run.Wait();
  const auto endedAt = std::chrono::steady_clock::now();
  runEnded = true;
  locker.join();
  ASSERT_TRUE(locked) << "the run ended before the lock was taken: " << holder.Error() << "\n"
                      << result.err;

  // The wait has an end (the limit is 30 s; the margin is for a loaded machine).
  EXPECT_LT(endedAt - lockedAt, std::chrono::seconds(90));
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("another process held its write lock"), std::string::npos)
      << result.err;

  const Bytes before = e2e::AotFile({Mem(kGT, 100)});
  const Bytes after = e2e::AotFile({Mem(kGT, 7)});
  std::unique_ptr<directory::Backend> backend = directory->Open();
  ASSERT_NE(backend, nullptr);
  int changed = 0;
  for (int i = 0; i < kObjects; ++i) {
    Bytes stream;
    ASSERT_EQ(backend->ReadStream(AppName(i), kInventory, &stream), 0) << AppName(i);
    if (stream == after) {
      ++changed;
    } else {
      EXPECT_EQ(stream, before) << AppName(i) << " is neither as it was nor changed";
    }
  }
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, kObjects);
  EXPECT_EQ(ChangedInSummary(result.err), changed) << result.err;
}

// A user whose plain searches the server ends at 30,000 entries: the run's
// search goes on in pages past the limit, and every object is handled.
TEST(ServerSizeLimitTest, RunGoesOnInPagesPastALimitOfThirtyThousand) {
  if (std::string why = directory::TestLdapServer::UnavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr int kLimit = 30000;
  constexpr int kObjects = kLimit + 120;
  const std::string stream = e2e::Base64(e2e::AotFile({Mem(kGT, 100)}));
  std::string fixture = "dn: ou=Many,o=NYC\nobjectClass: organizationalUnit\nou: Many\n\n";
  fixture.reserve(static_cast<size_t>(kObjects) * 140);
  for (int i = 0; i < kObjects; ++i) {
    const std::string cn = "App" + std::to_string(i);
    fixture += "dn: cn=" + cn + ",ou=Many,o=NYC\nobjectClass: appApplication\ncn: " + cn +
               "\nappInventory:: " + stream + "\n\n";
  }
  fixture += "dn: " + directory::TestLdapServer::LimitedDn() +
             "\nobjectClass: person\ncn: limited\nsn: limited\nuserPassword: limited-secret\n\n";

  directory::TestLdapServer server;
  server.LimitPlainSearches(kLimit);
  server.SkipSyncing();
  ASSERT_TRUE(server.Start(fixture)) << server.Error();

  const std::string workDir = e2e::MakeTempDir();
  e2e::RunResult result =
      e2e::RunProgram(QuorbixPath(), {"OU=Many.O=NYC", "App*", "RPT", "MEM", "GT"}, workDir,
                      server.LdapUri(), "CN=limited.O=NYC\nlimited-secret\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("Objects found: " + std::to_string(kObjects) + ","),
            std::string::npos)
      << result.err;
  const std::string csv = e2e::ReadFile(workDir + "/quorbix.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kObjects);
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
}

}  // namespace
}  // namespace quorbix::reliability
