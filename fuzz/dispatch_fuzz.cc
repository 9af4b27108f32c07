// One whole quorbix run (RunFlow: options, command word, category builder,
// search, Dispatch or DispatchChg) over an object of a temporary embedded
// store whose streams hold arbitrary bytes. The command, the category, the
// options and the parameters come from the input too.
//
// Checked after every run:
//   - the witness object, which the search never selects, is unchanged;
//   - an object the run did not process is unchanged;
//   - of a processed object only the attributes the command concerns change
//     (the stream worked on; App:Platform for OS; the inventory tree for SET
//     under -7; "App:Registry Settings Always" for REGKEY);
//   - App:Platform gets exactly the bit of the OS set (SET) or cleared (DEL);
//   - a well-formed stream stays well-formed, and: SET leaves the record in
//     it; DEL leaves exactly the records that are not similar (all of them
//     under -6/-7); CHG MACRO keeps every record; RPT, DUMP and CHG of other
//     categories leave it as it was; a report names the object; a SET under
//     -7 that adds its record gives the inventory tree exactly one node;
//   - no directory operation of the run failed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/debug_log.h"
#include "base/exit_status.h"
#include "directory/client.h"
#include "directory/ds.h"
#include "directory/store_admin.h"
#include "directory/store_backend.h"
#include "directory/tool_attributes.h"
#include "driver/options.h"
#include "driver/report_file.h"
#include "driver/run_flow.h"
#include "driver/run_settings.h"
#include "editing/category_table.h"
#include "editing/dispatch.h"
#include "editing/request.h"
#include "editing/similarity.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace base = quorbix::base;
namespace dir = quorbix::directory;
namespace drv = quorbix::driver;
namespace edit = quorbix::editing;
using quorbix::fuzz::Check;
using quorbix::fuzz::Fail;
using quorbix::fuzz::HexText;
using quorbix::fuzz::Int32At;
using quorbix::fuzz::RecordSpan;
using quorbix::fuzz::WalkRecords;
using Bytes = std::vector<uint8_t>;

constexpr char kObject[] = "CN=App1.O=NYC";
constexpr char kWitness[] = "CN=App2.O=NYC";
constexpr std::string_view kPlatform = dir::kAttributePlatform;
constexpr std::string_view kTree = dir::kAttributeInventoryTree;
constexpr std::string_view kAlways = dir::kAttributeRegistrySettingsAlways;
constexpr std::string_view kRequirementStreams[] = {
    dir::kAttributeInventory, dir::kAttributeZenInventory, dir::kAttributeMacros,
    dir::kAttributeRegistrySettings};
constexpr std::string_view kAllStreams[] = {
    dir::kAttributeInventory,         dir::kAttributeZenInventory, dir::kAttributeMacros,
    dir::kAttributeRegistrySettings, kAlways,                     kTree};
const char* const kCommands[] = {"SET", "DEL", "RPT", "CHG", "DUMP"};

const Bytes kHeader = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};

struct Snapshot {
  std::map<std::string, std::optional<Bytes>> streams;
  std::optional<int32_t> platform;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Read(dir::Backend& backend, const char* object) {
  Snapshot snapshot;
  for (std::string_view name : kAllStreams) {
    Bytes content;
    dir::Code code = backend.ReadStream(object, name, &content);
    Check(code == 0 || code == dir::kErrNoSuchAttribute, "reading the fixture",
          std::to_string(code));
    snapshot.streams[std::string(name)] =
        code == 0 ? std::optional<Bytes>(std::move(content)) : std::nullopt;
  }
  std::vector<dir::AttributeValue> values;
  if (backend.ReadAttribute(object, kPlatform, &values) == 0 && !values.empty()) {
    snapshot.platform = values.front().integer;
  }
  return snapshot;
}

dir::StoreEntry Application(const std::string& name) {
  dir::StoreEntry entry{name, dir::kClassApplication, {}};
  for (std::string_view stream : kAllStreams) {
    entry.attributes.push_back({std::string(stream),
                                dir::AttributeValue{dir::kSyntaxStream, 0, std::string("AOT FILE")}});
  }
  entry.attributes.push_back(
      {std::string(kPlatform), dir::AttributeValue{dir::kSyntaxInteger, 0, {}}});
  return entry;
}

struct Fixture {
  std::unique_ptr<dir::Backend> inspect;  // a second connection: set-up and checks
  std::unique_ptr<dir::DirectoryClient> client;
  base::StringConsole console;
  base::DebugLog log;
  std::unique_ptr<dir::DS> ds;
  Snapshot witness;
};

Fixture& TheFixture() {
  static Fixture* fixture = [] {
    auto made = new Fixture;
    const std::string path = quorbix::fuzz::ScratchDirectory() + "/quorbix.db";
    {
      std::unique_ptr<dir::StoreAdmin> admin;
      Check(dir::StoreAdmin::Create(path, "QUORBIX_TREE", &admin) == 0, "creating the store");
      Check(admin->Begin() == 0, "Begin");
      Check(admin->AddEntry({"O=NYC", dir::kClassOrganization, {}}) == 0, "AddEntry O=NYC",
            admin->LastError());
      Check(admin->AddEntry(Application(kObject)) == 0, "AddEntry App1", admin->LastError());
      Check(admin->AddEntry(Application(kWitness)) == 0, "AddEntry App2", admin->LastError());
      Check(admin->Commit() == 0, "Commit");
    }
    Check(dir::OpenStoreBackend(path, &made->inspect) == 0, "opening the store");
    std::unique_ptr<dir::Backend> run;
    Check(dir::OpenStoreBackend(path, &run) == 0, "opening the store");
    made->client = dir::NewDirectoryClient(std::move(run));
    try {
      made->ds = std::make_unique<dir::DS>(*made->client, made->console, made->log);
    } catch (const base::ExitRequest& exit) {
      Fail("DS set-up", made->console.Out());
    }
    made->witness = Read(*made->inspect, kWitness);
    return made;
  }();
  return *fixture;
}

void Store(dir::Backend& backend, std::string_view attribute, const Bytes& content) {
  Check(backend.WriteStream(kObject, attribute, content) == 0, "WriteStream",
        std::string(attribute));
}

std::vector<Bytes> Records(const Bytes& stream) {
  std::vector<Bytes> records;
  for (const RecordSpan& record : WalkRecords(stream)) {
    records.emplace_back(stream.begin() + record.position,
                         stream.begin() + record.position + record.length);
  }
  return records;
}

// The first 8 bytes of `header` (never checked by the tool) and the records.
Bytes Join(const Bytes& header, const std::vector<Bytes>& records) {
  Bytes stream(header.begin(), header.begin() + 8);
  for (const Bytes& record : records) stream.insert(stream.end(), record.begin(), record.end());
  return stream;
}

std::optional<int32_t> GroupCount(const Bytes& stream) {
  for (const RecordSpan& record : WalkRecords(stream)) {
    if (record.type == 45 && record.subtype == 2) return Int32At(stream, record.position + 12);
  }
  return std::nullopt;
}

std::string Describe(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "] ";
  return text;
}

void CheckStream(const edit::Request& request, const Bytes& old, const Bytes& now,
                 const std::string& report, const std::string& run) {
  if (!quorbix::fuzz::IsWellFormedAot(old)) return;
  Check(quorbix::fuzz::IsWellFormedAot(now), "a well-formed stream was damaged",
        run + "\n" + HexText(old, 600) + "\n" + HexText(now, 600));
  if (!request.record) {
    Check(now == old, "DUMP changed the stream", run);
    return;
  }
  const Bytes& current = *request.record;
  std::vector<Bytes> before = Records(old);
  std::vector<Bytes> after = Records(now);
  std::vector<Bytes> kept;
  size_t similar = 0;
  for (const Bytes& record : before) {
    if (edit::IsSimilar(request, record, current)) {
      ++similar;
    } else {
      kept.push_back(record);
    }
  }
  switch (request.command) {
    case edit::kCommandSet: {
      bool present = false;
      for (const Bytes& record : after) present = present || record == current;
      Check(present, "SET left no such record", run + "\n" + HexText(now, 600));
      bool added = similar == 0 || !request.switches.replaceSimilar;
      Check(after.size() == before.size() + (added ? 1 : 0), "SET record count", run);
      if (added && request.switches.zen7Mode && GroupCount(old)) {
        Check(GroupCount(now) == static_cast<int32_t>(static_cast<uint32_t>(*GroupCount(old)) + 1),
              "SET -7 did not count the record in the Group", run);
      }
      break;
    }
    case edit::kCommandDel:
      if (request.switches.zen6Mode || request.switches.zen7Mode) {
        Check(now == old, "DEL under -6/-7 changed the stream", run);
      } else {
        Check(now == Join(old, kept), "DEL did not keep exactly the dissimilar records", run);
      }
      break;
    case edit::kCommandChg:
      if (request.category == edit::kCategoryMacro) {
        Check(after.size() == before.size(), "CHG MACRO lost or added records", run);
        Check(std::equal(kept.begin(), kept.end(), after.begin()),
              "CHG MACRO changed dissimilar records", run);
      } else {
        Check(now == old, "CHG changed a stream that is not macros", run);
      }
      break;
    case edit::kCommandRpt:
      Check(now == old, "RPT changed the stream", run);
      Check((similar > 0) == !report.empty(), "RPT report lines",
            run + " similar " + std::to_string(similar) + " report [" + report + "]");
      if (!report.empty()) {
        Check(report.starts_with(std::string(kObject) + " ;"), "RPT report line form", report);
      }
      break;
    default:
      Fail("unexpected command");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fixture = TheFixture();
  FuzzedDataProvider in(data, size);

  std::vector<std::string> words = {"quorbix", "O=NYC", "App1"};
  const size_t commandPick = in.ConsumeIntegralInRange<size_t>(0, std::size(kCommands));
  words.push_back(commandPick < std::size(kCommands) ? kCommands[commandPick]
                                                     : in.ConsumeRandomLengthString(8));
  std::span<const edit::CategoryRow> categories = edit::Categories();
  const size_t categoryPick = in.ConsumeIntegralInRange<size_t>(0, categories.size());
  words.push_back(categoryPick < categories.size() ? std::string(categories[categoryPick].word)
                                                   : in.ConsumeRandomLengthString(12));
  const size_t parameters = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < parameters; ++i) words.push_back(in.ConsumeRandomLengthString(400));
  const uint8_t options = in.ConsumeIntegral<uint8_t>();
  const char* const kOptions[] = {"-6", "-7", "-c", "-r", "-l", "-s", "-v9", "-tQUORBIX_TREE"};
  for (int bit = 0; bit < 8; ++bit) {
    if ((options >> bit) & 1) words.push_back(kOptions[bit]);
  }

  const int32_t platform = in.ConsumeIntegral<int32_t>();
  const std::string treeText = in.ConsumeRandomLengthString(300);
  const Bytes tree(treeText.begin(), treeText.end());
  const int alwaysKind = in.ConsumeIntegralInRange(0, 2);
  const Bytes stream = in.ConsumeRemainingBytes<uint8_t>();

  dir::Backend& inspect = *fixture.inspect;
  Check(inspect.BeginUnit(kObject) == 0, "BeginUnit");
  for (std::string_view attribute : kRequirementStreams) Store(inspect, attribute, stream);
  Store(inspect, kTree, tree);
  Store(inspect, kAlways, alwaysKind == 0 ? Bytes() : alwaysKind == 1 ? kHeader : stream);
  dir::Change change{dir::kChangeOverwriteValue, std::string(kPlatform),
                     dir::AttributeValue{dir::kSyntaxInteger, platform, {}}};
  Check(inspect.Modify(kObject, std::span<const dir::Change>(&change, 1)) == 0, "Modify");
  Check(inspect.EndUnit(kObject) == 0, "EndUnit");
  const Snapshot before = Read(inspect, kObject);

  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  drv::RunSettings settings;
  fixture.console.Clear();
  try {
    drv::RunFlow(static_cast<int>(argv.size()), argv.data(), settings, *fixture.ds, fixture.console,
                 fixture.log);
  } catch (const base::ExitRequest& exit) {
    Fail("the search failed", fixture.console.Out());
  }
  fixture.log.ResetForTest();
  std::remove(base::kLogFileName);
  std::string report;
  if (std::FILE* file = std::fopen(drv::kReportFileName, "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) report.append(chunk, n);
    std::fclose(file);
    std::remove(drv::kReportFileName);
  }

  const std::string run = Describe(words);
  // For reading an input back: QUORBIX_FUZZ_VERBOSE=1 dispatch_fuzz FILE
  if (std::getenv("QUORBIX_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "%s\n%s\n", run.c_str(), fixture.console.Out().c_str());
  }
  const Snapshot after = Read(inspect, kObject);
  Check(Read(inspect, kWitness) == fixture.witness, "the witness object changed", run);
  // Parameter messages repeat the words; words holding the texts looked for
  // below would fool the checks.
  for (const std::string& word : words) {
    for (const char* marker : {"Processing", "unchanged", "NWDSRead"}) {
      if (word.find(marker) != std::string::npos) return 0;
    }
  }
  const std::string& out = fixture.console.Out();
  Check(out.find("the object was left unchanged") == std::string::npos &&
            out.find("NWDSRead ") == std::string::npos,
        "a directory operation failed", run + out);
  if (out.find(std::string("\nProcessing ") + kObject + ":") == std::string::npos) {
    Check(after == before, "an object that was not processed changed", run);
    return 0;
  }
  // A word of the parameters may be -n: the run then shows what it would do
  // and writes nothing.
  if (settings.preview) {
    Check(after == before, "a preview changed an object", run);
    return 0;
  }

  // The request the run carried out, made again from the same command line
  // (the builders print nothing the checks need, and make the same request
  // every time).
  std::optional<edit::Request> made;
  if (std::optional<edit::Command> command = drv::CommandOfWord(words[3])) {
    base::StringConsole quiet;
    // The run reads its parameters with "--" taken out, as here.
    const std::vector<const char*> positional =
        drv::ArgumentsInPositionOrder(static_cast<int>(argv.size()), argv.data());
    made = drv::MakeRequest(*command, static_cast<int>(positional.size()), positional.data(),
                            settings, quiet);
  }
  Check(made.has_value(), "an object was processed without a request", run);
  const edit::Request& request = *made;
  const edit::EditSwitches& switches = request.switches;

  const std::string& attribute = request.streamAttributeName;
  const bool os = request.category == edit::kCategoryOs;
  const bool set = request.command == edit::kCommandSet;
  for (std::string_view name : kAllStreams) {
    if (name == attribute) continue;
    if (set && switches.zen7Mode && name == kTree) continue;
    if (request.category == edit::kCategoryRegKey && name == kAlways) continue;
    Check(after.streams.at(std::string(name)) == before.streams.at(std::string(name)),
          "an unconcerned stream changed", run + std::string(name));
  }
  // SET, and CHG where it edits values, leave an object whose stream does not
  // run cleanly to its end as it is: a record added behind the damage would
  // never be found.
  const std::optional<Bytes>& streamBefore = before.streams.at(attribute);
  if (streamBefore && !streamBefore->empty() && !quorbix::fuzz::IsWellFormedAot(*streamBefore) &&
      ((set && request.record) || edit::HandlerFor(request) == &edit::DispatchChg)) {
    Check(after == before, "an object with a damaged stream changed", run);
    return 0;
  }
  int32_t expectedPlatform = platform;
  if (os && request.record) {
    std::optional<int32_t> code = Int32At(*request.record, 20);
    if (code && *code >= 1 && *code <= 32) {
      uint32_t bit = uint32_t{1} << (*code - 1);
      if (set) expectedPlatform = static_cast<int32_t>(static_cast<uint32_t>(platform) | bit);
      if (request.command == edit::kCommandDel) {
        expectedPlatform = static_cast<int32_t>(static_cast<uint32_t>(platform) & ~bit);
      }
    }
  }
  Check(after.platform == expectedPlatform, "App:Platform", run);

  Check(before.streams.at(attribute).has_value() && after.streams.at(attribute).has_value(),
        "the stream worked on is missing", run + attribute);
  Bytes old = *before.streams.at(attribute);
  const Bytes& now = *after.streams.at(attribute);
  if (old.empty()) {
    // An empty stream is first given its header (and under -7 the Group of
    // the requirements, except for CHG MACRO).
    old = kHeader;
    bool chgMacro =
        request.command == edit::kCommandChg && request.category == edit::kCategoryMacro;
    if (switches.zen7Mode && !chgMacro) {
      for (int32_t word : {45, 2, 20, 2, 0}) quorbix::fuzz::PutInt32(old, word);
    }
  }
  CheckStream(request, old, now, report, run);

  if (set && switches.zen7Mode && request.record && quorbix::fuzz::IsWellFormedAot(old)) {
    const Bytes& treeBefore = *before.streams.at(std::string(kTree));
    const Bytes& treeAfter = *after.streams.at(std::string(kTree));
    bool added = Records(now).size() > Records(old).size();
    size_t grown = added ? (treeBefore.empty() ? 44 : treeBefore.size() + 16) : treeBefore.size();
    Check(treeAfter.size() == grown, "the inventory tree did not get exactly one node", run);
  }
  return 0;
}
