/*
 * Runs QuorbixMain end to end over an in-memory directory behind a fault-injecting client. Each
 * test runs in its own temporary working directory, so quorbix.csv, quorbix.log and undo files
 * land there. Each Run builds a fresh string console, so Out, Err and AfterBanner see only the
 * latest run, and it flushes the log so its file can be read at once. The tests pin the exit
 * statuses: 0 for success, 1 for a run failure, 2 for a usage error, 3 for a set-up failure and 4
 * for a refused login, each together with its console text.
 */
#include "driver/run_flow.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "directory/client.h"
#include "directory/testing/fault_injecting_client.h"
#include "directory/testing/memory_backend.h"
#include "base/console.h"
#include "base/debug_log.h"
#include "directory/tool_attributes.h"

namespace quorbix::driver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInventory = directory::kAttributeInventory;
constexpr std::string_view kMacros = directory::kAttributeMacros;
constexpr char kApp1[] = "CN=App1.OU=Apps.O=NYC";

// "AOT FILE" followed by the given records.
std::vector<uint8_t> Aot(std::initializer_list<std::vector<uint8_t>> records) {
  std::vector<uint8_t> stream = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
  for (const std::vector<uint8_t>& record : records) {
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}
// MemoryRequirement 31/1 with this compare code and amount.
std::vector<uint8_t> Mem(uint8_t compare, uint8_t megabytes) {
  return {31, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0, compare, 0, 0, 0, 0, 0, 0, 0, megabytes, 0, 0, 0};
}
// Macro 10/1 with a one-character name and a three-character value.
std::vector<uint8_t> Macro(char name, std::string_view value) {
  std::vector<uint8_t> record = {10, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0,
                                 static_cast<uint8_t>(name), 3, 0, 0, 0};
  for (char c : value) record.push_back(static_cast<uint8_t>(c));
  return record;
}

// Reads in binary mode, so the file's bytes come back unchanged.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs QuorbixMain in a fresh working directory over a MemoryBackend.
class RunFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so pattern holds the new directory's name afterwards.
    char pattern[] = "/tmp/quorbix-run-flow-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    // Changing the working directory places each run's report, log and undo files inside the
    // temporary directory.
    fs::current_path(dir_);
    auto backend = std::make_unique<directory::MemoryBackend>();
    // A raw pointer is kept so tests can seed and inspect the backend after the client takes
    // ownership.
    backend_ = backend.get();
    backend_->AddContainer("OU=Apps.O=NYC");
    backend_->AddObject(kApp1);
    client_ = directory::NewDirectoryClient(std::move(backend));
    // Every run goes through this wrapper, so a test can make a chosen call fail.
    faults_ = std::make_unique<directory::FaultInjectingClient>(*client_);
  }
  void TearDown() override {
    // log_ is reset before the directory it may have written into is removed.
    log_.ResetForTest();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  int Run(std::vector<const char*> args, const std::string& input = "") {
    // The program name is added here, so tests list only the arguments.
    args.insert(args.begin(), "quorbix");
    // A fresh console per run; input answers the login prompts when the backend holds a user.
    console_ = std::make_unique<base::StringConsole>(input);
    int status = QuorbixMain(static_cast<int>(args.size()), args.data(), *faults_, *console_, log_);
    // Flushed so the log file can be read right after the run.
    log_.Flush();
    return status;
  }
  std::string Out() const { return console_->Out(); }
  // The console text after the banner.
  std::string AfterBanner() const {
    // The banner starts with a line break and ends with a blank line, so the first "\n\n" from
    // position 1 marks its end. For example, "\nQuorbix ...\nDirectory ...\n\nX" gives "X".
    // Without a match the whole text comes back.
    std::string out = console_->Out();
    size_t end = out.find("\n\n", 1);
    return end == std::string::npos ? out : out.substr(end + 2);
  }

  fs::path dir_;
  fs::path previous_;
  directory::MemoryBackend* backend_ = nullptr;
  std::unique_ptr<directory::DirectoryClient> client_;
  std::unique_ptr<directory::FaultInjectingClient> faults_;
  std::unique_ptr<base::StringConsole> console_;
  base::DebugLog log_;
};

TEST_F(RunFlowTest, ThreeArgumentsOrFewerPrintOnlyTheUsage) {
  // The program name plus two arguments makes a count of 3: usage only, no banner, status 2.
  EXPECT_EQ(Run({"O=NYC", "App1"}), 2);
  EXPECT_EQ(Out().rfind("\nUsage: Quorbix", 0), 0u);
  EXPECT_EQ(Out().find("Quorbix 1.6"), std::string::npos);
}

TEST_F(RunFlowTest, LoginPromptsComeBeforeTheUsage) {
  backend_->AddUser("CN=admin.O=NYC", "secret");
  // One input line answers both prompts. DS is set up before the flow starts, so the prompts come
  // before the usage.
  EXPECT_EQ(Run({"O=NYC"}, "CN=admin.O=NYC secret\n"), 2);
  EXPECT_EQ(Out().rfind("Must authenticate to NDS...\n\nEnter User Name: Enter User Password: "
                        "\nUsage: Quorbix",
                        0),
            0u)
      << Out();
}

TEST_F(RunFlowTest, UnknownCommandPrintsBannerThenUsage) {
  // Five arguments pass the count check, so the banner is printed; ADD is not a command word.
  EXPECT_EQ(Run({"O=NYC", "App1", "ADD", "MEM"}), 2);
  EXPECT_EQ(Out().rfind("\nQuorbix 1.6 ", 0), 0u);
  EXPECT_EQ(AfterBanner().rfind("\nUsage: Quorbix", 0), 0u);
}

TEST_F(RunFlowTest, MessagesForMissingAndUnknownWords) {
  struct Case {
    std::vector<const char*> args;
    std::string out;
  } cases[] = {
      {{"O=NYC", "App1", "Set"},
       "\nSet Needs more arguments. Allowed OS,MEM,DISK,TS,MACRO,REGKEY,REGVAL,REGKEYREQ;ENVVARREQ"},
      {{"O=NYC", "App1", "SET", "FOO", "1"},
       "\nUnknown argument to SET: FOO. Allowed OS,MEM,DISK,MACRO,REGKEY,REGVAL,REGKEYREQ,REGVALREQ"},
      {{"O=NYC", "App1", "DEL", "MEMORY"},
       "\nUnknown argument to DEL: MEMORY. Allowed OS,MEM,DISK,MACRO,REGKEY,REGVAL,REGKEYREQ,REGVALREQ"},
  };
  // Each case is a separate run, and each word is echoed as typed. "Set" with no category fails
  // the count check before any category lookup.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(AfterBanner(), c.out);
  }
}

TEST_F(RunFlowTest, DumpNeedsNoCategoryAndIgnoresCase) {
  // The lower-case word is accepted. After the dump the inventory attribute holds only the header.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "dump"}), 0);
  EXPECT_EQ(AfterBanner(),
            "\nSearching subtree OU=Apps.O=NYC\nTotal objects found in search: 1"
            "\nProcessing CN=App1.OU=Apps.O=NYC:\n\n");
  EXPECT_EQ(backend_->GetStream(kApp1, kInventory), Aot({}));
}

TEST_F(RunFlowTest, DumpUnderZen7ReadsZenInventory) {
  // -7 makes the dump use the other attribute instead of the inventory.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "DUMP", "-7"}), 0);
  EXPECT_TRUE(backend_->HasAttribute(kApp1, directory::kAttributeZenInventory));
  EXPECT_FALSE(backend_->HasAttribute(kApp1, kInventory));
}

TEST_F(RunFlowTest, ReportWithBadParametersLeavesTheReportAlone) {
  // The existing report must survive, because the unknown category and the bad parameter both stop
  // the run before the report is opened.
  std::ofstream("quorbix.csv") << "kept\n";
  EXPECT_EQ(Run({"O=NYC", "App1", "RPT", "FOO"}), 2);
  EXPECT_EQ(Run({"O=NYC", "App1", "RPT", "MEM", "GT", "lots"}), 2);
  EXPECT_EQ(ReadText("quorbix.csv"), "kept\n");
}

TEST_F(RunFlowTest, ReportFileThatCannotBeOpenedEndsWithStatusOne) {
  // A directory under the report's name cannot be opened as a file. The run stops with status 1
  // before searching, so no attribute is created.
  fs::create_directory("quorbix.csv");
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "RPT", "MEM"}), 1);
  EXPECT_EQ(AfterBanner(), "\nFailed to open report file!");
  EXPECT_FALSE(backend_->HasAttribute(kApp1, kInventory));
}

TEST_F(RunFlowTest, PlantedLinksAreNotFollowed) {
  std::vector<uint8_t> stream = Aot({Mem(0x40, 100)});
  backend_->SetStream(kApp1, kInventory, std::span<const uint8_t>(stream));
  std::ofstream("target") << "keep\n";
  // Both output names are links to the same file; neither the report nor the log may write through
  // them.
  fs::create_symlink("target", "quorbix.csv");
  fs::create_symlink("target", "quorbix.log");
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "RPT", "MEM", "GT"}), 1);
  EXPECT_EQ(AfterBanner(), "\nFailed to open report file!");
  EXPECT_EQ(console_->Err(), "quorbix.csv: a symbolic link, not followed\n");
  log_.ResetForTest();
  // The change is stored, yet the log refused under its linked name makes the status 1, and the
  // link target keeps its text.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "200", "-l"}), 1);
  EXPECT_EQ(backend_->GetStream(kApp1, kInventory), Aot({Mem(0x40, 200)}));
  EXPECT_EQ(ReadText("target"), "keep\n");
}

TEST_F(RunFlowTest, ReportThatCannotBeWrittenWholeEndsWithStatusOne) {
  // A MEM record GT 100, so that there is a line to report.
  std::vector<uint8_t> stream = Aot({Mem(0x40, 100)});
  backend_->SetStream(kApp1, kInventory, std::span<const uint8_t>(stream));
  // A file size limit of 0 makes every write fail, as a full disk does.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Without this, SIGXFSZ would end the process when a write passes the limit; with it ignored,
  // the write just fails.
  void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  int status = Run({"OU=Apps.O=NYC", "App1", "RPT", "MEM", "GT"});
  // The limit and the handler are restored straight after the run, before any expectation is
  // checked.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);
  EXPECT_EQ(status, 1);
  // The search runs and the object is processed; only Finish reports the lost write.
  EXPECT_EQ(AfterBanner(),
            "\nSearching subtree OU=Apps.O=NYC\nTotal objects found in search: 1"
            "\nProcessing CN=App1.OU=Apps.O=NYC:\n\n\nFailed to write report file!");
}

TEST_F(RunFlowTest, ReportHoldsOneLinePerSimilarRecord) {
  // Only the two records that report as GT give lines, in stream order. RPT leaves the stream
  // exactly as it was.
  std::vector<uint8_t> stream = Aot({Mem(0x40, 100), Mem(0x80, 50), Mem(0x40, 7)});
  backend_->SetStream(kApp1, kInventory, std::span<const uint8_t>(stream));
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "RPT", "MEM", "GT"}), 0);
  EXPECT_EQ(ReadText("quorbix.csv"),
            "CN=App1.OU=Apps.O=NYC ;MEM ;GT;;100\nCN=App1.OU=Apps.O=NYC ;MEM ;GT;;7\n");
  EXPECT_EQ(backend_->GetStream(kApp1, kInventory), stream);
}

TEST_F(RunFlowTest, OneSearchRunsTheRequestOverEveryMatchingObject) {
  backend_->AddObject("CN=App2.OU=Apps.O=NYC");
  backend_->AddObject("CN=Other.OU=Apps.O=NYC");
  // The pattern App* matches App1 and App2 but not Other, and all matches are changed in the one
  // search.
  EXPECT_EQ(Run({"O=NYC", "App*", "SET", "MEM", "GT", "100", "-s"}), 0);
  EXPECT_EQ(backend_->GetStream(kApp1, kInventory), Aot({Mem(0x40, 100)}));
  EXPECT_EQ(backend_->GetStream("CN=App2.OU=Apps.O=NYC", kInventory), Aot({Mem(0x40, 100)}));
  EXPECT_FALSE(backend_->HasAttribute("CN=Other.OU=Apps.O=NYC", kInventory));
}

TEST_F(RunFlowTest, BadParameterRunsNoSearch) {
  // XX is not a compare token, so the request fails before the search: status 2, nothing written.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "SET", "MEM", "XX"}), 2);
  EXPECT_EQ(AfterBanner(), "\nUnknown compare token: XX");
  EXPECT_FALSE(backend_->HasAttribute(kApp1, kInventory));
}

TEST_F(RunFlowTest, DoubleDashMakesEveryLaterArgumentAParameter) {
  std::vector<uint8_t> stream = Aot({Macro('X', "old")});
  backend_->SetStream(kApp1, kMacros, std::span<const uint8_t>(stream));
  // -l before "--" is still an option, so a log file appears. "-ne" after the marker becomes the
  // macro's new value.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "-l", "CHG", "MACRO", "--", "X", "old", "-ne"}), 0);
  EXPECT_EQ(backend_->GetStream(kApp1, kMacros), Aot({Macro('X', "-ne")}));
  EXPECT_TRUE(fs::exists("quorbix.log"));
  // Without "--" the dashed texts are options, and the macro keeps its value.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "CHG", "MACRO", "X", "-ne", "-x"}), 0);
  EXPECT_EQ(backend_->GetStream(kApp1, kMacros), Aot({Macro('X', "-ne")}));
}

TEST_F(RunFlowTest, ChgMacroChangesTheValueAndMovesTheMacroToTheEnd) {
  std::vector<uint8_t> mem = Mem(0x40, 1);
  std::vector<uint8_t> stream = Aot({Macro('X', "old"), mem});
  backend_->SetStream(kApp1, kMacros, std::span<const uint8_t>(stream));
  // The changed macro is written after the record that followed it in the stream.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "CHG", "MACRO", "X", "old", "new"}), 0);
  EXPECT_EQ(backend_->GetStream(kApp1, kMacros), Aot({mem, Macro('X', "new")}));
}

TEST_F(RunFlowTest, ChgOfAnotherCategoryLeavesTheStream) {
  std::vector<uint8_t> stream = Aot({Mem(0x40, 1)});
  backend_->SetStream(kApp1, kInventory, std::span<const uint8_t>(stream));
  // CHG of MEM changes nothing; the stream comes back byte for byte.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "CHG", "MEM", "GT", "5"}), 0);
  EXPECT_EQ(backend_->GetStream(kApp1, kInventory), stream);
}

TEST_F(RunFlowTest, DebugLogStartsWithMainAndCommandline) {
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "DUMP", "-l", "-psecret"}), 0);
  std::string log = ReadText("quorbix.log");
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Each log line carries a 17-character prefix before the entry, which is skipped here.
  EXPECT_EQ(first.substr(17), "Main() " __DATE__);
  EXPECT_EQ(second.substr(17), "Commandline OU=Apps.O=NYC App1 DUMP -l -p******** ");
  // The password appears nowhere in the log, only its mask.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(RunFlowTest, NoLogFileWithoutDashL) {
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "10"}), 0);
  EXPECT_TRUE(fs::exists("quorbix.log"));  // AddAttr of the new stream always logs
  fs::remove("quorbix.log");
  log_.ResetForTest();
  // With the stream already present and no -l, this run writes no log file.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "20"}), 0);
  EXPECT_FALSE(fs::exists("quorbix.log"));
}

TEST_F(RunFlowTest, TreeOptionSwitchesTreeOnlyWhenGiven) {
  // A -t without a value leaves the tree unset, so the backend sees no SelectTree call.
  EXPECT_EQ(Run({"O=NYC", "App1", "ADD", "-t"}), 2);
  for (const std::string& call : backend_->Calls()) EXPECT_NE(call.rfind("SelectTree", 0), 0u);
  // A named tree is tried before the command word is checked. Its rejection is only logged, and
  // the run goes on to the usage with status 2.
  EXPECT_EQ(Run({"O=NYC", "App1", "ADD", "-tOTHER_TREE", "-l"}), 2);
  EXPECT_EQ(AfterBanner().rfind("\nUsage", 0), 0u);  // a rejected tree is only logged
  EXPECT_NE(ReadText("quorbix.log").find("DS:SetTree() NWDSSetContext(...T=OTHER_TREE) returned"),
            std::string::npos);
}

TEST_F(RunFlowTest, FailedSearchEndsWithStatusOne) {
  // A container that does not exist fails the search, so the run ends with the search error and
  // status 1.
  EXPECT_EQ(Run({"O=Nowhere", "App1", "SET", "MEM", "GT", "1"}), 1);
  EXPECT_EQ(AfterBanner(), "\nSearching subtree O=Nowhere\nNWDSSearch: Error: FFFFFDA7 (-601)");
}

TEST_F(RunFlowTest, SummaryCountsEachObjectOnceAndAFailureEndsWithStatusOne) {
  backend_->AddObject("CN=App2.OU=Apps.O=NYC");
  backend_->AddObject("CN=App3.OU=Apps.O=NYC");
  backend_->WriteBackInBackground();
  std::vector<uint8_t> stream = Aot({Mem(0x40, 100)});
  backend_->SetStream(kApp1, kInventory, std::span<const uint8_t>(stream));
  // App1 already holds the record: unchanged. One conflict is run again and
  // lands; then a write-back that fails leaves one object unsaved.
  backend_->FailEndUnits(1);
  // Only the first line of standard error, the summary, is compared; the undo file's line may
  // follow it.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App*", "SET", "MEM", "GT", "100"}), 0);
  EXPECT_EQ(console_->Err().substr(0, console_->Err().find('\n') + 1),
            "Objects found: 3, changed: 2, unchanged: 1, failed: 0\n");
  backend_->FailNext("EndUnit", directory::kErrNoAccess);
  // The next EndUnit fails once, so one of the three objects is counted as failed and the status
  // is 1.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App*", "SET", "MEM", "GT", "200"}), 1);
  EXPECT_EQ(console_->Err().substr(0, console_->Err().find('\n') + 1),
            "Objects found: 3, changed: 2, unchanged: 0, failed: 1\n");
  // A stream that cannot be read makes the handler fail.
  backend_->FailNext("ReadStream", directory::kErrSystemFailure, 3);
  // With every read failing, all three objects fail. No undo file name follows the summary.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App*", "DEL", "MEM", "GT"}), 1);
  EXPECT_EQ(console_->Err(), "Objects found: 3, changed: 0, unchanged: 0, failed: 3\n");
}

TEST_F(RunFlowTest, PreviewWritesNothingAndRptReplacesNoReport) {
  std::ofstream("quorbix.csv") << "kept\n";
  // -n works out and prints the change, yet the backend gets no attribute.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "100", "-n"}), 0);
  EXPECT_FALSE(backend_->HasAttribute(kApp1, kInventory));
  EXPECT_EQ(console_->Err(),
            "Would change CN=App1.OU=Apps.O=NYC:\n"
            "  App:Inventory: added, 32 bytes\n"
            "  App:Inventory: add ;MEM ;GT;;100\n"
            "Objects found: 1, would change: 1, unchanged: 0, failed: 0\n");
  // RPT under preview does not open the report, so the old file keeps its text.
  EXPECT_EQ(Run({"OU=Apps.O=NYC", "App1", "RPT", "MEM", "GT", "-n"}), 0);
  EXPECT_EQ(ReadText("quorbix.csv"), "kept\n");
  EXPECT_FALSE(backend_->HasAttribute(kApp1, kInventory));
  // Neither preview run creates an undo file.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quorbix-undo-"));
  }
}

TEST_F(RunFlowTest, SetUpFailureEndsBeforeTheBannerWithStatusThree) {
  // Making CallsInit fail ends the run during DS set-up with status 3, before any banner.
  faults_->FailOn("CallsInit", 1, -1);
  EXPECT_EQ(Run({"O=NYC", "App1", "SET", "MEM"}), 3);
  EXPECT_EQ(Out(), "\nNWCallsInit returned FFFFFFFF");
}

TEST_F(RunFlowTest, RefusedLoginEndsWithStatusFour) {
  backend_->AddUser("CN=admin.O=NYC", "secret");
  // The wrong password is refused with status 4; only the prompts and the login error reach the
  // console.
  EXPECT_EQ(Run({"O=NYC", "App1", "SET", "MEM"}, "CN=admin.O=NYC wrong\n"), 4);
  EXPECT_EQ(Out(), "Must authenticate to NDS...\n\nEnter User Name: Enter User Password: "
                   "\nNWDSLogin returned -669");
}

}  // namespace
}  // namespace quorbix::driver
