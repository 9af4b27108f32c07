// quorbix and quorbix-tree given a store file they cannot use as it is: a
// damaged or truncated store, a file that is not a store, a read-only
// folder, and a disk that fills up under the store. Each case must end with
// a clear message, and no object may be lost or left half-written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "directory/store_backend.h"
#include "tests/reliability/process_runner.h"
#include "tests/reliability/reliability_fixture.h"

namespace quorbix::reliability {
namespace {

namespace fs = std::filesystem;

constexpr int kObjects = 40;
constexpr char kInventory[] = "App:Inventory";

std::string CannotOpen(const std::string& path) {
  return "quorbix: cannot open the directory store '" + path +
         "': not a store or not readable; check QUORBIX_DIRECTORY, or create one with "
         "'quorbix-tree init' or 'quorbix-tree import FILE'\n";
}

const std::vector<std::string> kSetMem = {"O=NYC", "App*", "SET", "MEM", "GT", "7", "-s"};

class BadStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    directory_ = e2e::E2eDirectory::Make(
        e2e::DirectoryKind::kStore,
        ManyApplications(
            kObjects,
            [](e2e::LdifBuilder& ldif, int i) {
              ldif.Binary("appInventory",
                          e2e::AotFile({Mem(kGT, 100), Macro("N", std::string(200 + i, 'x'))}));
            }),
        &why);
    ASSERT_NE(directory_, nullptr) << why;
    for (int i = 0; i < kObjects; ++i) names_.push_back(AppName(i));
    store_ = directory_->Setting();
    ASSERT_FALSE(fs::exists(store_ + "-wal")) << "the import left a write-ahead log";
    good_ = e2e::ReadFile(store_);
  }

  e2e::RunResult Quorbix(const std::vector<std::string>& args) {
    return RunToEnd(Launch{.program = QuorbixPath(),
                           .args = args,
                           .workDir = directory_->WorkDir(),
                           .setting = store_});
  }

  // The stream of every object, nullopt where it cannot be read.
  std::vector<std::optional<Bytes>> Streams() {
    std::vector<std::optional<Bytes>> streams(names_.size());
    std::unique_ptr<directory::Backend> backend = directory_->Open();
    if (backend == nullptr) return streams;
    for (size_t i = 0; i < names_.size(); ++i) {
      Bytes content;
      if (backend->ReadStream(names_[i], kInventory, &content) == 0) streams[i] = content;
    }
    return streams;
  }

  Bytes Changed(int i) const {
    return e2e::AotFile({Mem(kGT, 7), Macro("N", std::string(200 + i, 'x'))});
  }
  Bytes Unchanged(int i) const {
    return e2e::AotFile({Mem(kGT, 100), Macro("N", std::string(200 + i, 'x'))});
  }

  std::unique_ptr<e2e::E2eDirectory> directory_;
  std::vector<std::string> names_;
  std::string store_;
  std::string good_;
};

struct FileCase {
  const char* name;
  std::function<std::string(const std::string& good)> make;
};

std::string PatchedApplicationId(const std::string& good) {
  std::string file = good;
  file[68] = 'X';  // the application id, a big-endian word at byte 68
  return file;
}

class NotAStoreTest : public BadStoreTest, public testing::WithParamInterface<FileCase> {};

TEST_P(NotAStoreTest, EndsAtSetUpWithTheReasonAndLeavesTheFileAlone) {
  const std::string content = GetParam().make(good_);
  e2e::WriteFile(store_, content);
  e2e::RunResult result = Quorbix(kSetMem);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "\nNWCallsInit returned FFFFFD88");
  EXPECT_EQ(result.err, CannotOpen(store_));
  EXPECT_EQ(e2e::ReadFile(store_), content);
  EXPECT_FALSE(fs::exists(store_ + "-wal"));

  e2e::RunResult show = RunToEnd(Launch{.program = QuorbixTreePath(),
                                        .args = {"show"},
                                        .workDir = directory_->WorkDir(),
                                        .setting = store_});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err, "");
  EXPECT_EQ(e2e::ReadFile(store_), content);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotAStoreTest,
    testing::Values(
        FileCase{"EmptyFile", [](const std::string&) { return std::string(); }},
        FileCase{"TextFile", [](const std::string&) { return std::string("hello\n"); }},
        FileCase{"RandomBytes",
                 [](const std::string& good) {
                   std::string file(good.size(), '\0');
                   std::mt19937 random(7);
                   for (char& c : file) c = static_cast<char>(random());
                   return file;
                 }},
        FileCase{"OtherSqliteApplication", PatchedApplicationId},
        FileCase{"HeaderZeroed",
                 [](const std::string& good) {
                   std::string file = good;
                   std::fill(file.begin(), file.begin() + 100, '\0');
                   return file;
                 }},
        FileCase{"FirstPageOnly", [](const std::string& good) { return good.substr(0, 4096); }},
        FileCase{"CutInsideTheHeader", [](const std::string& good) { return good.substr(0, 50); }}),
    [](const testing::TestParamInfo<FileCase>& row) { return std::string(row.param.name); });

TEST_F(BadStoreTest, DirectoryInPlaceOfTheStoreEndsAtSetUp) {
  fs::remove(store_);
  fs::create_directory(store_);
  e2e::RunResult result = Quorbix(kSetMem);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "\nNWCallsInit returned FFFFFD88");
  EXPECT_EQ(result.err, CannotOpen(store_));
}

// Damage inside the file: each page in turn filled with random bytes, and
// the file cut short.
std::vector<std::pair<std::string, std::string>> DamagedCopies(const std::string& good) {
  const size_t pages = good.size() / 4096;
  std::vector<std::pair<std::string, std::string>> damaged;
  std::mt19937 random(11);
  for (size_t page = 1; page < pages; ++page) {
    std::string file = good;
    for (size_t i = page * 4096; i < (page + 1) * 4096; ++i) file[i] = static_cast<char>(random());
    damaged.emplace_back("page " + std::to_string(page) + " garbage", file);
  }
  for (size_t keep : {pages / 2, pages - 1}) {
    damaged.emplace_back("cut to " + std::to_string(keep) + " pages", good.substr(0, keep * 4096));
  }
  return damaged;
}

// Whatever the damage hits, the run must not crash, a failure must be
// reported, and every object that could be read before must afterwards hold
// its old stream or the whole new one.
TEST_F(BadStoreTest, DamagedPagesNeverCrashLoseOrHalfWriteAnObject) {
  ASSERT_GE(good_.size() / 4096, 4u);
  for (const auto& [what, file] : DamagedCopies(good_)) {
    SCOPED_TRACE(what);
    e2e::WriteFile(store_, file);
    std::vector<std::optional<Bytes>> before = Streams();
    e2e::RunResult result = Quorbix(kSetMem);
    EXPECT_LT(result.status, 128) << "killed by a signal";
    std::vector<std::optional<Bytes>> after = Streams();
    int changed = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (!before[i]) continue;
      ASSERT_EQ(before[i], Unchanged(static_cast<int>(i)));
      ASSERT_TRUE(after[i]) << names_[i] << " could be read before the run, not after it";
      ASSERT_TRUE(*after[i] == Unchanged(static_cast<int>(i)) ||
                  *after[i] == Changed(static_cast<int>(i)))
          << names_[i] << ": " << Hex(*after[i]);
      if (*after[i] == Changed(static_cast<int>(i))) ++changed;
    }
    // A run that could not change every object says so.
    bool reported = result.status != 0 || result.out.find("failed") != std::string::npos ||
                    result.out.find("returned") != std::string::npos;
    if (changed < kObjects) {
      EXPECT_TRUE(reported) << result.out << result.err;
    }
    fs::remove(store_ + "-wal");
    fs::remove(store_ + "-shm");
  }
}

// A write-ahead log that is not one (left by another program, or damaged)
// holds nothing valid: the store is read as it is and the run goes on.
TEST_F(BadStoreTest, GarbageWriteAheadLogIsIgnored) {
  std::string garbage(12000, '\0');
  std::mt19937 random(5);
  for (char& c : garbage) c = static_cast<char>(random());
  e2e::WriteFile(store_ + "-wal", garbage);
  e2e::RunResult result = Quorbix(kSetMem);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::optional<Bytes>> after = Streams();
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(after[i], Changed(i)) << names_[i];
}

// A damage that hits the entries must not read as "the store has users": the
// run must not ask for a login that cannot succeed.
TEST_F(BadStoreTest, DamagedStoreIsNeverTakenForOneThatNeedsALogin) {
  for (const auto& [what, file] : DamagedCopies(good_)) {
    SCOPED_TRACE(what);
    e2e::WriteFile(store_, file);
    e2e::RunResult result = Quorbix(kSetMem);
    EXPECT_EQ(result.out.find("Must authenticate"), std::string::npos) << result.out;
    fs::remove(store_ + "-wal");
    fs::remove(store_ + "-shm");
  }
}

// --- Read-only folders ---

// As root, permissions do not hold; the runs then go as "nobody", and the
// folders they must write are given to that user.
class ReadOnlyFolderTest : public BadStoreTest {
 protected:
  void SetUp() override {
    BadStoreTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = e2e::MakeTempDir();
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    storeDir_ = base_ + "/store";
    workDir_ = base_ + "/work";
    fs::create_directory(storeDir_);
    fs::create_directory(workDir_);
    fs::copy_file(store_, storeDir_ + "/quorbix.db");
    GiveToRunner(storeDir_);
    GiveToRunner(storeDir_ + "/quorbix.db");
    fs::permissions(workDir_, fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(workDir_, fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }

  static void GiveToRunner(const std::string& path) {
    if (RunningAsRoot()) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
  }

  e2e::RunResult Unprivileged(const std::vector<std::string>& args, const std::string& setting) {
    return RunToEnd(Launch{.program = QuorbixPath(),
                           .args = args,
                           .workDir = workDir_,
                           .setting = setting,
                           .unprivileged = true});
  }

  std::vector<std::optional<Bytes>> StreamsOf(const std::string& path) {
    std::vector<std::optional<Bytes>> streams(names_.size());
    std::unique_ptr<directory::Backend> backend;
    if (directory::OpenStoreBackend(path, &backend) != 0) return streams;
    for (size_t i = 0; i < names_.size(); ++i) {
      Bytes content;
      if (backend->ReadStream(names_[i], kInventory, &content) == 0) streams[i] = content;
    }
    return streams;
  }

  std::string base_;
  std::string storeDir_;
  std::string workDir_;
};

// A login without write rights, on the store: a store file the run may read
// but not write. Every object fails, the run ends with status 1, and no undo
// file is left for changes that never landed.
TEST_F(ReadOnlyFolderTest, StoreFileThatMayNotBeWrittenEndsWithStatusOne) {
  const std::string store = storeDir_ + "/quorbix.db";
  if (RunningAsRoot()) {
    ASSERT_EQ(chown(store.c_str(), 0, 0), 0);
  }
  fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read);
  if (!RunningAsRoot()) fs::permissions(store, fs::perms::owner_write, fs::perm_options::remove);
  fs::permissions(workDir_, fs::perms::owner_all | fs::perms::others_all);
  e2e::RunResult result = Unprivileged({"O=NYC", "App*", "SET", "MEM", "GT", "7", "-s"}, store);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find(" failed: FFFFFD60 (-672); the object was left unchanged"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find(", changed: 0, unchanged: 0, failed: " + std::to_string(kObjects)),
            std::string::npos)
      << result.err;
  std::vector<std::optional<Bytes>> streams = StreamsOf(store);
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(streams[i], Unchanged(i)) << names_[i];
  for (const fs::directory_entry& entry : fs::directory_iterator(workDir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quorbix-undo-")) << entry.path();
  }
}

TEST_F(ReadOnlyFolderTest, ReportThatCannotBeCreatedEndsWithStatusOne) {
  e2e::RunResult result =
      Unprivileged({"O=NYC", "App*", "RPT", "MEM", "GT", "-s"}, storeDir_ + "/quorbix.db");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("\n\nFailed to open report file!")) << result.out;
  EXPECT_FALSE(fs::exists(workDir_ + "/quorbix.csv"));
  std::vector<std::optional<Bytes>> streams = StreamsOf(storeDir_ + "/quorbix.db");
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(streams[i], Unchanged(i)) << names_[i];
}

// Neither the log asked for nor the undo file can be made: each failure is
// reported, no object is changed without its undo record, and the run ends
// with status 1.
TEST_F(ReadOnlyFolderTest, LogAndUndoThatCannotBeCreatedAreReportedAndNothingChanges) {
  e2e::RunResult result = Unprivileged({"O=NYC", "App*", "SET", "MEM", "GT", "7", "-s", "-l"},
                                       storeDir_ + "/quorbix.db");
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < result.err.size();) {
    size_t end = result.err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(result.err.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines.back(), "Objects found: " + std::to_string(kObjects) +
                              ", changed: 0, unchanged: 0, failed: " + std::to_string(kObjects));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Cannot write the undo file quorbix-undo-*.ldif: Permission denied; no "
                       "more objects are changed"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "quorbix.log: Permission denied"), 1);
  EXPECT_EQ(lines.size(), 3u) << result.err;
  EXPECT_FALSE(fs::exists(workDir_ + "/quorbix.log"));
  std::vector<std::optional<Bytes>> streams = StreamsOf(storeDir_ + "/quorbix.db");
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(streams[i], Unchanged(i)) << names_[i];
}

TEST_F(ReadOnlyFolderTest, StoreInAReadOnlyFolderEndsAtSetUpUntouched) {
  fs::permissions(workDir_, fs::perms::owner_all);
  fs::copy_file(store_, workDir_ + "/quorbix.db");
  GiveToRunner(workDir_ + "/quorbix.db");
  fs::permissions(workDir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  e2e::RunResult result = Unprivileged(kSetMem, "");
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_EQ(result.err, CannotOpen("quorbix.db"));
  EXPECT_EQ(e2e::ReadFile(workDir_ + "/quorbix.db"), good_);
}

TEST_F(ReadOnlyFolderTest, ReadOnlyStoreFileIsLeftAsItWas) {
  fs::permissions(storeDir_ + "/quorbix.db",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  e2e::RunResult result = Unprivileged(kSetMem, storeDir_ + "/quorbix.db");
  EXPECT_LT(result.status, 128);
  EXPECT_EQ(e2e::ReadFile(storeDir_ + "/quorbix.db"), good_);
}

// Every write of the run is refused (a read-only store file): each object's
// unit fails as a whole and the run says so for each of them.
TEST_F(ReadOnlyFolderTest, ReadOnlyStoreFileSaysForEachObjectThatItWasNotSaved) {
  fs::permissions(storeDir_ + "/quorbix.db",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  e2e::RunResult result = Unprivileged(kSetMem, storeDir_ + "/quorbix.db");
  std::string unreported;
  for (const std::string& name : names_) {
    if (result.out.find("Saving " + name + " failed") == std::string::npos) {
      unreported += " " + name;
    }
  }
  EXPECT_EQ(unreported, "") << "objects not saved without a message\n" << result.out;
}

// --- A full disk ---

// A limit on the size of the files the run may write stands in for a file
// system that fills up: past it, writes fail as they do on a full disk. The
// store writes many objects' changes at one commit, each changed page once,
// so the objects here also hold a large stream the run leaves alone: each
// changed object is a whole page of the write-ahead log, which outgrows the
// limit long before the undo file does. The store file itself is larger
// than the limit and is only read.
TEST_F(BadStoreTest, FullDiskUnderTheStoreLeavesEveryObjectWholeAndSaysWhichFailed) {
  std::string why;
  directory_ = e2e::E2eDirectory::Make(
      e2e::DirectoryKind::kStore,
      ManyApplications(kObjects,
                       [this](e2e::LdifBuilder& ldif, int i) {
                         ldif.Binary("appInventory", Unchanged(i));
                         ldif.Binary("appMacros",
                                     e2e::AotFile({Macro("M", std::string(3000, 'm'))}));
                       }),
      &why);
  ASSERT_NE(directory_, nullptr) << why;
  store_ = directory_->Setting();
  const int64_t limit = 64 * 1024;
  ASSERT_GT(static_cast<int64_t>(e2e::ReadFile(store_).size()), limit);
  e2e::RunResult result = RunToEnd(Launch{.program = QuorbixPath(),
                                          .args = kSetMem,
                                          .workDir = directory_->WorkDir(),
                                          .setting = store_,
                                          .fileSizeLimit = limit});
  EXPECT_LT(result.status, 128) << "killed by a signal";
  std::vector<std::optional<Bytes>> after = Streams();
  int changed = 0;
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_TRUE(after[i]) << names_[i] << " cannot be read after the run";
    bool failed = result.out.find("Saving " + names_[i] + " failed") != std::string::npos;
    if (failed) {
      EXPECT_EQ(*after[i], Unchanged(i)) << names_[i] << " failed but changed";
    } else {
      EXPECT_EQ(*after[i], Changed(i)) << names_[i] << " changed only in part, without a message";
      ++changed;
    }
  }
  EXPECT_LT(changed, kObjects) << "the limit did not bite; the test shows nothing";

  // With room again, a run finishes the job.
  e2e::RunResult again = Quorbix(kSetMem);
  EXPECT_EQ(again.status, 0) << again.out;
  after = Streams();
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(after[i], Changed(i)) << names_[i];
}

// A report that cannot be written whole is RunFlowTest's (a file size
// limit stands in for the full disk there); a link to a full device planted
// under the report's name is not even opened.
TEST_F(BadStoreTest, ReportLinkedToAFullDeviceIsRefused) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_symlink("/dev/full", directory_->WorkDir() + "/quorbix.csv");
  e2e::RunResult result = Quorbix({"O=NYC", "App*", "RPT", "MEM", "GT", "-s"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("\nFailed to open report file!")) << result.out;
  EXPECT_EQ(result.err, "quorbix.csv: a symbolic link, not followed\n");
  std::vector<std::optional<Bytes>> after = Streams();
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(after[i], Unchanged(i)) << names_[i];
}

TEST_F(BadStoreTest, FullDiskDuringImportAddsNothing) {
  e2e::LdifBuilder ldif;
  ldif.Organization("LA");
  for (int i = 0; i < 400; ++i) {
    ldif.Application("cn=Big" + std::to_string(i) + ",o=LA", "Big" + std::to_string(i))
        .Binary("appInventory", e2e::AotFile({Macro("M", std::string(2000, 'm'))}));
  }
  e2e::WriteFile(directory_->WorkDir() + "/big.ldif", ldif.Ldif());
  const std::string fresh = directory_->WorkDir() + "/fresh.db";
  for (const std::string& target : {fresh, store_}) {
    SCOPED_TRACE(target);
    e2e::RunResult result = RunToEnd(Launch{.program = QuorbixTreePath(),
                                            .args = {"import", "big.ldif"},
                                            .workDir = directory_->WorkDir(),
                                            .setting = target,
                                            .fileSizeLimit = 256 * 1024});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(result.err.ends_with("quorbix-tree: nothing was imported\n")) << result.err;
  }
  EXPECT_FALSE(fs::exists(fresh)) << "a store made by the failed import was left behind";
  e2e::RunResult show = RunToEnd(Launch{.program = QuorbixTreePath(),
                                        .args = {"export"},
                                        .workDir = directory_->WorkDir(),
                                        .setting = store_});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out.find("Big"), std::string::npos) << "entries of the failed import";
  std::vector<std::optional<Bytes>> after = Streams();
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(after[i], Unchanged(i)) << names_[i];
}

}  // namespace
}  // namespace quorbix::reliability
