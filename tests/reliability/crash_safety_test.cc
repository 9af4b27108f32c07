// quorbix killed with SIGKILL at random moments while it runs over a few
// thousand objects of the embedded store, many times over. After every kill
// each object must hold either its state from before the run or the whole
// state the run gives it: SET or DEL OS changes the requirement stream and
// App:Platform together, SET under -7 the requirement stream, its Group and
// the inventory tree. Every stream must stay a well-formed AOT file, and
// every object a killed run changed has its record in that run's undo file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory/names.h"
#include "requirements/byte_codec.h"
#include "tests/reliability/process_runner.h"
#include "tests/reliability/reliability_fixture.h"

namespace quorbix::reliability {
namespace {

constexpr int kObjects = 3000;
constexpr int kKilledRuns = 24;
constexpr char kInventory[] = "App:Inventory";
constexpr int32_t kW2kBit = 4;

struct Command {
  bool set = true;
  int32_t major = 0;

  std::vector<std::string> Args() const {
    std::vector<std::string> args = {"O=NYC", "App*", set ? "SET" : "DEL", "OS", "W2K", "GT"};
    if (set) args.insert(args.end(), {std::to_string(major), "1", "0"});
    args.push_back("-s");
    return args;
  }
};

bool IsTheOsRecord(const Bytes& record) {
  std::optional<int32_t> type = requirements::ReadInt32(record, 0);
  std::optional<int32_t> subtype = requirements::ReadInt32(record, 4);
  std::optional<int32_t> compare = requirements::ReadInt32(record, 12);
  std::optional<int32_t> os = requirements::ReadInt32(record, 20);
  return type == 30 && subtype == 1 && compare && os && (*compare & 0xFF) == kGT &&
         (*os & 0xFF) == kW2K;
}

// The state a complete run of `command` gives an object in state `old`.
ObjectState Apply(const Command& command, const ObjectState& old) {
  std::vector<Bytes> records;
  if (old.stream && !old.stream->empty()) records = ParseAot(*old.stream).value();
  uint32_t platform = static_cast<uint32_t>(old.platform.value_or(0));
  if (command.set) {
    Bytes fresh = Os(kGT, kW2K, command.major, 1, 0);
    bool replaced = false;
    for (Bytes& record : records) {
      if (!replaced && IsTheOsRecord(record)) {
        record = fresh;
        replaced = true;
      }
    }
    if (!replaced) records.push_back(fresh);
    platform |= kW2kBit;
  } else {
    std::erase_if(records, IsTheOsRecord);
    platform &= ~static_cast<uint32_t>(kW2kBit);
  }
  return ObjectState{e2e::AotFile(records), static_cast<int32_t>(platform)};
}

std::string Describe(const ObjectState& state) {
  return (state.stream ? Hex(*state.stream) : std::string("<no stream>")) + " platform " +
         (state.platform ? std::to_string(*state.platform) : std::string("<none>"));
}

class CrashSafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    directory_ = e2e::E2eDirectory::Make(
        e2e::DirectoryKind::kStore,
        ManyApplications(
            kObjects,
            [](e2e::LdifBuilder& ldif, int i) {
              // A mix of starting points: no attributes at all, a
              // stream without the OS record, one with it, other
              // platform bits, a header-only stream.
              switch (i % 5) {
                case 0:
                  break;
                case 1:
                  ldif.Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}))
                      .Text("appPlatform", "0");
                  break;
                case 2:
                  ldif.Binary("appInventory", e2e::AotFile({Os(kGT, kW2K, 4, 0, 0), Mem(kGT, 64)}))
                      .Text("appPlatform", "4");
                  break;
                case 3:
                  ldif.Binary("appInventory", e2e::AotFile({Mem(kLT, 32), Cpu(kGE, kPIII)}))
                      .Text("appPlatform", "3");
                  break;
                default:
                  ldif.Binary("appInventory", e2e::AotFile({}));
                  break;
              }
            }),
        &why);
    ASSERT_NE(directory_, nullptr) << why;
    for (int i = 0; i < kObjects; ++i) names_.push_back(AppName(i));
    ASSERT_NO_FATAL_FAILURE(Read(&states_));
  }

  void Read(std::vector<ObjectState>* states) {
    std::unique_ptr<directory::Backend> backend = directory_->Open();
    ASSERT_NE(backend, nullptr) << "the store does not open after the run";
    ASSERT_NO_FATAL_FAILURE(ReadObjects(*backend, names_, kInventory, states));
  }

  Launch QuorbixLaunch(const Command& command) const {
    return Launch{.program = QuorbixPath(),
                  .args = command.Args(),
                  .workDir = directory_->WorkDir(),
                  .setting = directory_->Setting()};
  }

  // Checks every object against its state before the run and the state the
  // run gives it; counts the objects that have the new state.
  void CheckOldOrNew(const Command& command, const std::vector<ObjectState>& now, int* changed) {
    *changed = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      const ObjectState& old = states_[i];
      ObjectState whole = Apply(command, old);
      ASSERT_TRUE(now[i].stream.has_value() && ParseAot(*now[i].stream).has_value())
          << names_[i] << ": not a well-formed AOT file: " << Describe(now[i]);
      ASSERT_TRUE(now[i] == old || now[i] == whole)
          << names_[i] << " holds neither its old nor its new state\n  now " << Describe(now[i])
          << "\n  old " << Describe(old) << "\n  new " << Describe(whole);
      if (now[i] == whole && !(whole == old)) ++*changed;
    }
  }

  // The undo files in the work folder that `known` does not hold yet, one
  // after the other; `known` gains them.
  std::string NewUndoText(std::set<std::string>* known) const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(directory_->WorkDir())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("quorbix-undo-") || !known->insert(name).second) continue;
      std::ifstream in(entry.path());
      std::ostringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  // Every object whose state moved from `before` to `now` has a record in
  // `undo`.
  void CheckUndoRecords(const std::vector<ObjectState>& before,
                        const std::vector<ObjectState>& now, const std::string& undo) const {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (now[i] == before[i]) continue;
      const std::string dn = directory::NdsToDn(names_[i]).value();
      ASSERT_NE(undo.find("dn: " + dn + "\n"), std::string::npos)
          << names_[i] << " was changed, and the undo file has no record of it";
    }
  }

  std::unique_ptr<e2e::E2eDirectory> directory_;
  std::vector<std::string> names_;
  std::vector<ObjectState> states_;
};

TEST_F(CrashSafetyTest, EveryObjectHoldsItsOldOrItsWholeNewStateAfterSigkill) {
  // The first run goes to the end: it shows the model agrees with the tool,
  // and its duration spreads the later kills over a whole run.
  Command first{true, 100};
  auto started = std::chrono::steady_clock::now();
  e2e::RunResult result = RunToEnd(QuorbixLaunch(first));
  auto duration = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::vector<ObjectState> now;
  ASSERT_NO_FATAL_FAILURE(Read(&now));
  int changed = 0;
  ASSERT_NO_FATAL_FAILURE(CheckOldOrNew(first, now, &changed));
  ASSERT_EQ(changed, kObjects) << "an uninterrupted run left objects unchanged";
  states_ = now;
  std::set<std::string> undoFiles;
  NewUndoText(&undoFiles);

  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("QUORBIX_RELIABILITY_SEED")) {
    seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  }
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(duration) * 6 / 5;
  std::uniform_int_distribution<int64_t> delay(0, longest.count());
  std::bernoulli_distribution set(0.6);

  int interruptedMidway = 0;
  for (int round = 1; round <= kKilledRuns; ++round) {
    Command command{set(random), 100 + round};
    std::chrono::microseconds wait(delay(random));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                 ", kill after " + std::to_string(wait.count()) + " us");
    {
      Process process(QuorbixLaunch(command));
      std::this_thread::sleep_for(wait);
      process.Kill();
      e2e::RunResult killed = process.Wait();
      ASSERT_TRUE(killed.status == 0 || killed.status == 128 + SIGKILL)
          << killed.status << killed.out << killed.err;
    }
    ASSERT_NO_FATAL_FAILURE(Read(&now));
    ASSERT_NO_FATAL_FAILURE(CheckOldOrNew(command, now, &changed));
    ASSERT_NO_FATAL_FAILURE(CheckUndoRecords(states_, now, NewUndoText(&undoFiles)));
    if (changed > 0 && changed < kObjects) ++interruptedMidway;
    states_ = now;
  }
  RecordProperty("interrupted_midway", std::to_string(interruptedMidway));
  EXPECT_GT(interruptedMidway, 0) << "no kill landed while objects were being changed";

  // A run to the end after all the kills still changes every object.
  Command last{true, 999};
  result = RunToEnd(QuorbixLaunch(last));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_NO_FATAL_FAILURE(Read(&now));
  ASSERT_NO_FATAL_FAILURE(CheckOldOrNew(last, now, &changed));
  EXPECT_EQ(changed, kObjects);
}

// Under -7 a SET changes three things of an object: the requirement stream
// (the record and the Group's member count) and the inventory tree (a node
// and a link). Killed at random moments, every object must hold all of one
// run's changes or none of them.
constexpr int kZen7Objects = 2000;
constexpr int kZen7KilledRuns = 24;

struct Zen7State {
  std::optional<Bytes> requirements;  // zenappInventory
  std::optional<Bytes> tree;          // zenappInventoryTree
  bool operator==(const Zen7State&) const = default;
};

Bytes Words(std::initializer_list<int32_t> words) {
  Bytes bytes;
  for (int32_t word : words) requirements::AppendInt32(bytes, word);
  return bytes;
}

// The state a complete "SET MEM GT megabytes -7 -r" gives an object.
Zen7State ApplyZen7(int32_t megabytes, const Zen7State& old) {
  std::vector<Bytes> records;
  if (old.requirements && !old.requirements->empty()) {
    records = ParseAot(*old.requirements).value();
  } else {
    records.push_back(e2e::RecordBuilder(45, 2).Int(2).Int(0).Build());
  }
  const int32_t members = *requirements::ReadInt32(records.front(), 12);
  const int32_t position = static_cast<int32_t>(records.size()) - 1;  // behind the Group
  records.front() = e2e::RecordBuilder(45, 2).Int(members + 1).Int(0).Build();
  records.push_back(Mem(kGT, megabytes));

  Bytes tree = old.tree && !old.tree->empty()
                   ? *old.tree
                   : e2e::AotFile({e2e::RecordBuilder(45, 1).Int(0).Int(0).Build()});
  const int32_t nodes = (static_cast<int32_t>(tree.size()) - 28) / 16;
  requirements::WriteInt32(tree, 20, nodes + 1);
  if (nodes > 0) requirements::WriteInt32(tree, 28 + 16 * (nodes - 1) + 8, nodes);
  Bytes node = Words({0, 0, -1, position});
  tree.insert(tree.end(), node.begin(), node.end());
  return Zen7State{e2e::AotFile(records), tree};
}

std::string Describe(const Zen7State& state) {
  return (state.requirements ? Hex(*state.requirements) : std::string("<none>")) + " tree " +
         (state.tree ? Hex(*state.tree) : std::string("<none>"));
}

TEST(CrashSafetyZen7, RequirementsGroupAndInventoryTreeChangeTogetherOrNotAtAll) {
  std::string why;
  auto directory =
      e2e::E2eDirectory::Make(e2e::DirectoryKind::kStore, ManyApplications(kZen7Objects, {}), &why);
  ASSERT_NE(directory, nullptr) << why;
  std::vector<std::string> names;
  for (int i = 0; i < kZen7Objects; ++i) names.push_back(AppName(i));
  auto read = [&](std::vector<Zen7State>* states) {
    std::unique_ptr<directory::Backend> backend = directory->Open();
    ASSERT_NE(backend, nullptr);
    states->clear();
    for (const std::string& name : names) {
      Zen7State state;
      for (auto [attribute, target] : {std::pair{"zenappInventory", &state.requirements},
                                       std::pair{"zenappInventoryTree", &state.tree}}) {
        Bytes content;
        directory::Code code = backend->ReadStream(name, attribute, &content);
        ASSERT_TRUE(code == 0 || code == directory::kErrNoSuchAttribute) << name << code;
        if (code == 0) *target = std::move(content);
      }
      states->push_back(std::move(state));
    }
  };
  auto launch = [&](int32_t megabytes) {
    return Launch{
        .program = QuorbixPath(),
        .args = {"O=NYC", "App*", "SET", "MEM", "GT", std::to_string(megabytes), "-s", "-7", "-r"},
        .workDir = directory->WorkDir(),
        .setting = directory->Setting()};
  };
  std::vector<Zen7State> states;
  ASSERT_NO_FATAL_FAILURE(read(&states));

  auto started = std::chrono::steady_clock::now();
  e2e::RunResult first = RunToEnd(launch(1));
  auto longest = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - started) *
                 6 / 5;
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay(0, longest.count());

  int interruptedMidway = 0;
  for (int round = 1; round <= kZen7KilledRuns + 1; ++round) {
    const int32_t megabytes = round;
    const bool last = round == kZen7KilledRuns + 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    std::vector<Zen7State> now;
    if (round > 1) {
      Process process(launch(megabytes));
      if (!last) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        process.Kill();
      }
      e2e::RunResult result = process.Wait();
      ASSERT_TRUE(result.status == 0 || (!last && result.status == 128 + SIGKILL))
          << result.status << result.out << result.err;
    }
    ASSERT_NO_FATAL_FAILURE(read(&now));
    int changed = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      Zen7State whole = ApplyZen7(megabytes, states[i]);
      ASSERT_TRUE(now[i] == states[i] || now[i] == whole)
          << names[i] << " holds neither its old nor its new state\n  now " << Describe(now[i])
          << "\n  old " << Describe(states[i]) << "\n  new " << Describe(whole);
      if (now[i] == whole) ++changed;
    }
    if (round == 1 || last) {
      EXPECT_EQ(changed, kZen7Objects);
    } else if (changed > 0 && changed < kZen7Objects) {
      ++interruptedMidway;
    }
    states = now;
  }
  RecordProperty("interrupted_midway", std::to_string(interruptedMidway));
  EXPECT_GT(interruptedMidway, 0) << "no kill landed while objects were being changed";
}

}  // namespace
}  // namespace quorbix::reliability
