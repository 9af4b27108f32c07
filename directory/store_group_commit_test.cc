// Group commit of the store's units (a unit depth above 0): units wait in
// the group's transaction and answer once it is committed, a refused unit
// rolls back alone, a kill leaves every object old or new, and another
// process waiting for the lock gets it while a run keeps going.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/store_test_support.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr char kPlatform[] = "App:Platform";
constexpr char kApp1[] = "CN=App1.O=NYC";
constexpr char kApp2[] = "CN=App2.O=NYC";
constexpr char kApp3[] = "CN=App3.O=NYC";

class StoreGroupCommitTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    CreateStoreFile({{"O=NYC", kClassOrganization, {}},
                     {kApp1, kClassApplication, {{kPlatform, Integer(1)}}},
                     {kApp2, kClassApplication, {{kPlatform, Integer(2)}}},
                     {kApp3, kClassApplication, {{kPlatform, Integer(3)}}}});
  }

  static std::unique_ptr<Backend> Open(const std::string& path) {
    std::unique_ptr<Backend> backend;
    EXPECT_EQ(OpenStoreBackend(path, &backend), kSuccess);
    return backend;
  }

  // A unit of `object` that sets its platform to `value` (a text value, which
  // the store refuses, for `refused`).
  static Code SetPlatform(Backend& backend, const std::string& object, int32_t value,
                          bool refused = false) {
    if (const Code code = backend.BeginUnit(object); code != kSuccess) return code;
    const Change change{kChangeOverwriteValue, kPlatform,
                        refused ? Text("not a number") : Integer(value)};
    backend.Modify(object, std::span<const Change>(&change, 1));
    return backend.EndUnit(object);
  }

  static std::string Platform(Backend& backend, const std::string& object) {
    std::vector<AttributeValue> values;
    if (backend.ReadAttribute(object, kPlatform, &values) != kSuccess || values.size() != 1) {
      return "<none>";
    }
    return std::to_string(values[0].integer);
  }

  static std::vector<std::pair<std::string, Code>> Outcomes(Backend& backend, bool wait) {
    std::vector<std::pair<std::string, Code>> outcomes;
    std::string object;
    Code code = kSuccess;
    while (backend.NextUnitOutcome(wait, &object, &code)) outcomes.emplace_back(object, code);
    return outcomes;
  }
};

TEST_F(StoreGroupCommitTest, UnitsLandTogetherAndARefusedOneRollsBackAlone) {
  std::unique_ptr<Backend> run = Open(path_);
  std::unique_ptr<Backend> other = Open(path_);
  run->SetUnitDepth(8);
  EXPECT_EQ(SetPlatform(*run, kApp1, 11), kUnitPending);
  EXPECT_EQ(SetPlatform(*run, kApp2, 0, true), kErrSyntaxViolation);
  EXPECT_EQ(SetPlatform(*run, kApp3, 13), kUnitPending);
  // The run reads its own writes; nobody else sees them before the commit.
  EXPECT_EQ(Platform(*run, kApp1), "11");
  EXPECT_EQ(Platform(*other, kApp1), "1");
  EXPECT_THAT(Outcomes(*run, true), ElementsAre(Pair(kApp1, kSuccess), Pair(kApp3, kSuccess)));
  EXPECT_EQ(Platform(*other, kApp1), "11");
  EXPECT_EQ(Platform(*other, kApp2), "2");
  EXPECT_EQ(Platform(*other, kApp3), "13");

  // An abandoned unit leaves nothing behind either; the group goes on.
  ASSERT_EQ(run->BeginUnit(kApp2), kSuccess);
  const Change change{kChangeOverwriteValue, kPlatform, Integer(99)};
  ASSERT_EQ(run->Modify(kApp2, std::span<const Change>(&change, 1)), kSuccess);
  ASSERT_EQ(run->AbandonUnit(kApp2), kSuccess);
  EXPECT_EQ(SetPlatform(*run, kApp1, 21), kUnitPending);
  // Back to a depth of 0: the open group is committed, units answer at once.
  run->SetUnitDepth(0);
  EXPECT_EQ(Platform(*other, kApp1), "21");
  EXPECT_EQ(SetPlatform(*run, kApp3, 23), kSuccess);
  EXPECT_THAT(Outcomes(*run, false), ElementsAre(Pair(kApp1, kSuccess)));
  EXPECT_EQ(Platform(*other, kApp2), "2");
  EXPECT_EQ(Platform(*other, kApp3), "23");
}

// The commit check is asked once per group, before anything of the group
// is visible to anyone else; when it refuses, every unit of the group fails
// and none of them lands. A unit of its own (depth 0) is checked too.
TEST_F(StoreGroupCommitTest, TheCommitCheckComesFirstAndARefusalFailsTheWholeGroup) {
  std::unique_ptr<Backend> run = Open(path_);
  std::unique_ptr<Backend> other = Open(path_);
  std::vector<std::string> seen;   // App1 as another process saw it at each check
  bool allow = true;
  ASSERT_TRUE(run->SetCommitCheck([&] {
    seen.push_back(Platform(*other, kApp1));
    return allow;
  }));
  run->SetUnitDepth(8);
  EXPECT_EQ(SetPlatform(*run, kApp1, 11), kUnitPending);
  EXPECT_EQ(SetPlatform(*run, kApp2, 12), kUnitPending);
  EXPECT_THAT(Outcomes(*run, true), ElementsAre(Pair(kApp1, kSuccess), Pair(kApp2, kSuccess)));
  EXPECT_THAT(seen, ElementsAre("1"));

  allow = false;
  EXPECT_EQ(SetPlatform(*run, kApp1, 21), kUnitPending);
  EXPECT_EQ(SetPlatform(*run, kApp3, 23), kUnitPending);
  EXPECT_THAT(Outcomes(*run, true),
              ElementsAre(Pair(kApp1, kErrSystemFailure), Pair(kApp3, kErrSystemFailure)));
  EXPECT_EQ(Platform(*other, kApp1), "11");
  EXPECT_EQ(Platform(*other, kApp3), "3");

  run->SetUnitDepth(0);
  EXPECT_EQ(SetPlatform(*run, kApp3, 33), kErrSystemFailure);
  EXPECT_EQ(Platform(*other, kApp3), "3");
  allow = true;
  EXPECT_EQ(SetPlatform(*run, kApp3, 43), kSuccess);
  EXPECT_EQ(Platform(*other, kApp3), "43");
  EXPECT_THAT(seen, ElementsAre("1", "11", "11", "11"));
}

// A writer killed with a group open: the objects of the committed group are
// new, those of the open group old, none half-written.
TEST_F(StoreGroupCommitTest, AKillWithAGroupOpenLeavesEveryObjectOldOrNew) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = RunChild(path_, [&](Backend& backend) {
    close(ready[0]);
    backend.SetUnitDepth(8);
    if (SetPlatform(backend, kApp1, 31) != kUnitPending) return false;
    std::string object;
    Code code = kErrSystemFailure;
    if (!backend.NextUnitOutcome(true, &object, &code) || code != kSuccess) return false;
    if (SetPlatform(backend, kApp2, 32) != kUnitPending ||
        SetPlatform(backend, kApp3, 33) != kUnitPending) {
      return false;
    }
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
  ASSERT_TRUE(WIFSIGNALED(child.Kill()));

  std::unique_ptr<Backend> backend = Open(path_);
  EXPECT_EQ(Platform(*backend, kApp1), "31");
  EXPECT_EQ(Platform(*backend, kApp2), "2");
  EXPECT_EQ(Platform(*backend, kApp3), "3");
}

// A run that keeps writing in groups leaves the lock free between them: a
// unit of another process gets it long before the run would end (it goes on
// for 20 s, unless killed; the other unit usually waits a few milliseconds).
TEST_F(StoreGroupCommitTest, AnotherProcessWaitingForTheLockGetsIt) {
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  const pid_t pid = RunChild(path_, [&](Backend& backend) {
    close(started[0]);
    backend.SetUnitDepth(8);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool told = false;
    for (int32_t value = 100; std::chrono::steady_clock::now() < until; ++value) {
      if (SetPlatform(backend, kApp1, value) != kUnitPending) return false;
      Outcomes(backend, false);
      if (!told) {
        const char byte = 's';
        if (write(started[1], &byte, 1) != 1) return false;
        told = true;
      }
    }
    return true;
  });
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  close(started[1]);
  char byte = 0;
  ASSERT_EQ(read(started[0], &byte, 1), 1);
  close(started[0]);

  std::unique_ptr<Backend> other = Open(path_);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(SetPlatform(*other, kApp2, 42), kSuccess);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the run kept the lock";
  EXPECT_EQ(Platform(*other, kApp2), "42");
}

}  // namespace
}  // namespace quorbix::directory
