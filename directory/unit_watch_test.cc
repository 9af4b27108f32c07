/*
 * Tests for the watching backend over a MemoryBackend holding one application object, with its
 * inventory stream "AOT FILEold" and platform 4. Most tests run once in write mode and once in
 * preview. RecordingWatch logs every UnitChanged and BeforeLanding call and can refuse either.
 * CheckingBackend stands in for a backend that checks its commits, to show where the landing is
 * asked.
 */
#include "directory/unit_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/testing/memory_backend.h"

namespace quorbix::directory {
namespace {

constexpr char kApp[] = "CN=App1.O=NYC";
constexpr std::string_view kInventory = kAttributeInventory;
constexpr std::string_view kPlatform = kAttributePlatform;

// Remembers what it was told and when it was asked before a landing;
// refuses either when asked to.
class RecordingWatch : public UnitWatch {
 public:
  bool UnitChanged(std::string_view object, std::span<const AttributeChange> changes) override {
    objects.emplace_back(object);
    // Keeps only the latest unit's changes, while objects and events accumulate across units.
    told.assign(changes.begin(), changes.end());
    events.push_back("told " + std::string(object));
    return !refuse;
  }
  bool BeforeLanding(bool sync) override {
    events.push_back(sync ? "landing, synced" : "landing");
    return !refuseLanding;
  }
  std::vector<std::string> objects;
  std::vector<AttributeChange> told;
  std::vector<std::string> events;
  bool refuse = false;
  bool refuseLanding = false;
};

// A backend that asks its commit check before it applies a unit, as the
// store asks before each commit.
class CheckingBackend : public MemoryBackend {
 public:
  // Answering true tells the watching backend that this backend will ask before its commits.
  bool SetCommitCheck(std::function<bool()> check) override {
    check_ = std::move(check);
    return true;
  }
  Code EndUnit(std::string_view object) override {
    // Refusal abandons the unit before answering, so nothing lands and no unit is left open.
    if (check_ && !check_()) {
      MemoryBackend::AbandonUnit(object);
      return kErrSystemFailure;
    }
    return MemoryBackend::EndUnit(object);
  }
  bool HasCheck() const { return static_cast<bool>(check_); }

 private:
  std::function<bool()> check_;
};

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class UnitWatchTest : public testing::TestWithParam<WatchMode> {
 protected:
  void SetUp() override {
    memory_ = std::make_shared<MemoryBackend>();
    memory_->AddContainer("O=NYC");
    memory_->AddObject(kApp);
    memory_->SetStream(kApp, kInventory, std::string_view("AOT FILEold"));
    memory_->SetInteger(kApp, kPlatform, 4);
    // memory_ is shared with the watched backend, so tests can look past the watch at what really
    // landed.
    watched_ = WatchUnits(memory_, watch_, GetParam());
  }
  bool Preview() const { return GetParam() == WatchMode::kPreview; }

  std::shared_ptr<MemoryBackend> memory_;
  RecordingWatch watch_;
  std::unique_ptr<Backend> watched_;
};

TEST_P(UnitWatchTest, TellsEachChangedAttributeWithItsValuesBeforeTheUnitEnds) {
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
  // Two writes make one tracked record; its before stays "AOT FILEold" from the first write.
  ASSERT_EQ(watched_->WriteStream(kApp, kInventory, Bytes("AOT FILEnew")), kSuccess);
  ASSERT_EQ(watched_->WriteStream(kApp, kInventory, Bytes("AOT FILEnewer")), kSuccess);
  Change platform{kChangeOverwriteValue, std::string(kPlatform), {kSyntaxInteger, 4, {}}};
  // Overwriting platform with its current 4 makes a record whose before and after match, so it is
  // not told; only inventory and macros are.
  ASSERT_EQ(watched_->Modify(kApp, {&platform, 1}), kSuccess);   // the same value
  // Macros starts absent, so in preview Apply creates it and its before is nullopt. The 2 in the
  // integer field of a stream value plays no part.
  Change macros{kChangeAddValue, std::string(kAttributeMacros), {kSyntaxStream, 2, ""}};
  ASSERT_EQ(watched_->Modify(kApp, {&macros, 1}), kSuccess);
  std::vector<uint8_t> read;
  // In preview this read is answered from the kept write, not from memory_.
  ASSERT_EQ(watched_->ReadStream(kApp, kInventory, &read), kSuccess);
  EXPECT_EQ(read, Bytes("AOT FILEnewer"));
  // Nothing is told before EndUnit.
  EXPECT_TRUE(watch_.objects.empty());
  ASSERT_EQ(watched_->EndUnit(kApp), kSuccess);

  ASSERT_EQ(watch_.objects, std::vector<std::string>{kApp});
  ASSERT_EQ(watch_.told.size(), 2u);
  EXPECT_EQ(watch_.told[0].attribute, kInventory);
  EXPECT_EQ(watch_.told[0].before->front().data, "AOT FILEold");
  EXPECT_EQ(watch_.told[0].after->front().data, "AOT FILEnewer");
  EXPECT_EQ(watch_.told[1].attribute, kAttributeMacros);
  EXPECT_FALSE(watch_.told[1].before.has_value());
  EXPECT_EQ(watch_.told[1].after->size(), 1u);
  // In preview nothing reached memory_, while write mode shows the new stream and the new macros
  // attribute.
  EXPECT_EQ(memory_->GetStream(kApp, kInventory),
            Bytes(Preview() ? "AOT FILEold" : "AOT FILEnewer"));
  EXPECT_EQ(memory_->HasAttribute(kApp, kAttributeMacros), !Preview());
}

TEST_P(UnitWatchTest, AUnitThatWritesBackWhatItReadIsNotTold) {
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
  // Writing back the same bytes leaves before and after equal, so EndUnit succeeds without telling
  // the watch.
  ASSERT_EQ(watched_->WriteStream(kApp, kInventory, Bytes("AOT FILEold")), kSuccess);
  ASSERT_EQ(watched_->EndUnit(kApp), kSuccess);
  EXPECT_TRUE(watch_.objects.empty());
}

TEST_P(UnitWatchTest, ARefusedUnitIsNotApplied) {
  watch_.refuse = true;
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
  ASSERT_EQ(watched_->WriteStream(kApp, kInventory, Bytes("AOT FILEnew")), kSuccess);
  EXPECT_EQ(watched_->EndUnit(kApp), kErrSystemFailure);
  EXPECT_EQ(memory_->GetStream(kApp, kInventory), Bytes("AOT FILEold"));
  // The refused EndUnit cleared the open unit, so a fresh BeginUnit succeeds.
  EXPECT_EQ(watched_->BeginUnit(kApp), kSuccess);   // nothing is left open
  EXPECT_EQ(watched_->EndUnit(kApp), kSuccess);
}

TEST_P(UnitWatchTest, APreviewKeepsTheDirectoryRulesForItsOwnWrites) {
  if (!Preview()) GTEST_SKIP() << "the directory itself answers outside a preview";
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
  Change again{kChangeAddValue, std::string(kPlatform), {kSyntaxInteger, 2, {}}};
  // Platform is single-valued and already holds 4, so adding 2 is a duplicate.
  EXPECT_EQ(watched_->Modify(kApp, {&again, 1}), kErrDuplicateValue);
  Change text{kChangeOverwriteValue, std::string(kPlatform), {kSyntaxCaseIgnoreString, 0, "x"}};
  EXPECT_EQ(watched_->Modify(kApp, {&text, 1}), kErrSyntaxViolation);
  // Macros is absent, and preview cannot create a stream through WriteStream.
  EXPECT_EQ(watched_->WriteStream(kApp, kAttributeMacros, Bytes("x")), kErrNoSuchAttribute);
  // An object other than the open unit's is refused in preview.
  EXPECT_EQ(watched_->WriteStream("CN=Nobody.O=NYC", kInventory, Bytes("x")), kErrNoAccess);
  std::vector<AttributeValue> values;
  ASSERT_EQ(watched_->ReadAttribute(kApp, kPlatform, &values), kSuccess);
  // The failed modifies left the kept values untouched, so platform still reads 4.
  EXPECT_EQ(values.front().integer, 4);
  ASSERT_EQ(watched_->EndUnit(kApp), kSuccess);
  // Platform and macros got records whose before and after match, so nothing is told.
  EXPECT_TRUE(watch_.objects.empty());
  // Preview never began a unit in memory_.
  EXPECT_FALSE(memory_->InUnit());
}

// The watch is asked before a unit's change may land: by the backend before
// its commit where it checks its commits (and then for a synced record), by
// the watching backend before it ends the unit otherwise. A refusal keeps
// the change from landing.
TEST(UnitWatchLandingTest, TheWatchIsAskedBeforeAChangeMayLand) {
  for (const bool checking : {false, true}) {
    SCOPED_TRACE(checking ? "a backend that checks its commits" : "a backend that does not");
    // For the plain MemoryBackend, the expected events show the unsynced landing asked by the
    // watching backend. For CheckingBackend, they show the synced landing asked from its commit
    // check.
    auto memory = checking ? std::make_shared<CheckingBackend>() : std::make_shared<MemoryBackend>();
    memory->AddContainer("O=NYC");
    memory->AddObject(kApp);
    memory->SetStream(kApp, kInventory, std::string_view("AOT FILEold"));
    RecordingWatch watch;
    auto watched = WatchUnits(memory, watch, WatchMode::kWrite);
    const std::string landing = checking ? "landing, synced" : "landing";

    ASSERT_EQ(watched->BeginUnit(kApp), kSuccess);
    ASSERT_EQ(watched->WriteStream(kApp, kInventory, Bytes("AOT FILEnew")), kSuccess);
    ASSERT_EQ(watched->EndUnit(kApp), kSuccess);
    EXPECT_EQ(watch.events, (std::vector<std::string>{"told " + std::string(kApp), landing}));
    EXPECT_EQ(memory->GetStream(kApp, kInventory), Bytes("AOT FILEnew"));

    watch.events.clear();
    watch.refuseLanding = true;
    ASSERT_EQ(watched->BeginUnit(kApp), kSuccess);
    ASSERT_EQ(watched->WriteStream(kApp, kInventory, Bytes("AOT FILEnewer")), kSuccess);
    // Both paths turn the refused landing into kErrSystemFailure, leaving the first unit's "AOT
    // FILEnew" in place and no unit open.
    EXPECT_EQ(watched->EndUnit(kApp), kErrSystemFailure);
    EXPECT_EQ(watch.events, (std::vector<std::string>{"told " + std::string(kApp), landing}));
    EXPECT_EQ(memory->GetStream(kApp, kInventory), Bytes("AOT FILEnew"));
    EXPECT_FALSE(memory->InUnit());

    // Destroying the watching backend removes the commit check it installed.
    watched.reset();
    if (checking) {
      EXPECT_FALSE(static_cast<CheckingBackend&>(*memory).HasCheck());
    }
  }
}

TEST(SameValuesTest, ComparesIntegersByNumberOthersByBytesInAnyOrder) {
  using Values = std::optional<std::vector<AttributeValue>>;
  // The integer 5 keys as "5" whatever its data, and the stream keys as "x" whatever its integer,
  // so the two lists match in reverse order.
  Values a = std::vector<AttributeValue>{{kSyntaxInteger, 5, "junk"}, {kSyntaxStream, 0, "x"}};
  Values b = std::vector<AttributeValue>{{kSyntaxStream, 9, "x"}, {kSyntaxInteger, 5, ""}};
  EXPECT_TRUE(SameValues(a, b));
  EXPECT_FALSE(SameValues(a, std::nullopt));
  // A present empty list differs from an absent one.
  EXPECT_FALSE(SameValues(std::vector<AttributeValue>{}, std::nullopt));
  EXPECT_TRUE(SameValues(std::nullopt, std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Modes, UnitWatchTest,
                         testing::Values(WatchMode::kWrite, WatchMode::kPreview),
                         [](const testing::TestParamInfo<WatchMode>& mode) {
                           // Names the instantiations Write and Preview in the test names.
                           return std::string(mode.param == WatchMode::kWrite ? "Write"
                                                                              : "Preview");
                         });

}  // namespace
}  // namespace quorbix::directory
