#include "driver/run_flow.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/exit_status.h"
#include "driver/options.h"
#include "editing/category_parsers.h"
#include "editing/dispatch.h"
#include "editing/edit_context.h"
#include "base/ascii.h"

namespace quorbix::driver {
namespace {

bool SameWord(const char* a, const char* b) { return base::EqualsIgnoringCase(a, b); }

// Closes the report file however the run ends.
class ReportFileGuard {
 public:
  explicit ReportFileGuard(RunSettings& settings) : settings_(settings) {}
  ~ReportFileGuard() {
    if (settings_.reportFile != nullptr) {
      std::fclose(settings_.reportFile);
      settings_.reportFile = nullptr;
    }
  }
  ReportFileGuard(const ReportFileGuard&) = delete;
  ReportFileGuard& operator=(const ReportFileGuard&) = delete;

 private:
  RunSettings& settings_;
};

// Writes out what the report still buffers. A report that could not be
// written whole (a full disk) ends the run with status 1: a short report
// must not pass for the whole one.
int FinishReport(editing::EditContext& context) {
  std::FILE* report = context.settings.reportFile;
  if (report == nullptr) return base::kExitSuccess;
  if (std::fflush(report) != 0 || std::ferror(report) != 0) {
    context.console.Write("\nFailed to write report file!");
    return base::kExitRunFailure;
  }
  return base::kExitSuccess;
}

int RunCommand(int argc, const char* const* argv, editing::EditContext& context) {
  RunSettings& settings = context.settings;
  const char* command = argv[3];
  if (!SameWord(command, "SET") && !SameWord(command, "DEL") &&
      !SameWord(command, "RPT") && !SameWord(command, "CHG")) {
    if (SameWord(command, "DUMP")) {
      settings.streamAttributeName = settings.zen7Mode ? "zenappInventory" : "App:Inventory";
      context.ds.SubTree(argv[1], argv[2],
                         [&context](const std::string& name) {
                           return editing::Dispatch(context, name);
                         },
                         settings.searchScope);
    } else {
      PrintUsage(context.console);
    }
    return base::kExitSuccess;
  }
  if (argc < 5) {
    context.console.Printf(
        "\n%s Needs more arguments. Allowed OS,MEM,DISK,TS,MACRO,REGKEY,REGVAL,REGKEYREQ;ENVVARREQ",
        command);
    return base::kExitSuccess;
  }
  if (SameWord(command, "SET")) settings.currentCommand = kCommandSet;
  if (SameWord(command, "DEL")) settings.currentCommand = kCommandDel;
  if (SameWord(command, "CHG")) settings.currentCommand = kCommandChg;
  if (SameWord(command, "RPT")) settings.currentCommand = kCommandRpt;

  if (settings.currentCommand == kCommandRpt) {
    settings.reportFile = std::fopen(kReportFileName, "w");
    if (settings.reportFile == nullptr) {
      context.console.Write("\nFailed to open report file!");
      return base::kExitRunFailure;
    }
  }
  for (const editing::CategoryWord& category : editing::CategoryWords()) {
    if (SameWord(argv[4], category.word)) {
      category.parser(context, 5, argc, argv);
      return FinishReport(context);
    }
  }
  context.console.Printf(
      "\nUnknown argument to %s: %s. Allowed OS,MEM,DISK,MACRO,REGKEY,REGVAL,REGKEYREQ,REGVALREQ",
      command, argv[4]);
  return base::kExitSuccess;
}

}  // namespace

int RunFlow(int argc, const char* const* argv, RunSettings& settings,
            directory::DS& ds, base::Console& console, base::DebugLog& log) {
  ReportFileGuard reportGuard(settings);
  settings.currentRecord.reset();
  if (argc <= 3) {
    PrintUsage(console);
    return base::kExitSuccess;
  }
  PrintBanner(console);
  settings.commandLineText = BuildCommandLineText(argc, argv);
  settings.positionalCount = argc;
  ParseOptions(argc, argv, settings);
  if (settings.debugLogging) log.Write("Main()", __DATE__);
  ds.SetLogging(settings.debugLogging ? 1 : 0);
  ds.SetVerbosity(settings.verbosity);
  if (settings.debugLogging) log.Write("Commandline", settings.commandLineText);
  if (!settings.treeName.empty()) ds.SetTree(settings.treeName);

  editing::EditContext context{settings, ds, console, log};
  return RunCommand(argc, argv, context);
}

int QuorbixMain(int argc, const char* const* argv, directory::DirectoryClient& client,
                base::Console& console, base::DebugLog& log) {
  std::unique_ptr<directory::DS> ds;
  try {
    ds = std::make_unique<directory::DS>(client, console, log);
  } catch (const base::ExitRequest& exit) {
    console.Flush();
    return exit.status;
  }
  RunSettings settings;
  int status = base::kExitSuccess;
  try {
    status = RunFlow(argc, argv, settings, *ds, console, log);
  } catch (const base::ExitRequest& exit) {
    status = exit.status;
  }
  ds.reset();
  console.Flush();
  return status;
}

}  // namespace quorbix::driver
