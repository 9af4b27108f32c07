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

// Remembers what it was told; refuses when asked to.
class RecordingWatch : public UnitWatch {
 public:
  bool UnitChanged(std::string_view object, std::span<const AttributeChange> changes) override {
    objects.emplace_back(object);
    told.assign(changes.begin(), changes.end());
    return !refuse;
  }
  std::vector<std::string> objects;
  std::vector<AttributeChange> told;
  bool refuse = false;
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
    watched_ = WatchUnits(memory_, watch_, GetParam());
  }
  bool Preview() const { return GetParam() == WatchMode::kPreview; }

  std::shared_ptr<MemoryBackend> memory_;
  RecordingWatch watch_;
  std::unique_ptr<Backend> watched_;
};

TEST_P(UnitWatchTest, TellsEachChangedAttributeWithItsValuesBeforeTheUnitEnds) {
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
  ASSERT_EQ(watched_->WriteStream(kApp, kInventory, Bytes("AOT FILEnew")), kSuccess);
  ASSERT_EQ(watched_->WriteStream(kApp, kInventory, Bytes("AOT FILEnewer")), kSuccess);
  Change platform{kChangeOverwriteValue, std::string(kPlatform), {kSyntaxInteger, 4, {}}};
  ASSERT_EQ(watched_->Modify(kApp, {&platform, 1}), kSuccess);   // the same value
  Change macros{kChangeAddValue, std::string(kAttributeMacros), {kSyntaxStream, 2, ""}};
  ASSERT_EQ(watched_->Modify(kApp, {&macros, 1}), kSuccess);
  std::vector<uint8_t> read;
  ASSERT_EQ(watched_->ReadStream(kApp, kInventory, &read), kSuccess);
  EXPECT_EQ(read, Bytes("AOT FILEnewer"));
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
  EXPECT_EQ(memory_->GetStream(kApp, kInventory),
            Bytes(Preview() ? "AOT FILEold" : "AOT FILEnewer"));
  EXPECT_EQ(memory_->HasAttribute(kApp, kAttributeMacros), !Preview());
}

TEST_P(UnitWatchTest, AUnitThatWritesBackWhatItReadIsNotTold) {
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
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
  EXPECT_EQ(watched_->BeginUnit(kApp), kSuccess);   // nothing is left open
  EXPECT_EQ(watched_->EndUnit(kApp), kSuccess);
}

TEST_P(UnitWatchTest, APreviewKeepsTheDirectoryRulesForItsOwnWrites) {
  if (!Preview()) GTEST_SKIP() << "the directory itself answers outside a preview";
  ASSERT_EQ(watched_->BeginUnit(kApp), kSuccess);
  Change again{kChangeAddValue, std::string(kPlatform), {kSyntaxInteger, 2, {}}};
  EXPECT_EQ(watched_->Modify(kApp, {&again, 1}), kErrDuplicateValue);
  Change text{kChangeOverwriteValue, std::string(kPlatform), {kSyntaxCaseIgnoreString, 0, "x"}};
  EXPECT_EQ(watched_->Modify(kApp, {&text, 1}), kErrSyntaxViolation);
  EXPECT_EQ(watched_->WriteStream(kApp, kAttributeMacros, Bytes("x")), kErrNoSuchAttribute);
  EXPECT_EQ(watched_->WriteStream("CN=Nobody.O=NYC", kInventory, Bytes("x")), kErrNoAccess);
  std::vector<AttributeValue> values;
  ASSERT_EQ(watched_->ReadAttribute(kApp, kPlatform, &values), kSuccess);
  EXPECT_EQ(values.front().integer, 4);
  ASSERT_EQ(watched_->EndUnit(kApp), kSuccess);
  EXPECT_TRUE(watch_.objects.empty());
  EXPECT_FALSE(memory_->InUnit());
}

TEST(SameValuesTest, ComparesIntegersByNumberOthersByBytesInAnyOrder) {
  using Values = std::optional<std::vector<AttributeValue>>;
  Values a = std::vector<AttributeValue>{{kSyntaxInteger, 5, "junk"}, {kSyntaxStream, 0, "x"}};
  Values b = std::vector<AttributeValue>{{kSyntaxStream, 9, "x"}, {kSyntaxInteger, 5, ""}};
  EXPECT_TRUE(SameValues(a, b));
  EXPECT_FALSE(SameValues(a, std::nullopt));
  EXPECT_FALSE(SameValues(std::vector<AttributeValue>{}, std::nullopt));
  EXPECT_TRUE(SameValues(std::nullopt, std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Modes, UnitWatchTest,
                         testing::Values(WatchMode::kWrite, WatchMode::kPreview),
                         [](const testing::TestParamInfo<WatchMode>& mode) {
                           return std::string(mode.param == WatchMode::kWrite ? "Write"
                                                                              : "Preview");
                         });

}  // namespace
}  // namespace quorbix::directory
