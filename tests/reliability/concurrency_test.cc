// Two quorbix runs started at the same moment, each adding a different
// record to the same objects, against the embedded store and against slapd:
// every object must end with both records and everything it held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "editing/category_table.h"
#include "tests/reliability/process_runner.h"
#include "tests/reliability/reliability_fixture.h"

namespace quorbix::reliability {
namespace {

constexpr char kInventory[] = "App:Inventory";

// The record the builder of `category` makes of `parameters` ("SET" `category`).
Bytes RecordOf(std::string_view category, std::vector<std::string> parameters) {
  // The words copy the whole command line, program name first, and all of them are counted as
  // positional, so the builder sees the same argument list a run of quorbix would.
  std::vector<std::string> words = {"quorbix", "O=NYC", "App*", "SET", std::string(category)};
  words.insert(words.end(), parameters.begin(), parameters.end());
  std::vector<const char*> argv;
  // The pointers point into `words`, which must stay alive and unchanged until BuildRequest has
  // returned.
  for (const std::string& word : words) argv.push_back(word.c_str());
  editing::RequestInput input;
  input.command = editing::kCommandSet;
  input.positionalCount = static_cast<int32_t>(argv.size());
  input.argc = static_cast<int>(argv.size());
  input.argv = argv.data();
  base::StringConsole console;
  const editing::CategoryRow* row = editing::FindCategory(category);
  // An unknown category records a failure but returns empty bytes, so the test goes on and the
  // later comparison of records fails instead of crashing.
  if (row == nullptr) {
    ADD_FAILURE() << "no category " << category;
    return Bytes();
  }
  std::optional<editing::Request> request = editing::BuildRequest(*row, input, console);
  EXPECT_TRUE(request.has_value()) << console.Out();
  // Empty bytes also come back when no request is built or the request carries no record.
  return request && request->record ? *request->record : Bytes();
}

// Pairs a command with the record it should add, so the check after a round needs no second copy
// of the arguments.
struct Addition {
  std::vector<std::string> args;  // the whole command line after the program
  Bytes record;                   // the record it adds
};

// The store case uses 2000 objects and the LDAP case 200.
struct ConcurrencyCase {
  e2e::DirectoryKind kind;
  int objects;
};

class ConcurrencyTest : public testing::TestWithParam<ConcurrencyCase> {};

TEST_P(ConcurrencyTest, TwoRunsAddingDifferentRecordsBothLandOnEveryObject) {
  const ConcurrencyCase& param = GetParam();
  std::string why;
  auto directory = e2e::E2eDirectory::Make(
      param.kind,
      ManyApplications(param.objects,
                       [](e2e::LdifBuilder& ldif, int) {
                         ldif.Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
                       }),
      &why);
  // If the LDAP directory cannot be made, the test is skipped with the reason; a store that cannot
  // be made is a failure.
  if (directory == nullptr && param.kind == e2e::DirectoryKind::kLdap) GTEST_SKIP() << why;
  ASSERT_NE(directory, nullptr) << why;

  // Two rounds of two runs each; every run adds one record that no other run
  // touches, all to the same stream of the same objects.
  const std::vector<std::pair<Addition, Addition>> rounds = {
      {{{"O=NYC", "App*", "SET", "MEM", "LT", "64", "-s"},
        RecordOf("MEM", {"LT", "64"})},
       {{"O=NYC", "App*", "SET", "CPU", "GE", "PIII", "-s"},
        RecordOf("CPU", {"GE", "PIII"})}},
      {{{"O=NYC", "App*", "SET", "TS", "1", "1", "-s"},
        RecordOf("TS", {"1", "1"})},
       {{"O=NYC", "App*", "SET", "ENVVARREQ", "PATH", "1", "1", "-s"},
        RecordOf("ENVVARREQ", {"PATH", "1", "1"})}},
  };
  // Starts with the record every object was created with and grows by two each round, so after
  // round two each object must hold exactly five records.
  std::vector<Bytes> expected = {Mem(kGT, 100)};
  for (const auto& [first, second] : rounds) {
    auto launch = [&](const Addition& addition) {
      return Launch{.program = QuorbixPath(),
                    .args = addition.args,
                    .workDir = directory->WorkDir(),
                    .setting = directory->Setting()};
    };
    // Both processes are started before either is waited on, so the two runs overlap on the same
    // objects.
    Process one(launch(first));
    Process two(launch(second));
    for (Process* process : {&one, &two}) {
      e2e::RunResult result = process->Wait();
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find("failed"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("changed by another client"), std::string::npos) << result.out;
      // Every object must count as changed by each run, and the summary line must be followed
      // directly by the undo file line.
      EXPECT_TRUE(result.err.starts_with("Objects found: " + std::to_string(param.objects) +
                                         ", changed: " + std::to_string(param.objects) +
                                         ", unchanged: 0, failed: 0\nUndo file: quorbix-undo-"))
          << result.err;
    }
    expected.push_back(first.record);
    expected.push_back(second.record);

    std::unique_ptr<directory::Backend> backend = directory->Open();
    ASSERT_NE(backend, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < param.objects; ++i) names.push_back(AppName(i));
    std::vector<ObjectState> states;
    ASSERT_NO_FATAL_FAILURE(ReadObjects(*backend, names, kInventory, &states));
    // Both lists are sorted because the two runs may land their records in either order; only the
    // set of records is checked.
    std::vector<Bytes> wanted = expected;
    std::sort(wanted.begin(), wanted.end());
    int complete = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      std::optional<std::vector<Bytes>> records =
          states[i].stream ? ParseAot(*states[i].stream) : std::nullopt;
      ASSERT_TRUE(records.has_value()) << names[i] << " has no well-formed stream";
      std::sort(records->begin(), records->end());
      if (*records == wanted) {
        ++complete;
      } else if (static_cast<int>(i) - complete < 3) {  // the first few are enough
        ADD_FAILURE() << names[i] << " lost a record: " << Hex(*states[i].stream);
      }
    }
    // Catches every incomplete object past the first three reported.
    EXPECT_EQ(complete, param.objects);
  }
}

// Six runs at once, each adding a different macro to the same ten objects:
// the losers of each conflict rerun (with random pauses) until they land.
TEST_P(ConcurrencyTest, SixRunsOnTheSameObjectsKeepEveryRecord) {
  constexpr int kRuns = 6;
  constexpr int kObjects = 10;
  std::string why;
  auto directory = e2e::E2eDirectory::Make(
      GetParam().kind,
      ManyApplications(kObjects,
                       [](e2e::LdifBuilder& ldif, int) {
                         // Each stream starts empty, so after the runs it must hold exactly the
                         // six macro records.
                         ldif.Binary("appMacros", e2e::AotFile({}));
                       }),
      &why);
  if (directory == nullptr && GetParam().kind == e2e::DirectoryKind::kLdap) GTEST_SKIP() << why;
  ASSERT_NE(directory, nullptr) << why;

  std::vector<std::unique_ptr<Process>> runs;
  std::vector<Bytes> wanted;
  for (int run = 0; run < kRuns; ++run) {
    const std::string name = "M" + std::to_string(run);
    runs.push_back(std::make_unique<Process>(
        Launch{.program = QuorbixPath(),
               .args = {"O=NYC", "App*", "SET", "MACRO", name, "value", "-s"},
               .workDir = directory->WorkDir(),
               .setting = directory->Setting()}));
    wanted.push_back(RecordOf("MACRO", {name, "value"}));
  }
  // All six runs are started in the loop above before any is waited on.
  for (auto& process : runs) {
    e2e::RunResult result = process->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // The message is checked only for being absent; the exit status is checked separately.
    EXPECT_EQ(result.out.find("changed by another client"), std::string::npos) << result.out;
  }
  std::sort(wanted.begin(), wanted.end());
  std::unique_ptr<directory::Backend> backend = directory->Open();
  ASSERT_NE(backend, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < kObjects; ++i) names.push_back(AppName(i));
  std::vector<ObjectState> states;
  // Reads the macro stream, not kInventory, because that is the stream these runs add to.
  ASSERT_NO_FATAL_FAILURE(ReadObjects(*backend, names, "App:Macros", &states));
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<std::vector<Bytes>> records =
        states[i].stream ? ParseAot(*states[i].stream) : std::nullopt;
    ASSERT_TRUE(records.has_value()) << names[i];
    std::sort(records->begin(), records->end());
    EXPECT_EQ(*records, wanted) << names[i] << " lost a record: " << Hex(*states[i].stream);
  }
}

// The suite names the two instances Store and Ldap after the directory kind.
INSTANTIATE_TEST_SUITE_P(Directories, ConcurrencyTest,
                         testing::Values(ConcurrencyCase{e2e::DirectoryKind::kStore, 2000},
                                         ConcurrencyCase{e2e::DirectoryKind::kLdap, 200}),
                         [](const testing::TestParamInfo<ConcurrencyCase>& row) {
                           return std::string(
                               row.param.kind == e2e::DirectoryKind::kStore ? "Store" : "Ldap");
                         });

}  // namespace
}  // namespace quorbix::reliability
